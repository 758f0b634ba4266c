// The real application executable killed with SIGKILL, as a crash ends it, at moments when each
// kind of worker runs, idle or in the middle of a command: none of the processes it started may
// be left a second after it died. On the harness of EndToEndDesktop.hpp.

// The program's leak suppressions come with DictationEndToEndTests.cpp.
#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"

namespace vell::test::endToEnd {
namespace {

class ApplicationKilled : public Dictation {
  protected:
    // Every process below the application now, children of children included.
    std::set<pid_t> descendants() const {
        std::set<pid_t> found;
        std::vector<pid_t> pending{application_->pid()};
        while (!pending.empty()) {
            const pid_t parent = pending.back();
            pending.pop_back();
            for (const pid_t child : test::childrenOf(parent))
                if (found.insert(child).second) pending.push_back(child);
        }
        return found;
    }

    static std::string commandLine(pid_t pid) {
        std::string text = test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(text.begin(), text.end(), '\0', ' ');
        return text;
    }

    // SIGKILL to the application; then, within a second of its end, every process it had started
    // must be gone (or a zombie its new parent has yet to reap).
    void killApplicationAndExpectNothingLeft() {
        const std::set<pid_t> started = descendants();
        ::kill(application_->pid(), SIGKILL);
        const auto ended = application_->waitForExit(uptimeNow() + 30);
        ASSERT_TRUE(ended.has_value()) << "the application did not end";
        EXPECT_EQ(*ended,
                  (ChildProcess::Termination{ChildProcess::Termination::Reason::uncaughtSignal, SIGKILL}));
        const double deadline = uptimeNow() + 1.0;
        const auto allGone = [&] {
            return std::all_of(started.begin(), started.end(),
                               [](pid_t pid) { return test::processGone(pid); });
        };
        while (!allGone() && uptimeNow() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const pid_t pid : started) {
            const std::string command = commandLine(pid);
            EXPECT_TRUE(test::processGone(pid))
                << "process " << pid << " outlived the application: " << command;
        }
    }

    std::optional<pid_t> captureWorker() const {
        return worker("VellNativeAudioWorker", {"--direct-core-audio"});
    }
    std::optional<pid_t> deviceWatcher() const {
        return worker("VellNativeAudioWorker", {"--watch-devices"});
    }
    std::optional<pid_t> recognitionWorker() const { return worker("VellNativeRecognitionWorker"); }
};

// While the user speaks: the capture worker, the device watcher and the recognition worker run.
TEST_F(ApplicationKilled, WhileRecordingNoWorkerOutlivesIt) {
    setUpDictation();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(startRecording()) << logText();
    sayPhrase();
    ASSERT_TRUE(captureWorker()) << logText();
    ASSERT_TRUE(deviceWatcher()) << logText();
    ASSERT_TRUE(recognitionWorker()) << logText();
    killApplicationAndExpectNothingLeft();
}

// During the final pass: the recognition worker is in the middle of its command.
TEST_F(ApplicationKilled, DuringTheFinalPassTheBusyRecognitionWorkerEndsWithIt) {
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
    ASSERT_EQ(recognitionWorker(), decoding);
    ASSERT_TRUE(deviceWatcher()) << logText();
    killApplicationAndExpectNothingLeft();
}

// While the clipboard worker saves the user's clipboard: this process holds the clipboard and does
// not turn its main loop, so the worker waits in the middle of its command; the recognition worker
// is parked after the final pass.
TEST_F(ApplicationKilled, DuringTheClipboardSnapshotTheWaitingClipboardWorkerEndsWithIt) {
    setUpDictation();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(startRecording()) << logText();
    sayPhrase();
    ASSERT_TRUE(pressShortcut()) << logText();
    std::optional<pid_t> snapshotting;
    for (const double deadline = uptimeNow() + 90; !snapshotting && uptimeNow() < deadline;) {
        snapshotting = worker("VellNativeClipboardWorker");
        if (!snapshotting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(snapshotting) << logText();
    ASSERT_TRUE(recognitionWorker()) << logText();
    ASSERT_TRUE(deviceWatcher()) << logText();
    killApplicationAndExpectNothingLeft();
}

} // namespace
} // namespace vell::test::endToEnd
