// A worker of the real application killed in the middle of a dictation: the application says what
// happened, keeps running, keeps the audio it already had where it can, and the next dictation
// works. On the harness of EndToEndDesktop.hpp.

// The program's leak suppressions come with DictationEndToEndTests.cpp.
#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"

namespace vell::test::endToEnd {
namespace {

class WorkerLoss : public Dictation {
  protected:
    // One whole dictation that must end pasted into the test's window.
    void dictateAndExpectPaste() {
        clearWindow();
        const std::size_t completed = logged("dictation_completed");
        ASSERT_TRUE(startRecording()) << logText();
        sayPhrase();
        ASSERT_TRUE(pressShortcut()) << logText();
        ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > completed; }, 90))
            << logText() << applicationErrors();
        EXPECT_TRUE(pumpUntil([&] { return windowText() == expectedText(); }, 30)) << windowText();
    }

    // The audio worker that records (the device watcher is another one).
    std::optional<pid_t> captureWorker() const { return worker("VellNativeAudioWorker", {"--direct-core-audio"}); }
};

// The audio worker dies while the user speaks: the microphone is opened again on a new worker, the
// audio recorded before the loss is part of the final pass, and the dictation is pasted.
TEST_F(WorkerLoss, AKilledAudioWorkerIsReplacedAndTheRecordingKeepsItsAudio) {
    setUpDictation();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(startRecording()) << logText();
    const double before = sayPhrase();
    const std::optional<pid_t> killed = captureWorker();
    ASSERT_TRUE(killed);
    ::kill(*killed, SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") >= 2; }, 60))
        << "the microphone was not opened again\n"
        << logText();
    EXPECT_GE(logged("audio_route_recovery"), 1u) << logText();
    const std::optional<pid_t> replacement = captureWorker();
    ASSERT_TRUE(replacement);
    EXPECT_NE(*replacement, *killed);
    const double after = sayPhrase();

    const std::size_t decodesBefore = decodes().size();
    ASSERT_TRUE(pressShortcut()) << logText();
    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > 0; }, 90))
        << logText() << applicationErrors();
    EXPECT_TRUE(pumpUntil([&] { return windowText() == expectedText(); }, 30)) << windowText();
    const auto finals = decodes();
    ASSERT_GT(finals.size(), decodesBefore);
    // Both phrases reached the final pass, not only the one said after the loss.
    EXPECT_GE(finals.back().second, before + after - 0.5)
        << "before the loss " << before << " s, after it " << after << " s";
    EXPECT_EQ(historyCount(), 1u);

    dictateAndExpectPaste();
    EXPECT_EQ(historyCount(), 2u);
}

// The recognition worker dies during the final pass: the dictation fails with the reason the user
// is shown, the application goes on, and the next dictation runs on a new worker.
TEST_F(WorkerLoss, AKilledRecognitionWorkerFailsTheDictationAndTheNextOneWorks) {
    // Live decodes are short; the final pass over the whole recording is held long enough to kill.
    setUpDictation({{"parakeetDecodeDelaySeconds", 120.0}, {"parakeetDelayedDecodeSeconds", 2.5}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(startRecording()) << logText();
    sayPhrase();
    const std::size_t decodesBefore = decodes().size();
    ASSERT_TRUE(pressShortcut()) << logText();
    std::optional<pid_t> decoding;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto lines = decodes();
            for (std::size_t index = decodesBefore; index < lines.size(); ++index)
                if (lines[index].second >= 2.5) decoding = lines[index].first;
            return decoding.has_value();
        },
        90))
        << "the final pass never began\n"
        << logText();
    rescript({{"parakeetDecodeDelaySeconds", nullptr}});
    ::kill(*decoding, SIGKILL);

    ASSERT_TRUE(pumpUntil(
        [&] { return applicationErrors().find("dictation failed") != std::string::npos; }, 60))
        << logText() << applicationErrors();
    EXPECT_NE(applicationErrors().find("Local speech processing stopped responding. Quendle reset it; try recording "
                                       "again."),
              std::string::npos)
        << applicationErrors();
    EXPECT_EQ(logged("dictation_completed"), 0u);
    EXPECT_EQ(windowText(), "");
    EXPECT_TRUE(application_->isRunning());

    dictateAndExpectPaste();
    EXPECT_EQ(historyCount(), 1u);
}

// The clipboard worker dies while it saves the user's clipboard: the text is still pasted, the
// support log says the clipboard could not be kept, and the next dictation gives it back again.
TEST_F(WorkerLoss, AKilledClipboardWorkerStillPastesAndTheNextDictationKeepsTheClipboard) {
    setUpDictation();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(startRecording()) << logText();
    sayPhrase();
    ASSERT_TRUE(pressShortcut()) << logText();
    // Without turning this process's main loop the worker's request for the test's clipboard goes
    // unanswered, so the worker is still there to be killed.
    std::optional<pid_t> snapshotting;
    for (const double deadline = uptimeNow() + 90; !snapshotting && uptimeNow() < deadline;) {
        snapshotting = worker("VellNativeClipboardWorker");
        if (!snapshotting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(snapshotting) << logText();
    ::kill(*snapshotting, SIGKILL);

    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > 0; }, 90))
        << logText() << applicationErrors();
    EXPECT_TRUE(pumpUntil([&] { return windowText() == expectedText(); }, 30)) << windowText();
    EXPECT_EQ(logged("clipboard_snapshot_failed"), 1u) << logText();
    for (const json& record : logRecords()) {
        if (record.value("event", "") == "clipboard_snapshot_failed") {
            EXPECT_EQ(record["fields"], (json{{"result", "not_restored"}})) << record.dump();
        }
    }
    EXPECT_EQ(historyCount(), 1u);

    gtk_clipboard_set_text(clipboard_, kEarlierClipboard, -1);
    pumpUntil([] { return false; }, 0.3);
    dictateAndExpectPaste();
    EXPECT_EQ(clipboardBecomes(kEarlierClipboard, 30), kEarlierClipboard);
    EXPECT_EQ(logged("clipboard_snapshot_failed"), 1u);
    EXPECT_EQ(historyCount(), 2u);
}

} // namespace
} // namespace vell::test::endToEnd
