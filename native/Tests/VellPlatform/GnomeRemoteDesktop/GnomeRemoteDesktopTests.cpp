// The paste keystroke on GNOME's own stack: a headless mutter 43 (with XWayland), xdg-desktop-portal
// 1.16 and xdg-desktop-portal-gnome 43 on a private session bus, the consent dialog answered
// through AT-SPI as a user would, GTK 3 windows on the Wayland side as the applications.
#include "VellNative/NativeTestSupport.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "Delivery/NativeAutoPasteController.hpp"
#include "DesktopSession/DesktopSession.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/Portal/DesktopPortal.hpp"
#include "VellPlatform/Portal/RemoteDesktopPaste.hpp"
#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"
#include "Workspace/Workspace.hpp"
#include "X11Selection/PasteboardWriter.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Last: Xlib's macros clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::turnUntil;
using test::WaylandWindow;

constexpr std::uint32_t keysymShiftL = 0xffe1;

// mutter, the portal with GNOME's backend and the accessibility bus, on a session bus and in a
// runtime folder of their own, started once per test process. The environment names them from
// then on: WAYLAND_DISPLAY the compositor, DISPLAY its XWayland.
class GnomeDesktop {
  public:
    GnomeDesktop() {
        std::string pattern = (fs::temp_directory_path() / "vell-gnome-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        try {
            // Up first: it clears XDG_RUNTIME_DIR and DISPLAY.
            bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
            g_test_dbus_up(bus_);
            const fs::path run = folder_ / "run";
            fs::create_directories(run);
            ::chmod(run.c_str(), 0700);
            for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
                     {"HOME", folder_.string()},
                     {"XDG_RUNTIME_DIR", run.string()},
                     {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                     {"XDG_DATA_HOME", (folder_ / "data").string()},
                     {"XDG_CACHE_HOME", (folder_ / "cache").string()},
                     {"XDG_CURRENT_DESKTOP", "GNOME"},
                     // No dconf service on the private bus.
                     {"GSETTINGS_BACKEND", "memory"}})
                ::setenv(name, value.c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("DISPLAY");

            connection_ = g_dbus_connection_new_for_address_sync(
                g_test_dbus_get_bus_address(bus_),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            startMutter();
            addUserKeyboard();
            start("/usr/libexec/at-spi-bus-launcher", "org.a11y.Bus");
            start("/usr/libexec/xdg-desktop-portal-gnome", "org.freedesktop.impl.portal.desktop.gnome");
            start("/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop");
        } catch (...) {
            stop();
            throw;
        }
    }

    ~GnomeDesktop() { stop(); }
    GnomeDesktop(const GnomeDesktop&) = delete;
    GnomeDesktop& operator=(const GnomeDesktop&) = delete;

    // A call on our own connection to the desktop's bus; nullptr on an error.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters = nullptr) {
        return g_dbus_connection_call_sync(connection_, name, path, interface, method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    }

    pid_t compositorProcess() const { return mutter_->pid(); }

  private:
    // Each program is asked to end and given a moment: the accessibility bus launcher takes its bus
    // with it, mutter its XWayland and the X display's lock file.
    static void end(std::unique_ptr<ChildProcess>& program) {
        if (!program) return;
        ::kill(program->pid(), SIGTERM);
        program->waitForExit(uptimeNow() + 5);
        program.reset();
    }

    void stop() {
        for (auto& program : programs_) // the portal first
            end(program);
        programs_.clear();
        if (connection_) g_object_unref(std::exchange(connection_, nullptr)); // ends the stand-in keyboard
        end(mutter_);
        if (bus_) {
            g_test_dbus_down(bus_);
            g_object_unref(std::exchange(bus_, nullptr));
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // mutter runs the command after `--` once its Wayland display and XWayland are up, with both in
    // its environment, and quits when that command ends: the command reports them and then waits
    // for mutter to go.
    void startMutter() {
        const fs::path ready = folder_ / "ready";
        if (::mkfifo(ready.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        ChildProcess::Options options;
        options.executable = "/usr/bin/mutter";
        options.arguments = {"--headless", "--wayland", "--virtual-monitor", "1280x720", "--", "/bin/sh", "-c",
                             "echo \"$WAYLAND_DISPLAY $DISPLAY $XAUTHORITY\" > '" + ready.string() +
                                 "' && exec /usr/bin/setpriv --pdeathsig KILL -- /bin/sleep infinity"};
        mutter_ = std::make_unique<ChildProcess>(std::move(options));

        const int fifo = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string line;
        const double deadline = uptimeNow() + 60;
        while (line.find('\n') == std::string::npos && uptimeNow() < deadline && mutter_->isRunning()) {
            pollfd item{fifo, POLLIN, 0};
            if (::poll(&item, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t count = ::read(fifo, buffer, sizeof buffer);
            if (count > 0) line.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fifo);
        std::istringstream words(line);
        std::string wayland, display, authority;
        if (!(words >> wayland >> display >> authority)) {
            const auto ended = mutter_->termination();
            throw std::runtime_error("mutter did not start" +
                                     (ended ? " (it ended with " + std::to_string(ended->status) + ")" : std::string()));
        }
        ::setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("XAUTHORITY", authority.c_str(), 1);
    }

    // Stands in for the user's own keyboard, which headless mutter has not: a keyboard session of
    // mutter's own RemoteDesktop, with one key pressed so that its device joins the seat (until a
    // first key, mutter's seat has no keyboard and no window gets the focus).
    void addUserKeyboard() {
        waitForName("org.gnome.Mutter.RemoteDesktop", *mutter_);
        GVariant* created = call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                 "org.gnome.Mutter.RemoteDesktop", "CreateSession");
        if (!created) throw std::runtime_error("mutter made no remote desktop session");
        const gchar* path = nullptr;
        g_variant_get(created, "(&o)", &path);
        const std::string session = path;
        g_variant_unref(created);
        const auto sessionCall = [&](const char* method, GVariant* parameters) {
            GVariant* reply = call("org.gnome.Mutter.RemoteDesktop", session.c_str(),
                                   "org.gnome.Mutter.RemoteDesktop.Session", method, parameters);
            if (!reply) throw std::runtime_error(std::string("mutter refused ") + method);
            g_variant_unref(reply);
        };
        sessionCall("Start", nullptr);
        sessionCall("NotifyKeyboardKeysym", g_variant_new("(ub)", keysymShiftL, TRUE));
        sessionCall("NotifyKeyboardKeysym", g_variant_new("(ub)", keysymShiftL, FALSE));
    }

    // Starts a program and waits until it has `name` on the bus.
    void start(const std::string& program, const std::string& name) {
        ChildProcess::Options options;
        options.executable = program;
        programs_.insert(programs_.begin(), std::make_unique<ChildProcess>(std::move(options)));
        waitForName(name, *programs_.front());
    }

    void waitForName(const std::string& name, const ChildProcess& owner) {
        const double deadline = uptimeNow() + 60;
        while (!hasOwner(name)) {
            if (uptimeNow() >= deadline || !owner.isRunning()) throw std::runtime_error(name + " never came on the bus");
            ::usleep(20'000);
        }
    }

    bool hasOwner(const std::string& name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", name.c_str()));
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    fs::path folder_;
    GTestDBus* bus_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::unique_ptr<ChildProcess> mutter_;
    std::vector<std::unique_ptr<ChildProcess>> programs_; // the last started first
};

class GnomeRemoteDesktop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { desktop = new GnomeDesktop(); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    static inline GnomeDesktop* desktop = nullptr;

    // Answers the dialog as the user (Share, or Cancel); false when none came within the time.
    static bool acceptDialog(bool cancel = false, int seconds = 30) {
        ChildProcess::Options options;
        options.executable = "/usr/bin/python3";
        options.arguments = {std::string(VELL_TEST_SOURCE_DIR) + "/AcceptRemoteDesktopDialog.py",
                             std::to_string(seconds)};
        if (cancel) options.arguments.push_back("cancel");
        ChildProcess user(std::move(options));
        // The portal's answers to our requests arrive on this context meanwhile.
        if (!turnUntil(nullptr, [&] { return !user.isRunning(); }, 40)) return false;
        const auto termination = user.termination();
        return termination && termination->reason == ChildProcess::Termination::Reason::exit &&
               termination->status == 0;
    }

    // Asks for the paste session (as the user's request does), answers the dialog the desktop
    // shows for it, and waits until the session has its keyboard.
    static void startPasteSession() {
        ASSERT_EQ(PasteKeystroke::create(), nullptr);
        EXPECT_FALSE(PasteKeystroke::canBePosted());
        PasteKeystroke::prepare();
        ASSERT_TRUE(acceptDialog()) << "no remote desktop dialog";
        ASSERT_TRUE(turnUntil(nullptr, [] { return RemoteDesktopPaste::ready(); }, 20));
    }
    // The session an earlier case of the process started, or a new one.
    static void ensurePasteSession() {
        if (!RemoteDesktopPaste::ready()) startPasteSession();
    }

    // Ends our portal sessions from our side, as the user's "stop sharing" would from GNOME Shell's
    // indicator (which headless mutter has not, and mutter takes Stop only from the portal).
    static void closePortalSessions() {
        GDBusConnection* connection = DesktopPortal::open()->connection();
        std::string sender = g_dbus_connection_get_unique_name(connection) + 1;
        std::replace(sender.begin(), sender.end(), '.', '_');
        const std::string parent = std::string("/org/freedesktop/portal/desktop/session/") + sender;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, DesktopPortal::busName, parent.c_str(), "org.freedesktop.DBus.Introspectable",
            "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        const gchar* xml = nullptr;
        g_variant_get(reply, "(&s)", &xml);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        g_variant_unref(reply);
        ASSERT_NE(node, nullptr);
        for (GDBusNodeInfo** child = node->nodes; child && *child; ++child) {
            const std::string path = parent + "/" + (*child)->path;
            GVariant* closed = g_dbus_connection_call_sync(connection, DesktopPortal::busName, path.c_str(),
                                                           "org.freedesktop.portal.Session", "Close", nullptr,
                                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (closed) g_variant_unref(closed);
        }
        g_dbus_node_info_unref(node);
    }
};

// The first paste asks for the session; once the user has accepted GNOME's dialog, Ctrl+V from
// the session pastes into the focused window what that window copied.
TEST_F(GnomeRemoteDesktop, AfterTheUserAcceptsTheDialogThePasteReachesTheFocusedWindow) {
    ASSERT_EQ(DesktopFacilities::paste(), PasteFacility::remoteDesktopPortal);
    WaylandWindow window("org.example.Editor", "Editor", "copied by the editor");
    ASSERT_TRUE(turnUntil(nullptr, [&] { return window.focused() && window.said("copied"); }));
    ASSERT_NO_FATAL_FAILURE(ensurePasteSession());
    // The dialog had the focus for a while.
    ASSERT_TRUE(turnUntil(nullptr, [&] { return window.focused(); }));

    const auto keystroke = PasteKeystroke::create();
    ASSERT_NE(keystroke, nullptr);
    EXPECT_TRUE(keystroke->post());
    EXPECT_TRUE(turnUntil(nullptr, [&] { return window.said("text copied by the editor"); }))
        << ::testing::PrintToString(window.lines());
}

// Portal 1.16 offers RemoteDesktop version 1, which has no persist mode: GNOME hands out no
// restore token, so every new session asks again. A session that ended fails the paste in hand,
// and the next one comes after the user has accepted the dialog once more.
TEST_F(GnomeRemoteDesktop, EachNewSessionAsksTheUserAgainForThePortalKeepsNoConsent) {
    ASSERT_EQ(DesktopPortal::open()->version("org.freedesktop.portal.RemoteDesktop"), 1u);
    ASSERT_NO_FATAL_FAILURE(ensurePasteSession());
    EXPECT_FALSE(fs::exists(RemoteDesktopPaste::tokenFile()));

    const auto keystroke = PasteKeystroke::create();
    ASSERT_NE(keystroke, nullptr);
    ASSERT_NO_FATAL_FAILURE(closePortalSessions());
    EXPECT_FALSE(keystroke->post());
    EXPECT_FALSE(RemoteDesktopPaste::ready());

    ASSERT_NO_FATAL_FAILURE(startPasteSession());
    EXPECT_FALSE(fs::exists(RemoteDesktopPaste::tokenFile()));
    WaylandWindow window("org.example.Notes", "Notes", "copied by notes");
    ASSERT_TRUE(turnUntil(nullptr, [&] { return window.focused() && window.said("copied"); }));
    EXPECT_TRUE(PasteKeystroke::create()->post());
    EXPECT_TRUE(turnUntil(nullptr, [&] { return window.said("text copied by notes"); }))
        << ::testing::PrintToString(window.lines());
}

// A dialog the user cancels leaves no paste: nothing can be posted, and a paste asked for then
// brings no dialog back in the middle of a delivery. Only a new request (the user's, from the
// page) asks again.
TEST_F(GnomeRemoteDesktop, ACancelledDialogIsAskedAgainOnlyAtTheUsersRequest) {
    if (RemoteDesktopPaste::ready()) {
        ASSERT_NO_FATAL_FAILURE(closePortalSessions());
        const auto ended = PasteKeystroke::create();
        ASSERT_NE(ended, nullptr);
        EXPECT_FALSE(ended->post());
    }
    ASSERT_FALSE(RemoteDesktopPaste::ready());
    PasteKeystroke::prepare();
    ASSERT_TRUE(acceptDialog(true)) << "no remote desktop dialog";
    EXPECT_FALSE(turnUntil(nullptr, [] { return RemoteDesktopPaste::ready(); }, 3));
    EXPECT_FALSE(PasteKeystroke::canBePosted());
    EXPECT_EQ(PasteKeystroke::create(), nullptr);
    EXPECT_FALSE(acceptDialog(false, 3)) << "a dialog came without the user's request";

    ASSERT_NO_FATAL_FAILURE(startPasteSession());
    EXPECT_TRUE(PasteKeystroke::canBePosted());
}

// GNOME offers no data-control, so our clipboard stays an X11 selection, taken through XWayland
// with no window of ours, let alone the focus. mutter makes it the Wayland clipboard, but only
// after asking us for its types, and then its clipboard manager reads the text: a paste sent
// before then brings what the clipboard held before. Once mutter has read it, the paste brings it
// into the focused Wayland window.
TEST_F(GnomeRemoteDesktop, OurClipboardTakenThroughXWaylandWithoutFocusIsWhatThePasteBrings) {
    EXPECT_EQ(DesktopSession::current().clipboard, DesktopFacility::x11);
    WaylandWindow window("org.example.Mail", "Mail");
    ASSERT_TRUE(turnUntil(nullptr, [&] { return window.focused(); }));
    ASSERT_NO_FATAL_FAILURE(ensurePasteSession());
    ASSERT_TRUE(turnUntil(nullptr, [&] { return window.focused(); }));

    const auto clipboard = PasteboardWriter::open("CLIPBOARD");
    clipboard->attach(nullptr);
    bool handedOn = false;
    clipboard->setOnTextServed([&] { handedOn = true; }, {0, desktop->compositorProcess()});
    ASSERT_TRUE(clipboard->writeText("written by us"));
    ASSERT_TRUE(turnUntil(nullptr, [&] { return handedOn; }));
    EXPECT_TRUE(PasteKeystroke::create()->post());
    EXPECT_TRUE(turnUntil(nullptr, [&] { return window.said("text written by us"); }))
        << ::testing::PrintToString(window.lines());
}

// GNOME names no active window to X11 while a Wayland window has the focus. The X11 window
// seen before is then not where the user is: the destination is unknown, not that older window.
TEST_F(GnomeRemoteDesktop, AWaylandWindowsFocusLeavesNoDestinationNotTheLastX11Window) {
    // The controller asks for the paste session when it starts; its dialog takes the focus.
    ASSERT_NO_FATAL_FAILURE(ensurePasteSession());
    ASSERT_TRUE(DesktopSession::current().wayland);
    Workspace workspace;
    ASSERT_TRUE(workspace.isOpen());

    // An X11 application's window through XWayland; it names no process, so it is not ours.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window x11Window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("org.example.Terminal"), const_cast<char*>("Terminal")};
    XSetClassHint(display, x11Window, &hint);
    XMapWindow(display, x11Window);
    XFlush(display);
    const auto x11Front = [&] {
        const auto front = workspace.frontmostApplication();
        return front && front->window() == x11Window;
    };
    EXPECT_TRUE(turnUntil(nullptr, x11Front, 20));
    EXPECT_FALSE(workspace.focusUnseen());

    const auto clipboard = PasteboardWriter::open("CLIPBOARD");
    NativeAutoPasteController controller(*clipboard, "CLIPBOARD", workspace);
    const auto remembered = controller.latestExternalApplication();
    ASSERT_TRUE(remembered && remembered->window() == x11Window);

    WaylandWindow window("org.example.Editor", "Editor");
    ASSERT_TRUE(turnUntil(nullptr, [&] { return window.focused() && !workspace.frontmostApplication(); }));
    EXPECT_TRUE(workspace.focusUnseen());
    EXPECT_FALSE(controller.currentExternalApp(std::nullopt));
    EXPECT_FALSE(controller.currentExternalApp(remembered)); // the one the dictation began with

    XDestroyWindow(display, x11Window);
    XCloseDisplay(display);
}

// GNOME without XWayland offers neither an X display nor data-control: the application starts all
// the same, with no clipboard, and says so in its log.
TEST_F(GnomeRemoteDesktop, WithoutAnXDisplayTheApplicationStartsWithNoClipboard) {
    test::TemporaryFolder user;
    fs::create_directories(user.path() / "run");
    fs::permissions(user.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    ChildProcess::Options options;
    options.executable = std::string(VELL_APP_DIR) + "/bin/VellNative";
    options.environment = std::vector<std::string>{
        "WAYLAND_DISPLAY=" + (fs::path(::getenv("XDG_RUNTIME_DIR")) / ::getenv("WAYLAND_DISPLAY")).string(),
        "HOME=" + user.path().string(),
        "XDG_RUNTIME_DIR=" + (user.path() / "run").string(),
        "XDG_DATA_HOME=" + (user.path() / "data").string(),
        "XDG_CONFIG_HOME=" + (user.path() / "config").string(),
        "XDG_STATE_HOME=" + (user.path() / "state").string(),
        "XDG_CACHE_HOME=" + (user.path() / "cache").string(),
        // Neither the desktop's bus (its portal would ask the user) nor the accessibility bridge.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (user.path() / "no-bus").string(),
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
    };
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PULSE_SERVER"})
        if (const char* value = std::getenv(name))
            options.environment->push_back(std::string(name) + "=" + value);
    ChildProcess application(std::move(options));

    const fs::path log = user.path() / "state" / "Quendle" / "vell.log";
    const double deadline = uptimeNow() + 120;
    while (application.isRunning() && uptimeNow() < deadline &&
           test::readFile(log).find("\"interface_ready\"") == std::string::npos)
        ::usleep(100'000);
    const std::string logged = test::readFile(log);
    EXPECT_NE(logged.find("\"clipboard_unavailable\""), std::string::npos) << logged;
    ASSERT_TRUE(application.isRunning()) << logged;
    ::kill(application.pid(), SIGTERM);
    const auto ended = application.waitForExit(uptimeNow() + 60);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, ChildProcess::Termination::Reason::exit);
    EXPECT_EQ(ended->status, 0);
}

} // namespace
} // namespace vell
