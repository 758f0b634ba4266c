// The paste keystroke on GNOME's own stack: a headless mutter 43 (with XWayland), xdg-desktop-portal
// 1.16 and xdg-desktop-portal-gnome 43 on a private session bus, the consent dialog answered
// through AT-SPI as a user would, GTK 3 windows on the Wayland side as the applications.
// GDK's Wayland display, closed while the compositor is still up, may leave one of its proxies.
#define VELL_MORE_LEAK_SUPPRESSIONS "leak:libwayland-client\n"
#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellNative/NativeTestSupport.hpp"
#include "VellPlatform/GnomeRemoteDesktop/GnomeDesktop.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Delivery/NativeAutoPasteController.hpp"
#include "DesktopSession/DesktopSession.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/Portal/DesktopPortal.hpp"
#include "VellPlatform/Portal/RemoteDesktopPaste.hpp"
#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"
#include "Workspace/Workspace.hpp"
#include "Clipboard/PasteboardWriter.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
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
using test::GnomeDesktop;
using test::turnUntil;
using test::WaylandWindow;

class GnomeRemoteDesktop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { desktop = new GnomeDesktop(); }
    static void TearDownTestSuite() {
        // GTK on the Wayland display ends the process when the compositor goes first.
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
        delete desktop;
        desktop = nullptr;
    }
    static inline GnomeDesktop* desktop = nullptr;

    // Answers the dialog as the user (Share, or Cancel); false when none came within the time.
    static bool acceptDialog(bool cancel = false, int seconds = 30) {
        return test::answerRemoteDesktopDialog(cancel, seconds);
    }

    // Asks for the paste session (as the user's request does), answers the dialog the desktop
    // shows for it, and waits until the session has its keyboard.
    static void startPasteSession() {
        ASSERT_EQ(PasteKeystroke::create(), nullptr);
        EXPECT_FALSE(PasteKeystroke::canBePosted());
        PasteKeystroke::prepare();
        ASSERT_TRUE(acceptDialog()) << "no remote desktop dialog";
        ASSERT_TRUE(turnUntil(
            nullptr, [] { return RemoteDesktopPaste::ready(); }, 20));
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
            GVariant* closed = g_dbus_connection_call_sync(
                connection, DesktopPortal::busName, path.c_str(), "org.freedesktop.portal.Session", "Close",
                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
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
    EXPECT_FALSE(turnUntil(
        nullptr, [] { return RemoteDesktopPaste::ready(); }, 3));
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

// Where X11 names no active window, GTK tells whether the focus is on a window of ours: while none
// is active, the paste goes to the Wayland application that has the focus (our clipboard handed on
// by mutter anew at every write, the user's clipboard back after the paste); while one of ours
// is, nothing is pasted.
TEST_F(GnomeRemoteDesktop, TheFocusedWaylandApplicationGetsThePasteWhileNoWindowOfOursIsActive) {
    ASSERT_NO_FATAL_FAILURE(ensurePasteSession());
    // GTK in this process as a GNOME session starts the application: on the Wayland display.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_STREQ(G_OBJECT_TYPE_NAME(gdk_display_get_default()), "GdkWaylandDisplay");
    // It copies the user's words each time it gains the focus.
    WaylandWindow editor("org.example.Notes", "Notes", "the user's words");
    ASSERT_TRUE(turnUntil(nullptr, [&] { return editor.focused() && editor.said("copied"); }));

    Workspace workspace;
    const auto clipboard = PasteboardWriter::open("CLIPBOARD");
    clipboard->attach(nullptr);
    MainExecutor executor;
    // Wide limits: a sanitized worker, or mutter on a loaded machine, can miss the real ones.
    NativeAutoPasteController controller(
        *clipboard, "CLIPBOARD", workspace, SystemTimerService::uptime(), {.handoverBound = 10},
        NativeClipboardSnapshotClient(std::string(VELL_APP_DIR) + "/bin/VellNativeClipboardWorker",
                                      {.operation = 12, .read = 11.75}));
    using Outcome = NativeAutoPasteController::Outcome;
    const auto deliver = [&](const std::string& text, bool keepClipboardCopy) -> std::optional<Outcome> {
        int commits = 0;
        Task<Outcome> task = controller.deliver(
            text, std::nullopt, true, keepClipboardCopy, [] { return true; }, [&] { ++commits; });
        spawn(executor, task);
        EXPECT_TRUE(turnUntil(
            nullptr, [&] { return task.isDone(); }, 30))
            << "the delivery did not finish";
        EXPECT_EQ(commits, task.isDone() ? 1 : 0);
        return task.isDone() ? std::optional<Outcome>(task.result()) : std::nullopt;
    };
    EXPECT_TRUE(workspace.focusOnUnseenApplication());
    EXPECT_FALSE(controller.currentExternalApp(std::nullopt)) << "nothing names the application";
    // The user's words reach the X11 clipboard through XWayland a moment after the copy; on a busy
    // machine, a change seen only once the delivery has saved the clipboard would leave it nothing
    // to put back. So the delivery starts once X11 holds them and their change is counted.
    ASSERT_TRUE(turnUntil(nullptr, [&] {
        return test::outputOf(nullptr, "/usr/bin/xclip", {"-o", "-selection", "clipboard"}) == "the user's words";
    })) << "the user's words never reached the X11 clipboard";
    clipboard->changeCount();

    EXPECT_EQ(deliver("first words ", false), Outcome::pasteCommandSent);
    EXPECT_TRUE(turnUntil(nullptr, [&] { return editor.said("text first words "); }))
        << ::testing::PrintToString(editor.lines());
    // The user's own paste, a moment later (mutter hands the restored clipboard on as it did ours),
    // brings their words back.
    turnUntil(
        nullptr, [] { return false; }, 1.5);
    desktop->pressUserKeys({0xffe3, 0x0076}); // Control_L, v
    EXPECT_TRUE(turnUntil(nullptr, [&] { return editor.said("text first words the user's words"); }))
        << ::testing::PrintToString(editor.lines());
    // Our selection, taken again, is handed on again.
    EXPECT_EQ(deliver(" then more", true), Outcome::pasteCommandSent);
    EXPECT_TRUE(turnUntil(nullptr, [&] {
        return editor.said("text first words the user's words then more");
    })) << ::testing::PrintToString(editor.lines());

    // Our own window takes the focus: nothing is pasted, the words wait on the clipboard.
    GtkWidget* ours = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(ours);
    ASSERT_TRUE(
        turnUntil(nullptr, [&] { return gtk_window_is_active(GTK_WINDOW(ours)) && !editor.focused(); }));
    EXPECT_FALSE(workspace.focusOnUnseenApplication());
    const std::size_t linesBefore = editor.lines().size();
    EXPECT_EQ(deliver("not for us ", true), Outcome::noDestination);
    gtk_widget_destroy(ours);
    ASSERT_TRUE(turnUntil(nullptr, [&] { return editor.focused(); }));
    const auto lines = editor.lines();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end(),
                            [](const std::string& line) { return line.starts_with("text"); }),
              0)
        << ::testing::PrintToString(lines);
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
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PULSE_SERVER",
                             "VELL_TEST_RUN_ID", "WEBKIT_DISABLE_COMPOSITING_MODE"})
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
