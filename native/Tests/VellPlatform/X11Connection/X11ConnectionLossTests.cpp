// Before Xlib, whose None and Bool macros break GoogleTest's headers.
#include <gtest/gtest.h>

#include "Base/Clock.hpp"
#include "Clipboard/X11SelectionRequests.hpp"
#include "Workspace/Workspace.hpp"
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell {
namespace {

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

} // namespace
} // namespace vell
