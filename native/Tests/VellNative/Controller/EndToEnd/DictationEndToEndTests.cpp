// A whole dictation through the real application executable, on the harness of
// EndToEndDesktop.hpp: the text lands in a GTK window of this test, which owns the clipboard
// beforehand.

#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

namespace vell::test::endToEnd {
namespace {

// Alt+Space, a spoken phrase, Alt+Space: the scripted sentence, cleaned like any dictation, is
// pasted into the focused window, one record is saved, the support log tells the whole way, the
// clipboard is the user's again, and SIGTERM then ends the application and its workers.
TEST_F(Dictation, ASpokenPhraseIsPastedRecordedAndTheClipboardIsGivenBack) {
    setUpDictation();
    ASSERT_FALSE(HasFatalFailure());

    const double pressedAt = uptimeNow();
    ASSERT_TRUE(startRecording()) << logText();
    const double fed = sayPhrase();
    ASSERT_TRUE(pressShortcut()) << logText();
    const double stoppedAt = uptimeNow();
    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > 0 || !application_->isRunning(); }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");

    // The text: the scripted sentence through the same pipeline and settings.
    const std::string expected = expectedText();
    ASSERT_FALSE(settings_.formatOutput);
    ASSERT_NE(expected, kScriptedSentence) << "the filler words were expected to go";
    EXPECT_TRUE(pumpUntil([&] { return windowText() == expected; }, 30)) << windowText();

    // The support log, in order.
    std::vector<std::string> events;
    json completed;
    for (const json& record : logRecords()) {
        events.push_back(record.value("event", ""));
        if (events.back() == "dictation_completed") completed = record;
    }
    const auto at = [&](const std::string& event, std::size_t from = 0) {
        return std::find(events.begin() + std::ptrdiff_t(from), events.end(), event) - events.begin();
    };
    const std::size_t first = at("shortcut_received");
    const std::size_t second = at("shortcut_received", first + 1);
    EXPECT_LT(first, at("audio_start_completed"));
    EXPECT_LT(at("audio_start_completed"), second);
    EXPECT_LT(second, at("dictation_completed"));
    EXPECT_LT(at("dictation_completed"), events.size()) << logText();
    EXPECT_EQ(completed["fields"].value("delivery", ""), "pasted") << completed.dump();

    // One record.
    const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
    ASSERT_TRUE(history.is_array()) << test::readFile(dataFolder() / "history.json");
    ASSERT_EQ(history.size(), 1u) << history.dump();
    const json& record = history[0];
    EXPECT_EQ(record["qualityID"], kParakeet);
    EXPECT_EQ(record["wasAutoPasted"], true);
    EXPECT_EQ(record.value("application", ""), kWindowClass);
    EXPECT_EQ(record.value("deviceName", ""), kSourceDescription);
    EXPECT_EQ(record["text"], VellTranscriptPipeline::normalizedText(expected));
    const std::int64_t duration = record["durationMilliseconds"];
    EXPECT_GE(duration, std::int64_t(fed * 1000) - 250) << "fed " << fed << " s";
    EXPECT_LE(duration, std::int64_t((stoppedAt - pressedAt) * 1000) + 1000) << "fed " << fed << " s";

    // The clipboard holds what it held before.
    EXPECT_EQ(clipboardBecomes(kEarlierClipboard, 30), kEarlierClipboard);

    // SIGTERM ends the application and every worker it started.
    std::set<pid_t> helpers = test::childrenOf(application_->pid());
    std::istringstream starts(test::readFile(folder_ / "worker-starts"));
    for (pid_t pid; starts >> pid;)
        helpers.insert(pid);
    const double terminatedAt = uptimeNow();
    ::kill(application_->pid(), SIGTERM);
    const auto ended = application_->waitForExit(uptimeNow() + 30);
    ASSERT_TRUE(ended.has_value()) << "the application did not end";
    EXPECT_EQ(ended->reason, ChildProcess::Termination::Reason::exit);
    EXPECT_EQ(ended->status, 0);
    RecordProperty("terminationSeconds", std::to_string(uptimeNow() - terminatedAt));
    const double deadline = uptimeNow() + 15;
    for (const pid_t helper : helpers) {
        while (!test::processGone(helper) && uptimeNow() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(test::processGone(helper)) << "process " << helper << " outlived the application";
    }
}

} // namespace
} // namespace vell::test::endToEnd
