// Before Xlib, whose None and Bool macros break GoogleTest's headers.
#include <gtest/gtest.h>

#include "Base/Clock.hpp"
#include "Clipboard/X11SelectionOwner.hpp"
#include "Clipboard/X11SelectionRequests.hpp"
#include "VellPlatform/X11Keyboard/X11Keyboard.hpp"
#include "X11Display/X11Connection.hpp"
#include "Workspace/Workspace.hpp"
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vell {
namespace {

// Stands for an X server that stops answering, or goes away, right after it accepted a connection
// and sent its setup: the moment a real server cannot be made to stop at on purpose. A relay in
// front of a real server under a display name of its own: it passes each client's requests on and,
// of the server's answers, only the connection setup; then it stays silent or closes the
// connection.
class ScriptedServerGoneAfterSetup {
  public:
    enum class After { silent, closed };

    ScriptedServerGoneAfterSetup(const std::string& server, After after) : after_(after) {
        target_ = socketPath(server);
        for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
            const int number = 3000 + (::getpid() * 13 + attempt * 97) % 20000;
            const std::string path = socketPath(":" + std::to_string(number));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = addressOf(path);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 8) == 0) {
                listener_ = fd;
                path_ = path;
                name_ = ":" + std::to_string(number);
            } else {
                ::close(fd);
            }
        }
        if (listener_ < 0) throw std::runtime_error("no free display number");
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServerGoneAfterSetup() {
        (void)::write(wake_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    ScriptedServerGoneAfterSetup(const ScriptedServerGoneAfterSetup&) = delete;
    ScriptedServerGoneAfterSetup& operator=(const ScriptedServerGoneAfterSetup&) = delete;

    const std::string& name() const { return name_; }

  private:
    struct Relay {
        int client;
        int server;
        std::string setup; // the server's answer so far, until its setup is whole
        bool setupSent = false;
    };

    static std::string socketPath(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }
    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    void run() {
        std::vector<Relay> relays;
        for (;;) {
            std::vector<pollfd> items{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Relay& relay : relays) {
                items.push_back({relay.client, POLLIN, 0});
                items.push_back({relay.server, POLLIN, 0});
            }
            if (::poll(items.data(), items.size(), -1) < 0) continue;
            if (items[0].revents != 0) break;
            if (items[1].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_un address = addressOf(target_);
                if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                    relays.push_back({client, server});
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
            for (std::size_t i = 0; i < relays.size() && 2 + 2 * i + 1 < items.size(); ++i) {
                Relay& relay = relays[i];
                char buffer[65536];
                if (items[2 + 2 * i].revents != 0) {
                    const ssize_t count = ::read(relay.client, buffer, sizeof buffer);
                    if (count > 0) (void)::write(relay.server, buffer, static_cast<std::size_t>(count));
                }
                if (items[3 + 2 * i].revents != 0) {
                    const ssize_t count = ::read(relay.server, buffer, sizeof buffer);
                    if (count <= 0 || relay.setupSent) continue; // past the setup: dropped
                    relay.setup.append(buffer, static_cast<std::size_t>(count));
                    if (relay.setup.size() < 8) continue;
                    // The setup's length, in 4-byte units after its first 8 bytes (little-endian, as
                    // this client asked).
                    const std::size_t length =
                        8 + 4 * (static_cast<unsigned char>(relay.setup[6]) |
                                 (static_cast<std::size_t>(static_cast<unsigned char>(relay.setup[7])) << 8));
                    if (relay.setup.size() < length) continue;
                    (void)::write(relay.client, relay.setup.data(), length);
                    relay.setupSent = true;
                    if (after_ == After::closed) ::shutdown(relay.client, SHUT_RDWR);
                }
            }
        }
        for (const Relay& relay : relays) {
            ::close(relay.client);
            ::close(relay.server);
        }
    }

    After after_;
    std::string target_;
    std::string path_;
    std::string name_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// A client with a named window, made the active one on the root as a window manager would.
void activateWindowNamed(const std::string& display, const char* name) {
    Display* client = XOpenDisplay(display.c_str());
    ASSERT_NE(client, nullptr);
    const Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 1, 1, 0, 0, 0);
    XClassHint hint{const_cast<char*>(name), const_cast<char*>(name)};
    XSetClassHint(client, window, &hint);
    XChangeProperty(client, DefaultRootWindow(client), XInternAtom(client, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(client, False);
    // The window must outlive this client's connection.
    XSetCloseDownMode(client, RetainPermanent);
    XCloseDisplay(client);
}

std::optional<std::string> frontmostName(Workspace& workspace) {
    const auto application = workspace.frontmostApplication();
    if (!application) return std::nullopt;
    return application->bundleIdentifier();
}

// A server under a display number far above those the other tests' servers take (they take the
// lowest free one), so that none takes it while it is down between the end and the new start.
std::unique_ptr<test::PrivateXServer> serverAboveTheOthers() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string name = ":" + std::to_string(1000 + (::getpid() * 7 + attempt * 131) % 20000);
        try {
            return std::make_unique<test::PrivateXServer>(std::vector<std::string>{name});
        } catch (const std::runtime_error&) {
            // Taken: another.
        }
    }
    throw std::runtime_error("no free display number");
}

TEST(X11ConnectionLoss, TheWorkspaceOutlivesItsServerAndWatchesTheOneStartedUnderTheSameName) {
    auto server = serverAboveTheOthers();
    const std::string name = server->name();
    ::setenv("DISPLAY", name.c_str(), 1);
    GMainContext* context = g_main_context_new();
    {
        Workspace workspace(context);
        ASSERT_TRUE(workspace.isOpen());
        std::optional<std::string> activated;
        workspace.setOnApplicationActivated(
            [&](const RunningApplication& application) { activated = application.bundleIdentifier(); });
        activateWindowNamed(name, "before");
        while (activated != "before")
            g_main_context_iteration(context, TRUE);

        // Idle, the server goes: the main loop goes on, and nothing is frontmost.
        server->end();
        server.reset();
        while (g_main_context_pending(context))
            g_main_context_iteration(context, FALSE);
        EXPECT_EQ(frontmostName(workspace), std::nullopt);
        EXPECT_TRUE(workspace.isOpen());

        // A new server under the same name: found, and its activations heard.
        server = std::make_unique<test::PrivateXServer>(std::vector<std::string>{name});
        ASSERT_EQ(server->name(), name);
        activateWindowNamed(name, "first");
        const double deadline = uptimeNow() + 60;
        while (frontmostName(workspace) != "first" && uptimeNow() < deadline)
            g_main_context_iteration(context, TRUE);
        ASSERT_EQ(frontmostName(workspace), "first");
        activated.reset();
        activateWindowNamed(name, "second");
        while (activated != "second")
            g_main_context_iteration(context, TRUE);
    }
    g_main_context_unref(context);
}

// A question the server does not answer within the bound (stopped) drops the connection, and the
// watch looks for the server again by itself: once it answers, an activation is heard with no one
// asking the workspace anything.
TEST(X11ConnectionLoss, AQuestionTheServerLeftUnansweredStartsTheLookForItAgain) {
    auto server = serverAboveTheOthers();
    const std::string name = server->name();
    ::setenv("DISPLAY", name.c_str(), 1);
    GMainContext* context = g_main_context_new();
    {
        Workspace workspace(context);
        ASSERT_TRUE(workspace.isOpen());
        std::optional<std::string> activated;
        workspace.setOnApplicationActivated(
            [&](const RunningApplication& application) { activated = application.bundleIdentifier(); });

        ::kill(server->pid(), SIGSTOP);
        EXPECT_EQ(frontmostName(workspace), std::nullopt);
        ::kill(server->pid(), SIGCONT);

        // A window made active again and again (one activation before the watch is back is not
        // heard), until the watch hears one.
        GSource* activating = g_timeout_source_new(200);
        g_source_set_callback(
            activating,
            [](gpointer display) -> gboolean {
                activateWindowNamed(*static_cast<const std::string*>(display), "after");
                return G_SOURCE_CONTINUE;
            },
            const_cast<std::string*>(&name), nullptr);
        g_source_attach(activating, context);
        const double deadline = uptimeNow() + 30;
        while (activated != "after" && uptimeNow() < deadline)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(activating);
        g_source_unref(activating);
        EXPECT_EQ(activated, "after") << "the watch never came back to its server";
    }
    g_main_context_unref(context);
}

// What the pasteboard asks while a paste's reads come: the X server ending or stopping then makes
// it answer no more, within its bound, and the process goes on.
TEST(X11ConnectionLoss, SelectionRequestsAnswerNoMoreOnceTheServerEndsOrStalls) {
    for (const int signal : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(signal == SIGKILL ? "ended" : "stopped");
        test::PrivateXServer server;
        ::setenv("DISPLAY", server.name().c_str(), 1);
        Display* client = XOpenDisplay(server.name().c_str());
        ASSERT_NE(client, nullptr);
        auto requests = X11SelectionRequests::open("CLIPBOARD", {"UTF8_STRING"});
        ASSERT_NE(requests, nullptr);
        const Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 1, 1, 0, 0, 0);
        XConvertSelection(client, XInternAtom(client, "CLIPBOARD", False), XInternAtom(client, "UTF8_STRING", False),
                          XInternAtom(client, "VELL_TEST_PROPERTY", False), window, CurrentTime);
        XSync(client, False);
        ASSERT_TRUE(requests->answering());
        ASSERT_EQ(requests->askers().size(), 1u);
        // The test's own client would hit the same loss: it goes first, as it is no part of this.
        XCloseDisplay(client);

        ::kill(server.pid(), signal);
        if (signal == SIGKILL) server.end();
        EXPECT_FALSE(requests->answering());
        EXPECT_TRUE(requests->askers().empty());
        EXPECT_FALSE(requests->forget());
        // Nor does a new watch wait on a server that does not answer.
        EXPECT_EQ(X11SelectionRequests::open("CLIPBOARD", {"UTF8_STRING"}), nullptr);
        requests.reset();
    }
}

// Xlib's opening of a display talks to the server after the connection's setup (the resource
// database, XKB): a server that stops answering or goes away then makes the opening fail within
// the bound, and the process goes on to open a server that answers.
TEST(X11ConnectionLoss, AServerThatStopsOrEndsRightAfterTheSetupOpensNothingAndTheProcessGoesOn) {
    test::PrivateXServer server;
    for (const auto after : {ScriptedServerGoneAfterSetup::After::silent, ScriptedServerGoneAfterSetup::After::closed}) {
        SCOPED_TRACE(after == ScriptedServerGoneAfterSetup::After::silent ? "silent" : "closed");
        ScriptedServerGoneAfterSetup gone(server.name(), after);
        EXPECT_EQ(X11Connection::open(gone.name().c_str()), nullptr);
        Display* display = X11Connection::open(server.name().c_str());
        ASSERT_NE(display, nullptr);
        EXPECT_FALSE(X11Connection::lostByNow(display));
        X11Connection::close(display);
    }
}

// A key grab and the clipboard's owner, asked while their server is stopped: each call ends within
// the bound of an X wait instead of waiting for the server, and the connection counts as lost.
// Once the server runs again, a new keyboard takes the grab there.
TEST(X11ConnectionLoss, AKeyGrabAndTheSelectionOwnerWaitNoLongerThanTheBoundOnAStoppedServer) {
    test::PrivateXServer server;
    ::setenv("DISPLAY", server.name().c_str(), 1);
    GMainContext* context = g_main_context_new();
    {
        // Opened and used once while the server answers, as at the first dictation.
        X11Keyboard keyboard(context);
        ASSERT_TRUE(keyboard.isOpen());
        const std::uint16_t keyX = 7;
        const auto first = keyboard.grab(keyX, KeyEventFlag::option, [](std::uint16_t, std::uint64_t) {});
        ASSERT_TRUE(first.has_value());
        keyboard.ungrab(*first);
        X11SelectionOwner owner("CLIPBOARD");
        ASSERT_TRUE(owner.writeText("before the stop"));

        ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
        struct Resume {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{server.pid()};
        EXPECT_EQ(keyboard.grab(keyX, KeyEventFlag::option, [](std::uint16_t, std::uint64_t) {}), std::nullopt);
        EXPECT_FALSE(keyboard.isOpen());
        EXPECT_FALSE(owner.writeText("during the stop"));
        owner.changeCount();
        owner.clear();
        // The main loop goes on over both lost connections.
        while (g_main_context_pending(context))
            g_main_context_iteration(context, FALSE);

        ::kill(server.pid(), SIGCONT);
        X11Keyboard again(context);
        ASSERT_TRUE(again.isOpen());
        EXPECT_TRUE(again.grab(keyX, KeyEventFlag::option, [](std::uint16_t, std::uint64_t) {}).has_value());
    }
    g_main_context_unref(context);
}

} // namespace
} // namespace vell
