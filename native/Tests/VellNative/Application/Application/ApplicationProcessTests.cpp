// The real application executable, launched on a private X server with private XDG folders.

#include "VellNative/Application/Application/PrivateBusTestSupport.hpp"
#include "VellNative/Application/Application/StatusNotifierTestSupport.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Startup/SystemLaunchAtLoginService.hpp"
#include "Store/VellSettings.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// Last: Xlib's macros clash with names in our headers.
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gio/gio.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

const std::string applicationExecutable = std::string(VELL_APP_DIR) + "/bin/VellNative";

// One user's folders.
struct UserFolders {
    explicit UserFolders(const fs::path& root) : root(root) {
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::path root;
    fs::path settingsFile() const { return root / "data/com.vell.app/native/settings.json"; }

    std::vector<std::string> environment(const std::string& display) const {
        std::vector<std::string> values = {
            "DISPLAY=" + display,
            "HOME=" + root.string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_STATE_HOME=" + (root / "state").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "TMPDIR=" + (root / "tmp").string(),
            // No session bus and no accessibility bridge: nothing outside the test is reached.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
        };
        fs::create_directories(root / "tmp");
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PULSE_SERVER",
                                 "VELL_TEST_RUN_ID", "WEBKIT_DISABLE_COMPOSITING_MODE"})
            if (const char* value = std::getenv(name)) values.push_back(std::string(name) + "=" + value);
        return values;
    }
};

std::unique_ptr<ChildProcess> launch(const UserFolders& user, const std::string& display,
                                     std::optional<std::string> busAddress = std::nullopt) {
    ChildProcess::Options options;
    options.executable = applicationExecutable;
    options.environment = user.environment(display);
    if (busAddress)
        for (std::string& value : *options.environment)
            if (value.starts_with("DBUS_SESSION_BUS_ADDRESS="))
                value = "DBUS_SESSION_BUS_ADDRESS=" + *busAddress;
    return std::make_unique<ChildProcess>(std::move(options));
}

std::optional<unsigned long> windowPid(Display* display, Window window) {
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> pid;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) == Success &&
        data && count == 1)
        pid = reinterpret_cast<unsigned long*>(data)[0];
    if (data) XFree(data);
    return pid;
}

// The mapped top-level window of `pid` whose class names the application, other than `except`;
// 0 when none yet.
Window applicationWindow(Display* display, pid_t pid, Window except = 0) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned int index = 0; index < count && !found; ++index) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[index], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        XClassHint hint{};
        if (!XGetClassHint(display, children[index], &hint)) continue;
        const bool ours = hint.res_name && std::string(hint.res_name) == "com.vell.app";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (ours && children[index] != except &&
            windowPid(display, children[index]) == static_cast<unsigned long>(pid))
            found = children[index];
    }
    if (children) XFree(children);
    return found;
}

Window waitForWindow(Display* display, const ChildProcess& child) {
    const double deadline = uptimeNow() + 120;
    while (uptimeNow() < deadline && child.isRunning()) {
        if (const Window window = applicationWindow(display, child.pid())) return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

int exitStatus(const ChildProcess& child, double seconds) {
    const auto ended = child.waitForExit(uptimeNow() + seconds);
    if (!ended || ended->reason != ChildProcess::Termination::Reason::exit) return -1;
    return ended->status;
}

class ApplicationProcess : public ::testing::Test {
  protected:
    // The application's windows come and go while the test looks at them.
    ApplicationProcess() : previousHandler_(XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; })) {}
    ~ApplicationProcess() override { XSetErrorHandler(previousHandler_); }
    int (*previousHandler_)(Display*, XErrorEvent*);
    TemporaryFolder folder;
    test::PrivateXServer server;
};

// A second copy for the same user brings the first forward and leaves without building a
// controller: it exits 0 on its own, maps no window and leaves the settings alone. One started with
// --toggle-dictation presses the first's dictation shortcut. The first quits cleanly on SIGTERM
// with no worker left behind.
TEST_F(ApplicationProcess, SecondCopyActivatesTheFirstAndLeaves) {
    UserFolders user(folder / "user");
    nlohmann::json settings = VellSettings().encode().value();
    test::writeFile(user.settingsFile(), settings.dump());

    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    auto first = launch(user, server.name());
    const Window firstWindow = waitForWindow(display, *first);
    ASSERT_NE(firstWindow, 0u) << "the first copy never mapped its window";
    // Let its start-up (settings load, shortcut) settle before taking the settings' picture.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string settingsBefore = test::readFile(user.settingsFile());
    struct stat before {};
    ::stat(user.settingsFile().c_str(), &before);

    // Watch the root for maps; how the window comes forward is the next test's.
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    auto second = launch(user, server.name());
    EXPECT_EQ(exitStatus(*second, 120), 0);

    XSync(display, False);
    // The bits of a resource id that a connection chooses; the rest name the connection.
    XID connectionMask = 0x1fffff;
    int clientCount = 0;
    XResClient* clients = nullptr;
    if (XResQueryClients(display, &clientCount, &clients) == Success && clientCount > 0)
        connectionMask = clients[0].resource_mask;
    if (clients) XFree(clients);
    std::vector<Window> mapped;
    while (XPending(display)) {
        XEvent event{};
        XNextEvent(display, &event);
        // By connection: the first copy may still be mapping windows of its start-up (an overlay)
        // on a loaded machine, and a window's owner cannot be asked once the second has left.
        if (event.type == MapNotify && (event.xmap.window & ~connectionMask) != (firstWindow & ~connectionMask))
            mapped.push_back(event.xmap.window);
    }
    EXPECT_TRUE(mapped.empty()) << "the second copy mapped a window";
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(test::readFile(user.settingsFile()), settingsBefore);
    struct stat after {};
    ::stat(user.settingsFile().c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(fs::exists(user.root / "run" / "com.vell.app.instance.lock"));

    // A copy started with the dictation command hands it to the first, which takes it as a
    // press of the dictation shortcut.
    const fs::path log = user.root / "state" / "Quendle" / "vell.log";
    const auto pressesLogged = [&] {
        const std::string text = test::readFile(log);
        std::size_t count = 0;
        for (std::size_t at = 0; (at = text.find("\"shortcut_received\"", at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    const std::size_t pressesBefore = pressesLogged();
    ChildProcess::Options toggle;
    toggle.executable = applicationExecutable;
    toggle.arguments = {"--toggle-dictation"};
    toggle.environment = user.environment(server.name());
    ChildProcess toggler(std::move(toggle));
    EXPECT_EQ(exitStatus(toggler, 120), 0);
    const double loggedBy = uptimeNow() + 30;
    while (pressesLogged() == pressesBefore && uptimeNow() < loggedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pressesLogged(), pressesBefore + 1) << test::readFile(log);

    const std::set<pid_t> helpers = test::childrenOf(first->pid());
    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*first, 60), 0);
    const double deadline = uptimeNow() + 30;
    for (const pid_t helper : helpers) {
        while (!test::processGone(helper) && uptimeNow() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(test::processGone(helper)) << "process " << helper << " outlived the application";
    }
    // The lock file stays for the next launch.
    EXPECT_TRUE(fs::exists(user.root / "run" / "com.vell.app.instance.lock"));
    XCloseDisplay(display);
}

// openbox on the test's X server, as a desktop has: it keeps the client list and the active
// window, closes, minimises and raises windows.
class WindowManager {
  public:
    WindowManager(const std::string& display, const fs::path& home) {
        ChildProcess::Options options;
        options.executable = "/usr/bin/openbox";
        options.arguments = {"--config-file", std::string(VELL_TEST_SOURCE_DIR) + "/openbox-rc.xml"};
        options.environment = test::withTestRunMark(
            {"DISPLAY=" + display, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_DATA_HOME=" + (home / "data").string(),
             "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")});
        process_ = std::make_unique<ChildProcess>(std::move(options));
    }

  private:
    std::unique_ptr<ChildProcess> process_;
};

std::vector<unsigned long> windowList(Display* display, const char* property) {
    const Atom atom = XInternAtom(display, property, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> windows;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 4096, False, XA_WINDOW, &type,
                           &format, &count, &remaining, &data) == Success &&
        data && format == 32)
        windows.assign(reinterpret_cast<unsigned long*>(data),
                       reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return windows;
}

Window activeWindow(Display* display) {
    const std::vector<unsigned long> active = windowList(display, "_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : active.front();
}

bool isViewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The application's window of `pid` among the window manager's clients; 0 when none yet.
Window managedWindow(Display* display, pid_t pid) {
    for (const unsigned long window : windowList(display, "_NET_CLIENT_LIST")) {
        XClassHint hint{};
        if (!XGetClassHint(display, window, &hint)) continue;
        const bool ours = hint.res_name && std::string(hint.res_name) == "com.vell.app";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (ours && windowPid(display, window) == static_cast<unsigned long>(pid)) return window;
    }
    return 0;
}

bool waitUntil(const std::function<bool()>& condition, double seconds) {
    const double deadline = uptimeNow() + seconds;
    while (!condition()) {
        if (uptimeNow() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Reads `display`'s events until `wanted` holds for one (true), or `seconds` pass (false).
bool waitForEvent(Display* display, const std::function<bool(const XEvent&)>& wanted, double seconds) {
    const double deadline = uptimeNow() + seconds;
    while (true) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (wanted(event)) return true;
        }
        const double left = deadline - uptimeNow();
        if (left <= 0) return false;
        pollfd item{ConnectionNumber(display), POLLIN, 0};
        ::poll(&item, 1, static_cast<int>(left * 1000) + 1);
    }
}

// The window manager's word on a client window (WM_STATE): NormalState, IconicState, or
// WithdrawnState while it has none.
long wmState(Display* display, Window window) {
    const Atom atom = XInternAtom(display, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    long state = WithdrawnState;
    if (XGetWindowProperty(display, window, atom, 0, 2, False, atom, &type, &format, &count, &remaining,
                           &data) == Success &&
        data && format == 32 && count >= 1)
        state = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return state;
}

void sendToRoot(Display* display, Window window, const char* message, std::array<long, 3> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, message, False);
    event.xclient.format = 32;
    for (std::size_t index = 0; index < data.size(); ++index)
        event.xclient.data.l[index] = data[index];
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
}

// A panel's tray on a private session bus: the status-notifier watcher with a host registered.
// It answers on a thread of its own, so the test may wait without running a loop.
class TrayHost {
  public:
    explicit TrayHost(const std::string& address) : thread_([this, address] { run(address); }) {
        std::unique_lock lock(mutex_);
        started_.wait(lock, [this] { return context_ != nullptr; });
    }
    ~TrayHost() {
        stopping_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

  private:
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        {
            test::FakeStatusNotifierWatcher watcher(address);
            {
                std::lock_guard lock(mutex_);
                context_ = context;
            }
            started_.notify_all();
            while (!stopping_)
                g_main_context_iteration(context, TRUE);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::mutex mutex_;
    std::condition_variable started_;
    GMainContext* context_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Another window of `pid` with our class among the window manager's clients; 0 when none.
Window otherManagedWindow(Display* display, pid_t pid, Window except) {
    for (const unsigned long window : windowList(display, "_NET_CLIENT_LIST")) {
        if (window == except) continue;
        XClassHint hint{};
        if (!XGetClassHint(display, window, &hint)) continue;
        const bool ours = hint.res_name && std::string(hint.res_name) == "com.vell.app";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (ours && windowPid(display, window) == static_cast<unsigned long>(pid)) return window;
    }
    return 0;
}

std::string windowTitle(Display* display, Window window) {
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &remaining,
                           &data) == Success &&
        data && format == 8)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return title;
}

// Types `keysym` (with Alt when asked) into the window that has the focus.
void pressKey(Display* display, KeySym keysym, bool alt = false) {
    const KeyCode key = XKeysymToKeycode(display, keysym);
    const KeyCode altKey = XKeysymToKeycode(display, XK_Alt_L);
    if (alt) XTestFakeKeyEvent(display, altKey, True, 0);
    XTestFakeKeyEvent(display, key, True, 0);
    XTestFakeKeyEvent(display, key, False, 0);
    if (alt) XTestFakeKeyEvent(display, altKey, False, 0);
    XSync(display, False);
}

// Whatever state the first copy's window is in (closed to the tray, minimised, behind the window
// that has the focus), a second copy brings it to the front and leaves with status 0.
TEST_F(ApplicationProcess, SecondCopyBringsTheWindowForwardInEveryState) {
    UserFolders user(folder / "user");
    WindowManager windowManager(server.name(), folder / "wm");
    test::PrivateSessionBus bus;
    TrayHost tray(bus.address());
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    auto first = launch(user, server.name(), bus.address());
    Window window = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            window = managedWindow(display, first->pid());
            return window != 0 && isViewable(display, window);
        },
        120))
        << "the first copy's window never came up under the window manager";
    // Let its start-up (settings load, shortcut) settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Requests to the window manager (sent to the root window) and the window's state changes come
    // to this connection as events.
    const Atom activate = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom wmStateAtom = XInternAtom(display, "WM_STATE", False);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSelectInput(display, window, PropertyChangeMask);

    const auto bringForward = [&](const std::string& state) {
        SCOPED_TRACE(state);
        XSync(display, True); // what came before this round
        auto second = launch(user, server.name());
        EXPECT_EQ(exitStatus(*second, 120), 0);
        // The first copy's answer ends with its request to activate the window; what the window
        // manager does with it is the window's state from then on (a minimise that came between
        // the window's showing and that request would be undone by it).
        EXPECT_TRUE(waitForEvent(
            display,
            [&](const XEvent& event) {
                return event.type == ClientMessage && event.xclient.message_type == activate &&
                       event.xclient.window == window;
            },
            60))
            << "the window was never asked to be activated";
        EXPECT_TRUE(
            waitUntil([&] { return isViewable(display, window) && activeWindow(display) == window; }, 30))
            << "viewable " << isViewable(display, window) << ", active window " << activeWindow(display);
        EXPECT_TRUE(first->isRunning());
    };

    // Closed as the window manager closes windows: the application keeps running in the tray.
    // Data: no time stamp, a request from a pager (as a user's click on the close button is).
    sendToRoot(display, window, "_NET_CLOSE_WINDOW", {0, 2, 0});
    ASSERT_TRUE(waitUntil([&] { return !isViewable(display, window); }, 30)) << "the window did not close";
    bringForward("closed to the tray");

    XIconifyWindow(display, window, DefaultScreen(display));
    XFlush(display);
    ASSERT_TRUE(waitForEvent(
        display,
        [&](const XEvent& event) {
            return event.type == PropertyNotify && event.xproperty.window == window &&
                   event.xproperty.atom == wmStateAtom && wmState(display, window) == IconicState;
        },
        30))
        << "the window was not minimised";
    bringForward("minimised");

    const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0);
    XMapWindow(display, other);
    XFlush(display);
    ASSERT_TRUE(waitUntil([&] { return activeWindow(display) == other; }, 30))
        << "the other window took no focus";
    bringForward("behind another window");
    XDestroyWindow(display, other);

    // Three times over, as a person who keeps trying would.
    for (int round = 0; round < 2; ++round) {
        sendToRoot(display, window, "_NET_CLOSE_WINDOW", {0, 2, 0});
        ASSERT_TRUE(waitUntil([&] { return !isViewable(display, window); }, 30));
        bringForward("closed again, round " + std::to_string(round + 2));
    }

    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*first, 60), 0);
    EXPECT_FALSE(fs::exists(user.root / "run" / "com.vell.app.instance.socket"))
        << "the socket outlived its copy";
    XCloseDisplay(display);
}

// Every process below `parent`, at any depth.
std::set<pid_t> descendantsOf(pid_t parent) {
    std::set<pid_t> found;
    std::vector<pid_t> pending = {parent};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        for (const pid_t child : test::childrenOf(next))
            if (found.insert(child).second) pending.push_back(child);
    }
    return found;
}

std::string commandName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++count;
    return count;
}

// The page's web process killed: the application logs it and loads the page again in a new one,
// which is the page that shows when the window is closed and shown again.
TEST_F(ApplicationProcess, APageWhoseWebProcessEndsIsLoadedAgainAndLogged) {
    UserFolders user(folder / "user");
    const fs::path log = user.root / "state" / "Quendle" / "vell.log";
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    auto first = launch(user, server.name());
    ASSERT_NE(waitForWindow(display, *first), 0u);
    ASSERT_TRUE(waitUntil([&] { return occurrences(test::readFile(log), "\"interface_ready\"") == 1; }, 120))
        << "the page never loaded";

    const auto webProcesses = [&] {
        std::set<pid_t> found;
        for (const pid_t pid : descendantsOf(first->pid()))
            // The kernel keeps 15 characters of the name.
            if (commandName(pid).starts_with("WebKitWebProces")) found.insert(pid);
        return found;
    };
    const std::set<pid_t> before = webProcesses();
    ASSERT_FALSE(before.empty()) << "no web process below the application";
    for (const pid_t pid : before)
        ::kill(pid, SIGKILL);

    EXPECT_TRUE(waitUntil([&] { return occurrences(test::readFile(log), "\"interface_ready\"") == 2; }, 120))
        << test::readFile(log);
    const std::string text = test::readFile(log);
    EXPECT_NE(text.find("\"web_process_ended\""), std::string::npos) << text;
    EXPECT_NE(text.find("crashed"), std::string::npos) << text;
    const std::set<pid_t> after = webProcesses();
    EXPECT_FALSE(after.empty());
    for (const pid_t pid : after)
        EXPECT_FALSE(before.contains(pid)) << "the killed process still serves";
    EXPECT_TRUE(first->isRunning());

    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*first, 60), 0);
    XCloseDisplay(display);
}

// A closed window gives up its page: the web process ends while the application stays in the
// tray, and showing the window again loads the page anew.
TEST_F(ApplicationProcess, AClosedWindowEndsItsWebProcessAndShowingItLoadsThePageAgain) {
    UserFolders user(folder / "user");
    const fs::path log = user.root / "state" / "Quendle" / "vell.log";
    WindowManager windowManager(server.name(), folder / "wm");
    test::PrivateSessionBus bus;
    TrayHost tray(bus.address());
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    auto first = launch(user, server.name(), bus.address());
    Window window = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            window = managedWindow(display, first->pid());
            return window != 0 && isViewable(display, window);
        },
        120));
    ASSERT_TRUE(waitUntil([&] { return occurrences(test::readFile(log), "\"interface_ready\"") == 1; }, 120))
        << "the page never loaded";
    const auto webProcesses = [&] {
        std::set<pid_t> found;
        for (const pid_t pid : descendantsOf(first->pid()))
            if (commandName(pid).starts_with("WebKitWebProces") && !test::processGone(pid)) found.insert(pid);
        return found;
    };
    ASSERT_FALSE(webProcesses().empty());

    sendToRoot(display, window, "_NET_CLOSE_WINDOW", {0, 2, 0});
    ASSERT_TRUE(waitUntil([&] { return !isViewable(display, window); }, 30)) << "the window did not close";
    EXPECT_TRUE(waitUntil([&] { return webProcesses().empty(); }, 60))
        << "the web process outlived the window";
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(otherManagedWindow(display, first->pid(), window), 0u) << "the tray is the way back: no notice";

    auto second = launch(user, server.name());
    EXPECT_EQ(exitStatus(*second, 120), 0);
    EXPECT_TRUE(waitUntil([&] { return isViewable(display, window); }, 30)) << "the window did not come back";
    EXPECT_TRUE(waitUntil([&] { return occurrences(test::readFile(log), "\"interface_ready\"") == 2; }, 120))
        << "the page did not load again";
    EXPECT_FALSE(webProcesses().empty());

    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*first, 60), 0);
    XCloseDisplay(display);
}

// The application under a window manager, with a private session bus, started and closed as a user
// does; the notice a closed window may leave.
class ClosedWindowTest : public ApplicationProcess {
  protected:
    struct Started {
        std::unique_ptr<ChildProcess> application;
        Window window = 0;
    };
    Started start(const UserFolders& user) {
        Started started;
        started.application = launch(user, server.name(), bus.address());
        EXPECT_TRUE(waitUntil(
            [&] {
                started.window = managedWindow(display, started.application->pid());
                return started.window != 0 && isViewable(display, started.window);
            },
            120))
            << "the window never came up under the window manager";
        // Let its start-up (settings load, shortcut) settle.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return started;
    }
    // Closes the window as a user does and answers the notice it leaves, or 0 when none came.
    Window closeAndFindNotice(const Started& started, double seconds) {
        sendToRoot(display, started.window, "_NET_CLOSE_WINDOW", {0, 2, 0});
        EXPECT_TRUE(waitUntil([&] { return !isViewable(display, started.window); }, 30))
            << "the window did not close";
        Window notice = 0;
        waitUntil(
            [&] {
                notice = otherManagedWindow(display, started.application->pid(), started.window);
                return notice != 0 && isViewable(display, notice);
            },
            seconds);
        return notice;
    }
    void focus(Window window) {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    void SetUp() override {
        display = XOpenDisplay(server.name().c_str());
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
    }

    WindowManager windowManager{server.name(), folder / "wm"};
    test::PrivateSessionBus bus; // no watcher on it unless a test starts one
    Display* display = nullptr;
};

// Without a tray host (no panel that shows status icons, or its panel gone) the closed window
// leaves a notice, once a run: how to open it again. Keep Running leaves the application running;
// Quit Quendle ends it.
class ApplicationWithoutTray : public ClosedWindowTest {};

TEST_F(ApplicationWithoutTray, ClosingTheWindowSaysOnceHowToOpenItAgain) {
    UserFolders user(folder / "user");
    const Started started = start(user);
    const Window notice = closeAndFindNotice(started, 30);
    ASSERT_NE(notice, 0u) << "the window closed without a word";
    EXPECT_EQ(windowTitle(display, notice), "Quendle is still running");
    focus(notice);
    pressKey(display, XK_Return); // the default: Keep Running
    EXPECT_TRUE(waitUntil([&] { return !isViewable(display, notice); }, 30)) << "the notice stayed";
    EXPECT_TRUE(started.application->isRunning());

    // Started again, the running copy opens its window; closing it again says nothing more.
    auto second = launch(user, server.name(), bus.address());
    EXPECT_EQ(exitStatus(*second, 120), 0);
    ASSERT_TRUE(waitUntil([&] { return isViewable(display, started.window); }, 30))
        << "the window did not come back";
    EXPECT_EQ(closeAndFindNotice(started, 5), 0u) << "the notice came a second time";
    EXPECT_TRUE(started.application->isRunning());

    ::kill(started.application->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*started.application, 60), 0);
}

// Left up, the notice goes when the window comes back (started again): openbox keeps a dialog with
// no parent above the other windows of its application, where it would cover the window.
TEST_F(ApplicationWithoutTray, TheWindowComingBackTakesTheNoticeAway) {
    UserFolders user(folder / "user");
    const Started started = start(user);
    const Window notice = closeAndFindNotice(started, 30);
    ASSERT_NE(notice, 0u) << "the window closed without a word";
    auto second = launch(user, server.name(), bus.address());
    EXPECT_EQ(exitStatus(*second, 120), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return isViewable(display, started.window) && activeWindow(display) == started.window &&
                   !isViewable(display, notice);
        },
        30))
        << "window viewable " << isViewable(display, started.window) << ", active window "
        << activeWindow(display) << ", notice " << notice << " viewable " << isViewable(display, notice);
    EXPECT_TRUE(started.application->isRunning());
    ::kill(started.application->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*started.application, 60), 0);
}

TEST_F(ApplicationWithoutTray, TheNoticeCanQuitTheApplication) {
    UserFolders user(folder / "user");
    const Started started = start(user);
    const Window notice = closeAndFindNotice(started, 30);
    ASSERT_NE(notice, 0u) << "the window closed without a word";
    focus(notice);
    pressKey(display, XK_q, true); // Alt+Q: "Quit Quendle"
    EXPECT_EQ(exitStatus(*started.application, 60), 0) << "the application did not quit";
}

// A program of the desktop the test starts on its X server and private bus, ended with the test.
std::unique_ptr<ChildProcess> startDesktopProgram(const std::string& executable,
                                                  std::vector<std::string> arguments,
                                                  const std::string& display, const std::string& busAddress,
                                                  const fs::path& home) {
    fs::create_directories(home);
    ChildProcess::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = std::vector<std::string>{
        "DISPLAY=" + display,
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    return std::make_unique<ChildProcess>(std::move(options));
}

// Every window below `window`, at any depth.
void collectWindows(Display* display, Window window, std::vector<Window>& found) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned int index = 0; index < count; ++index) {
        found.push_back(children[index]);
        collectWindows(display, children[index], found);
    }
    if (children) XFree(children);
}

Window parentOf(Display* display, Window window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
}

bool hasProperty(Display* display, Window window, const char* name) {
    int count = 0;
    Atom* atoms = XListProperties(display, window, &count);
    const Atom wanted = XInternAtom(display, name, False);
    bool found = false;
    for (int index = 0; index < count; ++index)
        found = found || atoms[index] == wanted;
    if (atoms) XFree(atoms);
    return found;
}

// `pid`'s status icon as an XEmbed tray holds it: a window of the process with _XEMBED_INFO that
// the tray took from the root into its own; 0 when none.
Window embeddedTrayIcon(Display* display, pid_t pid) {
    std::vector<Window> windows;
    collectWindows(display, DefaultRootWindow(display), windows);
    for (const Window window : windows)
        if (hasProperty(display, window, "_XEMBED_INFO") &&
            windowPid(display, window) == static_cast<unsigned long>(pid) &&
            parentOf(display, window) != DefaultRootWindow(display) && isViewable(display, window))
            return window;
    return 0;
}

// A menu `pid` pops up (override-redirect, of type _NET_WM_WINDOW_TYPE_POPUP_MENU); 0 when none.
Window poppedUpMenu(Display* display, pid_t pid) {
    const Atom typeAtom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom popupMenu = XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    std::vector<Window> windows;
    collectWindows(display, DefaultRootWindow(display), windows);
    for (const Window window : windows) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable ||
            !attributes.override_redirect || windowPid(display, window) != static_cast<unsigned long>(pid))
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        bool menu = false;
        if (XGetWindowProperty(display, window, typeAtom, 0, 8, False, XA_ATOM, &type, &format, &count,
                               &remaining, &data) == Success &&
            data && format == 32)
            for (unsigned long index = 0; index < count; ++index)
                menu = menu || reinterpret_cast<Atom*>(data)[index] == popupMenu;
        if (data) XFree(data);
        if (menu) return window;
    }
    return 0;
}

// A click of the first button at (x, y) of `window`.
void clickIn(Display* display, Window window, int x, int y) {
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), rootX, rootY, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XSync(display, False);
}

XWindowAttributes attributesOf(Display* display, Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    return attributes;
}

// How many pixels of `window` as shown are far lighter than its commonest colour, its background.
int pixelsFarLighterThanTheBackground(Display* display, Window window) {
    const XWindowAttributes frame = attributesOf(display, window);
    if (frame.width <= 0 || frame.height <= 0) return 0;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(frame.width),
                              static_cast<unsigned>(frame.height), AllPlanes, ZPixmap);
    if (!image) return 0;
    // One channel of a TrueColor pixel, 0 to 255.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        if (!mask) return 0;
        while (!(mask & 1)) {
            mask >>= 1;
            pixel >>= 1;
        }
        return static_cast<int>((pixel & mask) * 255 / mask);
    };
    const auto luminance = [&](unsigned long pixel) {
        const int red = channel(pixel, image->red_mask), green = channel(pixel, image->green_mask),
                  blue = channel(pixel, image->blue_mask);
        return (2 * red + 7 * green + blue) / 10;
    };
    std::map<int, int> counts;
    std::vector<int> values;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            values.push_back(luminance(XGetPixel(image, x, y)));
            ++counts[values.back()];
        }
    XDestroyImage(image);
    int background = 0, most = 0;
    for (const auto& [value, count] : counts)
        if (count > most) {
            most = count;
            background = value;
        }
    int lighter = 0;
    for (const int value : values)
        lighter += value > background + 100;
    return lighter;
}

// Debian's trayer: a system tray of the older kind, which takes icons by XEmbed once it owns the
// selection _NET_SYSTEM_TRAY_S0. Dark, as many panels are: its tint over the bare root window.
class XEmbedTrayProcess {
  public:
    XEmbedTrayProcess(Display* display, const std::string& displayName, const std::string& busAddress,
                      const fs::path& home)
        : process_(
              startDesktopProgram("/usr/bin/trayer",
                                  {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                   "32", "--transparent", "true", "--alpha", "0", "--tint", "0x222222"},
                                  displayName, busAddress, home)) {
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        EXPECT_TRUE(waitUntil([&] { return XGetSelectionOwner(display, selection) != 0; }, 60))
            << "trayer never took the tray selection";
    }

  private:
    std::unique_ptr<ChildProcess> process_;
};

// A panel that hosts status-notifier items, from Debian: the watcher, and a standalone tray that
// registers as the host and shows each item with its menu.
class StatusNotifierPanel {
  public:
    StatusNotifierPanel(const std::string& displayName, const std::string& busAddress, const fs::path& home) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) throw std::runtime_error(error->message);
        watcher_ = startDesktopProgram("/usr/bin/status-notifier-watcher", {}, displayName, busAddress,
                                       home / "watcher");
        EXPECT_TRUE(waitUntil([&] { return hostRegistered().has_value(); }, 60)) << "the watcher never came";
        tray_ = startDesktopProgram("/usr/bin/gtk-sni-tray-standalone", {"--top", "--end", "--size", "32"},
                                    displayName, busAddress, home / "tray");
        EXPECT_TRUE(waitUntil([&] { return hostRegistered() == true; }, 60)) << "the tray never registered";
    }
    ~StatusNotifierPanel() {
        tray_.reset();
        watcher_.reset();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    StatusNotifierPanel(const StatusNotifierPanel&) = delete;
    StatusNotifierPanel& operator=(const StatusNotifierPanel&) = delete;

    // Reads what the panel reads, on the test's own connection.
    test::StatusNotifierReader reader() const { return test::StatusNotifierReader(connection_); }

  private:
    std::optional<bool> hostRegistered() {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
        if (!reply) return std::nullopt;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return registered;
    }

    GDBusConnection* connection_ = nullptr;
    std::unique_ptr<ChildProcess> watcher_;
    std::unique_ptr<ChildProcess> tray_;
};

// A tray host of either kind shows the item: the closed window leaves no notice, and the item's
// menu brings the window back and quits.
class ApplicationInATray : public ClosedWindowTest {};

TEST_F(ApplicationInATray, AnXEmbedTrayHoldsTheIconWhoseMenuQuits) {
    XEmbedTrayProcess tray(display, server.name(), bus.address(), folder / "trayer");
    UserFolders user(folder / "user");
    const Started started = start(user);
    const pid_t pid = started.application->pid();
    Window icon = 0;
    ASSERT_TRUE(waitUntil([&] { return (icon = embeddedTrayIcon(display, pid)) != 0; }, 60))
        << "the status icon never went into the tray";
    // The mark reads on the dark tray: plenty of the icon's pixels are far lighter than the tray.
    int lighter = 0;
    EXPECT_TRUE(
        waitUntil([&] { return (lighter = pixelsFarLighterThanTheBackground(display, icon)) > 20; }, 30))
        << "the icon is hardly visible on a dark tray: " << lighter << " light pixels";
    EXPECT_EQ(closeAndFindNotice(started, 5), 0u) << "the tray shows the icon: no notice";

    // A click on the icon pops its menu up; its last entry is "Quit Quendle".
    const XWindowAttributes iconFrame = attributesOf(display, icon);
    clickIn(display, icon, iconFrame.width / 2, iconFrame.height / 2);
    Window menu = 0;
    ASSERT_TRUE(waitUntil([&] { return (menu = poppedUpMenu(display, pid)) != 0; }, 30))
        << "no menu came up on a click on the icon";
    const XWindowAttributes menuFrame = attributesOf(display, menu);
    ASSERT_TRUE(waitUntil([&] { return attributesOf(display, menu).height > 40; }, 30));
    clickIn(display, menu, menuFrame.width / 2, attributesOf(display, menu).height - 12);
    EXPECT_EQ(exitStatus(*started.application, 60), 0)
        << "the menu's last entry did not quit: "
        << test::readFile(user.root / "state" / "Quendle" / "vell.log");
}

// The panel comes after the application, on a desktop that had only an XEmbed tray: the item moves
// to the panel, and the tray keeps no second icon.
TEST_F(ApplicationInATray, AStatusNotifierPanelShowsTheItemWhoseMenuOpensTheWindowAndQuits) {
    auto xembedTray =
        std::make_unique<XEmbedTrayProcess>(display, server.name(), bus.address(), folder / "trayer");
    UserFolders user(folder / "user");
    const Started started = start(user);
    ASSERT_TRUE(waitUntil([&] { return embeddedTrayIcon(display, started.application->pid()) != 0; }, 60))
        << "the status icon never went into the XEmbed tray";
    StatusNotifierPanel panel(server.name(), bus.address(), folder / "panel");
    test::StatusNotifierReader reader = panel.reader();
    std::pair<std::string, std::string> item;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto items = reader.registeredItems();
            if (items.empty()) return false;
            item = items.front();
            return true;
        },
        60))
        << "the item never registered with the watcher";
    EXPECT_EQ(reader.itemProperty(item, "Id"), "com.vell.app");
    EXPECT_EQ(reader.itemProperty(item, "IconAccessibleDesc"), "Quendle is ready");
    // The mark reads on the panel whatever its colour: a symbolic icon in the folder the item names,
    // which hosts draw in the panel's text colour, and pixmaps with light and dark ink.
    const std::string iconName = reader.itemProperty(item, "IconName").value_or("");
    const std::string themePath = reader.itemProperty(item, "IconThemePath").value_or("");
    EXPECT_TRUE(iconName.ends_with("-symbolic")) << iconName;
    EXPECT_TRUE(fs::is_regular_file(fs::path(themePath) / "hicolor/scalable/apps" / (iconName + ".svg")))
        << iconName << " is not in " << themePath;
    const auto pixmaps = reader.itemPixmaps(item);
    EXPECT_FALSE(pixmaps.empty());
    for (const auto& pixmap : pixmaps) {
        const test::Ink ink = test::inkOf(pixmap);
        EXPECT_GT(ink.light, pixmap.width) << pixmap.width << " pixels: no light ink";
        EXPECT_GT(ink.dark, pixmap.width) << pixmap.width << " pixels: no dark ink";
    }
    EXPECT_TRUE(waitUntil([&] { return embeddedTrayIcon(display, started.application->pid()) == 0; }, 30))
        << "the XEmbed tray kept an icon beside the panel's";
    xembedTray.reset();
    EXPECT_EQ(closeAndFindNotice(started, 5), 0u) << "the panel shows the item: no notice";

    const auto click = [&](const std::string& label) {
        for (const auto& entry :
             reader.menuLayout(item).value_or(std::vector<test::StatusNotifierReader::MenuEntry>{}))
            if (entry.label == label) return reader.clickMenuEntry(item, entry.id);
        ADD_FAILURE() << "no entry " << label;
        return test::StatusNotifierReader::Answer{false, "no entry " + label};
    };
    const auto shown = click("Show Quendle");
    ASSERT_TRUE(shown) << shown.error;
    EXPECT_TRUE(waitUntil([&] { return isViewable(display, started.window); }, 30))
        << "the window did not come back";
    // The application ends as it answers: its exit tells whether the click quit it, and an answer
    // that did not come says why.
    const auto quit = click("Quit Quendle");
    if (!quit) std::cout << "The answer to Quit Quendle did not come: " << quit.error << std::endl;
    EXPECT_EQ(exitStatus(*started.application, 60), 0)
        << "Quit Quendle did not quit: " << quit.error << "\n"
        << test::readFile(user.root / "state" / "Quendle" / "vell.log");
}

// A notice that no panel shows the icon goes once one does, of either kind: a panel started after
// it, or one come back.
class ApplicationWhosePanelComesLater : public ClosedWindowTest {
  protected:
    void noticeGoesWhenAPanelComes(const std::function<std::shared_ptr<void>()>& startPanel) {
        UserFolders user(folder / "user");
        const Started started = start(user);
        const Window notice = closeAndFindNotice(started, 30);
        ASSERT_NE(notice, 0u) << "no notice without a panel";
        const std::shared_ptr<void> panel = startPanel();
        EXPECT_TRUE(waitUntil([&] { return !isViewable(display, notice); }, 60))
            << "the notice stayed though a panel shows the icon";
        EXPECT_TRUE(started.application->isRunning());
        ::kill(started.application->pid(), SIGTERM);
        EXPECT_EQ(exitStatus(*started.application, 60), 0);
    }
};

TEST_F(ApplicationWhosePanelComesLater, AnXEmbedTray) {
    noticeGoesWhenAPanelComes([&] {
        auto tray =
            std::make_shared<XEmbedTrayProcess>(display, server.name(), bus.address(), folder / "trayer");
        return std::shared_ptr<void>(tray);
    });
}

TEST_F(ApplicationWhosePanelComesLater, AStatusNotifierHost) {
    noticeGoesWhenAPanelComes([&] {
        auto panel = std::make_shared<StatusNotifierPanel>(server.name(), bus.address(), folder / "panel");
        return std::shared_ptr<void>(panel);
    });
}

// The icons of `window` in _NET_WM_ICON, by size: ARGB, one value a pixel.
std::map<int, std::vector<unsigned long>> windowIcons(Display* display, Window window) {
    const Atom iconAtom = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::map<int, std::vector<unsigned long>> icons;
    if (XGetWindowProperty(display, window, iconAtom, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) == Success &&
        data && format == 32) {
        const auto* values = reinterpret_cast<unsigned long*>(data);
        for (unsigned long at = 0; at + 2 <= count;) {
            const unsigned long width = values[at], height = values[at + 1];
            if (width == 0 || at + 2 + width * height > count) break;
            if (width == height)
                icons[static_cast<int>(width)].assign(values + at + 2, values + at + 2 + width * height);
            at += 2 + width * height;
        }
    }
    if (data) XFree(data);
    return icons;
}

// Task bars and window switchers show the brand for the main window, not a generic icon: its
// _NET_WM_ICON holds the brand's idle image in the usual sizes, the largest as drawn.
TEST_F(ApplicationProcess, TheMainWindowCarriesTheBrandAsItsIcon) {
    UserFolders user(folder / "user");
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    auto application = launch(user, server.name());
    const Window window = waitForWindow(display, *application);
    ASSERT_NE(window, 0u);
    const auto icons = windowIcons(display, window);
    for (const int size : {16, 32, 48, 96})
        EXPECT_TRUE(icons.contains(size)) << "no " << size << " pixel icon";

    const std::string drawn = std::string(VELL_APP_DIR) + "/share/brand/vell-states/Vell_App_Icon_Idle.png";
    GdkPixbuf* image = gdk_pixbuf_new_from_file(drawn.c_str(), nullptr);
    ASSERT_NE(image, nullptr) << drawn;
    ASSERT_TRUE(icons.contains(gdk_pixbuf_get_width(image)));
    const std::vector<unsigned long>& shown = icons.at(gdk_pixbuf_get_width(image));
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    std::size_t differing = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(image); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
            const guchar* p =
                pixels + y * gdk_pixbuf_get_rowstride(image) + x * gdk_pixbuf_get_n_channels(image);
            const unsigned long argb =
                (static_cast<unsigned long>(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
            differing +=
                (shown[static_cast<std::size_t>(y * gdk_pixbuf_get_width(image) + x)] & 0xffffffffUL) != argb;
        }
    EXPECT_EQ(differing, 0u) << "the icon is not the brand image";
    g_object_unref(image);

    ::kill(application->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*application, 60), 0);
    XCloseDisplay(display);
}

// A desktop's panel: a dock window along the top of the screen that reserves its strip, which the
// window manager leaves out of the work area.
Window showPanel(Display* display, int width, int height) {
    const Window panel =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, 0, 0);
    const Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    const long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
    XMapWindow(display, panel);
    XFlush(display);
    return panel;
}

// Four numbers of a property of `window` ({x, y, width, height} of _NET_WORKAREA, {left, right,
// top, bottom} of _NET_FRAME_EXTENTS); none when it is not there.
std::optional<std::array<long, 4>> fourNumbers(Display* display, Window window, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<std::array<long, 4>> numbers;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &remaining, &data) == Success &&
        data && format == 32 && count == 4) {
        const long* values = reinterpret_cast<const long*>(data);
        numbers = std::array<long, 4>{values[0], values[1], values[2], values[3]};
    }
    if (data) XFree(data);
    return numbers;
}

// The window with its frame (title bar and borders) on the screen: {x, y, width, height}.
std::optional<std::array<long, 4>> framedGeometry(Display* display, Window window) {
    const auto extents = fourNumbers(display, window, "_NET_FRAME_EXTENTS");
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    if (!extents || !XGetWindowAttributes(display, window, &attributes) ||
        !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return std::nullopt;
    const auto [left, right, top, bottom] = *extents;
    return std::array<long, 4>{x - left, y - top, attributes.width + left + right,
                               attributes.height + top + bottom};
}

// On a screen with room the main window opens at 1100 by 720. On a 1280 by 720 screen with a
// panel it opens smaller, its title bar and borders inside what the panel leaves, and can be made
// as small as a third of the screen's width, where a tiling desktop puts it.
TEST(ApplicationWindowSize, TheMainWindowFitsTheScreenLessItsPanel) {
    // The application's windows come and go while the test looks at them.
    const auto previousHandler = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    struct Screen {
        int width;
        int height;
    };
    for (const Screen screen : {Screen{1920, 1080}, Screen{1280, 720}}) {
        const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
        SCOPED_TRACE(size);
        TemporaryFolder folder;
        test::PrivateXServer server({"-screen", "0", size + "x24"});
        Display* display = XOpenDisplay(server.name().c_str());
        ASSERT_NE(display, nullptr);
        constexpr int kPanel = 32;
        const Window panel = showPanel(display, screen.width, kPanel);
        WindowManager windowManager(server.name(), folder / "wm");
        const std::array<long, 4> workArea{0, kPanel, screen.width, screen.height - kPanel};
        ASSERT_TRUE(waitUntil(
            [&] { return fourNumbers(display, DefaultRootWindow(display), "_NET_WORKAREA") == workArea; },
            60))
            << "the window manager never left the panel out of the work area";

        UserFolders user(folder / "user");
        auto application = launch(user, server.name());
        Window window = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                window = managedWindow(display, application->pid());
                return window != 0 && isViewable(display, window) && framedGeometry(display, window);
            },
            120))
            << "the window never came up under the window manager";
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(display, window, &hints, &supplied));
        ASSERT_TRUE(hints.flags & PMinSize);
        EXPECT_LE(hints.min_width, 600);
        EXPECT_LE(hints.min_height, 600);
        if (screen.width == 1920) {
            EXPECT_EQ(attributes.width, 1100);
            EXPECT_EQ(attributes.height, 720);
        } else {
            // Placed by the window manager: inside the work area once placed.
            std::array<long, 4> framed{};
            EXPECT_TRUE(waitUntil(
                [&] {
                    framed = framedGeometry(display, window).value_or(framed);
                    return framed[0] >= workArea[0] && framed[1] >= workArea[1] &&
                           framed[0] + framed[2] <= workArea[0] + workArea[2] &&
                           framed[1] + framed[3] <= workArea[1] + workArea[3];
                },
                30))
                << "the window with its frame at " << ::testing::PrintToString(framed) << ", the work area "
                << ::testing::PrintToString(workArea);
            EXPECT_EQ(attributes.width, 1100) << "the width fits";
            EXPECT_GE(attributes.height, 600) << "the height of the work area is used";
            // A third of the screen's width, or half its height less a title bar, as a tiling
            // desktop gives it to three windows side by side or two one above the other.
            EXPECT_LE(hints.min_width, screen.width / 3);
            EXPECT_LE(hints.min_height, (screen.height - kPanel) / 2 - 24);
        }
        ::kill(application->pid(), SIGTERM);
        EXPECT_EQ(exitStatus(*application, 60), 0);
        XDestroyWindow(display, panel);
        XCloseDisplay(display);
    }
    XSetErrorHandler(previousHandler);
}

// Two users (two runtime folders) each run their own copy.
TEST_F(ApplicationProcess, CopiesOfTwoUsersBothRun) {
    UserFolders one(folder / "one"), two(folder / "two");
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    auto first = launch(one, server.name());
    ASSERT_NE(waitForWindow(display, *first), 0u);
    auto second = launch(two, server.name());
    EXPECT_NE(waitForWindow(display, *second), 0u);
    EXPECT_TRUE(first->isRunning());
    for (ChildProcess* child : {first.get(), second.get()}) {
        ::kill(child->pid(), SIGTERM);
        EXPECT_EQ(exitStatus(*child, 60), 0);
    }
    XCloseDisplay(display);
}

// The file manager's ShowItems, recorded; a double: no file manager runs here.
class FakeFileManager1 {
  public:
    explicit FakeFileManager1(const std::string& address)
        : bus_(address,
               "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
               "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
               "/org/freedesktop/FileManager1", vtable(), this, "org.freedesktop.FileManager1") {}
    std::vector<std::string> shown;

  private:
    static const GDBusInterfaceVTable* vtable() {
        static const GDBusInterfaceVTable table = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                GVariantIter* uris = nullptr;
                const gchar* startup = nullptr;
                g_variant_get(parameters, "(as&s)", &uris, &startup);
                const gchar* uri = nullptr;
                while (g_variant_iter_next(uris, "&s", &uri))
                    static_cast<FakeFileManager1*>(data)->shown.emplace_back(uri);
                g_variant_iter_free(uris);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        return &table;
    }
    test::OwnedBusObject bus_;
};

// A copy under the former name with our identifier in ~/Applications: the launch warns about
// it, and the default button asks the file manager to show that folder.
TEST_F(ApplicationProcess, FormerNameCopyIsShownInTheFileManager) {
    UserFolders user(folder / "user");
    const fs::path legacy = user.root / "Applications" / "Vell";
    test::writeFile(legacy / "share" / "application.ini",
                    "[Application]\nIdentifier=com.vell.app\nVersion=0.9\nBuild=9\n");
    test::PrivateSessionBus bus;
    {
        FakeFileManager1 fileManager(bus.address());
        Display* display = XOpenDisplay(server.name().c_str());
        ASSERT_NE(display, nullptr);
        auto application = launch(user, server.name(), bus.address());
        const Window main = waitForWindow(display, *application);
        ASSERT_NE(main, 0u);
        Window alert = 0;
        const double deadline = uptimeNow() + 60;
        while (!alert && uptimeNow() < deadline) {
            alert = applicationWindow(display, application->pid(), main);
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(alert, 0u) << "no warning was shown";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        XSetInputFocus(display, alert, RevertToParent, CurrentTime);
        const KeyCode enter = XKeysymToKeycode(display, XK_Return);
        XTestFakeKeyEvent(display, enter, True, 0);
        XTestFakeKeyEvent(display, enter, False, 0);
        XSync(display, False);
        const double shownBy = uptimeNow() + 30;
        while (fileManager.shown.empty() && uptimeNow() < shownBy)
            g_main_context_iteration(nullptr, FALSE),
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gchar* uri = g_filename_to_uri(legacy.c_str(), nullptr, nullptr);
        EXPECT_EQ(fileManager.shown, std::vector<std::string>{uri});
        g_free(uri);
        ::kill(application->pid(), SIGTERM);
        EXPECT_EQ(exitStatus(*application, 60), 0);
        XCloseDisplay(display);
    }
}

// Whether another client holds Alt+Space on the root: our own grab of it is refused. The
// application takes the dictation shortcut's keys that way.
int grabRefusal = 0;
bool altSpaceHeldElsewhere(Display* display) {
    grabRefusal = 0;
    const auto previous = XSetErrorHandler(+[](Display*, XErrorEvent* error) {
        grabRefusal = error->error_code;
        return 0;
    });
    const KeyCode space = XKeysymToKeycode(display, XK_space);
    XGrabKey(display, space, Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    const bool held = grabRefusal == BadAccess;
    if (!held) {
        XUngrabKey(display, space, Mod1Mask, DefaultRootWindow(display));
        XSync(display, False);
    }
    XSetErrorHandler(previous);
    return held;
}

// Before the terms are accepted a press of the dictation shortcut asks for them; while they are
// shown, every further press brings them to the front, wherever they went: behind another window,
// or into the tray with the window whose page shows them. A press with the window in the tray shows
// them in a window of their own, which the next presses bring forward in the same way.
class TermsShownByTheShortcut : public ClosedWindowTest {
  protected:
    // Alt+Space as the user types it, once the application holds it; returns when the application
    // has logged the press.
    void press(const UserFolders& user) {
        ASSERT_TRUE(waitUntil([&] { return altSpaceHeldElsewhere(display); }, 60))
            << "the application never took Alt+Space";
        const fs::path log = user.root / "state" / "Quendle" / "vell.log";
        const std::size_t before = occurrences(test::readFile(log), "\"shortcut_received\"");
        pressKey(display, XK_space, true);
        ASSERT_TRUE(waitUntil(
            [&] { return occurrences(test::readFile(log), "\"shortcut_received\"") == before + 1; }, 30))
            << test::readFile(log);
    }
    // A window of another application opened over everything, which the user brings forward as
    // from a taskbar: openbox gives a new window no focus where an application took the focus
    // less than a second before (the terms brought forward by a press that just came).
    Window openAnotherWindow() {
        const Window other =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0);
        XMapWindow(display, other);
        XFlush(display);
        EXPECT_TRUE(waitUntil(
            [&] {
                if (activeWindow(display) == other) return true;
                if (isViewable(display, other))
                    sendToRoot(display, other, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
                return false;
            },
            30))
            << "the other window took no focus";
        return other;
    }
    // Two rounds: another window takes the focus, a press brings `terms` back to the front.
    void pressesBringForward(const UserFolders& user, Window terms) {
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("behind another window, round " + std::to_string(round));
            const Window other = openAnotherWindow();
            press(user);
            EXPECT_TRUE(
                waitUntil([&] { return isViewable(display, terms) && activeWindow(display) == terms; }, 30))
                << "active window " << activeWindow(display) << ", the terms' " << terms;
            XDestroyWindow(display, other);
            XFlush(display);
        }
    }

    TrayHost tray{bus.address()}; // the closed window goes to the tray, leaving no notice
};

TEST_F(TermsShownByTheShortcut, InThePageOfTheMainWindow) {
    UserFolders user(folder / "user");
    const Started started = start(user);
    ASSERT_TRUE(waitUntil([&] { return activeWindow(display) == started.window; }, 30));
    // The first press asks for the terms in the page; the window has the focus already.
    press(user);
    pressesBringForward(user, started.window);
    // Closed with the terms shown: the page goes with the window, the terms still wait.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("in the tray, round " + std::to_string(round));
        sendToRoot(display, started.window, "_NET_CLOSE_WINDOW", {0, 2, 0});
        ASSERT_TRUE(waitUntil([&] { return !isViewable(display, started.window); }, 30))
            << "the window did not close";
        press(user);
        EXPECT_TRUE(waitUntil(
            [&] { return isViewable(display, started.window) && activeWindow(display) == started.window; },
            30))
            << "viewable " << isViewable(display, started.window) << ", active window "
            << activeWindow(display);
    }
    EXPECT_EQ(otherManagedWindow(display, started.application->pid(), started.window), 0u)
        << "the terms were asked for a second time, in a window of their own";
    EXPECT_TRUE(started.application->isRunning());
    ::kill(started.application->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*started.application, 60), 0);
}

TEST_F(TermsShownByTheShortcut, InAWindowOfTheirOwnWhenTheMainWindowIsInTheTray) {
    UserFolders user(folder / "user");
    const Started started = start(user);
    sendToRoot(display, started.window, "_NET_CLOSE_WINDOW", {0, 2, 0});
    ASSERT_TRUE(waitUntil([&] { return !isViewable(display, started.window); }, 30))
        << "the window did not close";
    press(user);
    Window terms = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            terms = otherManagedWindow(display, started.application->pid(), started.window);
            return terms != 0 && isViewable(display, terms) && activeWindow(display) == terms;
        },
        60))
        << "no window of the terms came to the front: " << terms;
    pressesBringForward(user, terms);
    EXPECT_FALSE(isViewable(display, started.window)) << "the main window came back instead";
    EXPECT_TRUE(started.application->isRunning());
    ::kill(started.application->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*started.application, 60), 0);
}

// A copy outside the application folders (the build folder is one) drops the user's autostart
// entry at launch, so the login session never starts a copy that may move or vanish. Other
// programs' entries stay.
TEST_F(ApplicationProcess, ACopyOutsideTheApplicationFoldersLosesItsAutostartEntryAtLaunch) {
    UserFolders user(folder / "user");
    const fs::path autostart = user.root / "config" / "autostart";
    SystemLaunchAtLoginService entry(applicationExecutable, autostart);
    // Xlib defines the word the service's status type is named by.
    using EntryStatus = decltype(entry.status());
    entry.registerItem();
    ASSERT_EQ(entry.status(), EntryStatus::enabled);
    test::writeFile(autostart / "other-program.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");

    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    auto application = launch(user, server.name());
    ASSERT_NE(waitForWindow(display, *application), 0u);
    EXPECT_EQ(entry.status(), EntryStatus::notRegistered)
        << "the entry is removed before the main window opens";
    EXPECT_FALSE(fs::exists(autostart / "com.vell.app.desktop"));
    EXPECT_TRUE(fs::exists(autostart / "other-program.desktop"));
    ::kill(application->pid(), SIGTERM);
    EXPECT_EQ(exitStatus(*application, 60), 0);
    XCloseDisplay(display);
}

} // namespace
} // namespace vell
