// Delivery on a headless sway: the transcript pasted into a GTK 3 window through the virtual
// keyboard, the destination found through foreign toplevels, and the user's clipboard (held by
// wl-copy) read by the real clipboard worker over data-control and given back after.
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Base/CancellationError.hpp"
#include "Delivery/NativeAutoPasteController.hpp"
#include "DesktopSession/DesktopSession.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace vell {
namespace {

using test::outputOf;
using test::turnUntil;
using test::WaylandWindow;
using Outcome = NativeAutoPasteController::Outcome;

const std::string kWorker = std::string(VELL_APP_DIR) + "/bin/VellNativeClipboardWorker";

class WaylandDelivery : public ::testing::Test {
  protected:
    void SetUp() override {
        test::userKeyboard();
        ASSERT_EQ(DesktopSession::current(),
                  (DesktopSession{DesktopFacility::wlroots, DesktopFacility::wlroots,
                                  DesktopFacility::wlroots, true}));
    }
    void TearDown() override {
        controller.reset();
        if (pasteboard) pasteboard->attach(nullptr);
    }

    // The application, after the windows it should see at its start.
    void startController(AutoPasteTiming timing = {}) {
        pasteboard = PasteboardWriter::open("CLIPBOARD");
        pasteboard->attach(context);
        workspace = std::make_unique<Workspace>(context);
        // Wide limits: a sanitized worker on a loaded machine can miss the real ones.
        controller = std::make_unique<NativeAutoPasteController>(
            *pasteboard, "CLIPBOARD", *workspace, SystemTimerService::uptime(), timing,
            NativeClipboardSnapshotClient(kWorker, {.operation = 12, .read = 11.75}));
    }

    std::unique_ptr<WaylandWindow> window(const std::string& appId) {
        auto started = std::make_unique<WaylandWindow>(appId, appId);
        EXPECT_TRUE(turnUntil(context, [&] { return started->focused(); })) << appId << " got no focus";
        return started;
    }

    // The user's clipboard, held by another program until the test ends.
    void userCopies(const std::string& type, const std::string& text) {
        ChildProcess::Options options;
        options.executable = "/usr/bin/wl-copy";
        options.arguments = {"--foreground", "--type", type, text};
        userClipboard = std::make_unique<ChildProcess>(std::move(options));
        ASSERT_TRUE(turnUntil(context, [&] { return paste(type) == text; }));
    }

    std::optional<std::string> paste(const std::string& type) {
        return outputOf(context, "/usr/bin/wl-paste", {"--no-newline", "--type", type});
    }

    struct Delivery {
        std::optional<Outcome> outcome;
        int commits = 0;
    };
    Delivery deliver(const std::string& text, bool keepClipboardCopy) {
        Delivery result;
        Task<Outcome> task = controller->deliver(
            text, std::nullopt, true, keepClipboardCopy, [] { return true; }, [&] { ++result.commits; });
        spawn(executor, task);
        EXPECT_TRUE(turnUntil(
            context, [&] { return task.isDone(); }, 30))
            << "the delivery did not finish";
        if (task.isDone()) result.outcome = task.result();
        return result;
    }

    struct OwnContext {
        GMainContext* context = g_main_context_new();
        OwnContext() = default;
        OwnContext(const OwnContext&) = delete;
        OwnContext& operator=(const OwnContext&) = delete;
        ~OwnContext() { g_main_context_unref(context); }
    } own;
    GMainContext* context = own.context;
    MainExecutor executor{context};
    std::unique_ptr<PasteboardWriter> pasteboard;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<NativeAutoPasteController> controller;
    std::unique_ptr<ChildProcess> userClipboard;
};

TEST_F(WaylandDelivery, TranscriptIsPastedIntoTheFocusedWindowAndTheUsersClipboardComesBack) {
    userCopies("text/html", "<i>the user's words</i>");
    const auto editor = window("org.example.Editor");
    startController();
    ASSERT_TRUE(controller->latestExternalApplication());
    EXPECT_EQ(controller->latestExternalApplication()->bundleIdentifier(), "org.example.Editor");

    const Delivery delivered = deliver("dictated words ", false);
    EXPECT_EQ(delivered.outcome, Outcome::pasteCommandSent);
    EXPECT_EQ(delivered.commits, 1);
    EXPECT_TRUE(turnUntil(context, [&] { return editor->said("text dictated words "); }));
    // Restored with its own type, once the paste was served.
    EXPECT_EQ(paste("text/html"), "<i>the user's words</i>");

    // Kept on the clipboard when the user asks for it, and pasted all the same.
    const Delivery kept = deliver("kept ", true);
    EXPECT_EQ(kept.outcome, Outcome::pasteCommandSent);
    EXPECT_TRUE(turnUntil(context, [&] { return editor->said("text dictated words kept "); }));
    EXPECT_EQ(paste("text/plain"), "kept ");
}

TEST_F(WaylandDelivery, AnotherProgramsCopyAfterThePasteIsNotOverwrittenByTheRestore) {
    userCopies("text/plain", "before");
    const auto editor = window("org.example.Mail");
    // The restore waits two seconds after the paste was served: the copy comes in between.
    startController(AutoPasteTiming{.restoreDelay = 2.0, .restoreBound = 3.0});
    Task<Outcome> task = controller->deliver(
        "dictated ", std::nullopt, true, false, [] { return true; }, [] {});
    spawn(executor, task);
    ASSERT_TRUE(turnUntil(context, [&] { return editor->said("text dictated "); }));
    ChildProcess::Options options;
    options.executable = "/usr/bin/wl-copy";
    options.arguments = {"--foreground", "copied meanwhile"};
    ChildProcess laterCopy(std::move(options));
    ASSERT_TRUE(turnUntil(context, [&] { return paste("text/plain") == "copied meanwhile"; }));
    ASSERT_FALSE(task.isDone()) << "restored before the copy: the wait was too short to show anything";
    ASSERT_TRUE(turnUntil(
        context, [&] { return task.isDone(); }, 30));
    EXPECT_EQ(task.result(), Outcome::pasteCommandSent);
    EXPECT_EQ(paste("text/plain"), "copied meanwhile");
}

// A keeper that serves each copy again (so that it outlives its program) takes the clipboard with
// exactly our text: no copy of the user's. Before the keys the clipboard is taken back, so that the
// paste reads ours and is seen; after the paste the user's clipboard goes back over it.
TEST_F(WaylandDelivery, AKeepersCopyOfTheTranscriptIsNoCopyOfTheUsersAndTheClipboardComesBack) {
    const auto editor = window("org.example.Kept");
    for (const bool beforeKeys : {true, false}) {
        SCOPED_TRACE(beforeKeys ? "copied before the keys" : "copied after the paste");
        userCopies("text/plain", "before");
        const std::string text = beforeKeys ? "first " : "second ";
        // The wait that the copy comes in: before the keys, or between the paste and the restore.
        startController(beforeKeys ? AutoPasteTiming{.readyBound = 2.0}
                                   : AutoPasteTiming{.restoreDelay = 2.0, .restoreBound = 3.0});
        Task<Outcome> task = controller->deliver(
            text, std::nullopt, true, false, [] { return true; }, [] {});
        spawn(executor, task);
        if (beforeKeys) {
            ASSERT_TRUE(turnUntil(context, [&] { return paste("text/plain") == text; }));
        } else {
            ASSERT_TRUE(turnUntil(context, [&] { return editor->said("text first second "); }));
        }
        ChildProcess::Options options;
        options.executable = "/usr/bin/wl-copy";
        options.arguments = {"--foreground", text};
        ChildProcess keepersCopy(std::move(options));
        ASSERT_TRUE(turnUntil(context, [&] { return pasteboard->changeCount() >= 2; }));
        ASSERT_FALSE(task.isDone()) << "the copy came too late to show anything";
        ASSERT_TRUE(turnUntil(
            context, [&] { return task.isDone(); }, 30));
        EXPECT_EQ(task.result(), Outcome::pasteCommandSent);
        EXPECT_TRUE(turnUntil(context, [&] { return editor->said(beforeKeys ? "text first " : "text first second "); }));
        EXPECT_EQ(paste("text/plain"), "before");
        controller.reset();
    }
}

TEST_F(WaylandDelivery, OwnWindowInFrontIsPassedOverAndTheRememberedOneBroughtBack) {
    const auto editor = window("org.example.Notes");
    startController();
    // A window with this program's app id stands for the application's own main window.
    g_set_prgname("vell-auto-paste-wayland");
    const auto ownWindow = window("vell-auto-paste-wayland");
    test::turnUntil(
        context, [] { return false; }, 0.2);
    ASSERT_TRUE(controller->latestExternalApplication());
    EXPECT_EQ(controller->latestExternalApplication()->bundleIdentifier(), "org.example.Notes");

    const Delivery delivered = deliver("into the notes ", false);
    EXPECT_EQ(delivered.outcome, Outcome::pasteCommandSent);
    EXPECT_TRUE(turnUntil(context, [&] { return editor->said("text into the notes "); }));
    EXPECT_TRUE(ownWindow->linesStartingWith("text").empty());

    // On XWayland our window is named by its WM_CLASS class, capitalized.
    const auto ownXWaylandWindow = window("Vell-auto-paste-wayland");
    const Delivery again = deliver("and again ", false);
    EXPECT_EQ(again.outcome, Outcome::pasteCommandSent);
    // Whether the refocused entry selected what it held first is GTK's setting.
    EXPECT_TRUE(turnUntil(context, [&] {
        const auto lines = editor->linesStartingWith("text");
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.ends_with("and again "); });
    }));
    EXPECT_TRUE(ownXWaylandWindow->linesStartingWith("text").empty());
}

} // namespace
} // namespace vell
