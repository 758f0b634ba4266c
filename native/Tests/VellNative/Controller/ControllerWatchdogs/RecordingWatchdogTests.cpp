// The recording watchdogs: the real audio worker records pipe sources of the shared sound server
// that the test feeds at the pace of a microphone (and unloads or suspends), the recognition worker
// is ScriptedRecognitionWorker (no real speech model can run here), and the page's events are read
// on a test page.

#include "Base/Async/Async.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"

#include "VellNative/Controller/ControllerCapture/FedPipeSource.hpp"
#include "VellNative/Controller/ControllerTestSupport/DictationFixture.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <cstdlib>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;
using test::FedPipeSource;
using test::pumpFor;
using test::pumpUntil;
using test::runOnMain;
using test::step;

// Registered while the program's statics are initialised, so googletest runs its SetUp, which
// points XDG_DATA_HOME at a temporary folder, before the first fixture writes the placeholder
// model. googletest takes ownership of the object; the pointer exists only to hold the result of
// the call.
const auto* const dataHome = ::testing::AddGlobalTestEnvironment(new test::PrivateDataHome());

// The watchdogs' events.
const std::vector<std::string> kWatchdogEvents = {
    "recording-input-status",     "recording-error",     "recording-safety-stop", "recording-silence-timeout",
    "recording-caption-fallback", "recording-cancelled", "microphone-permission"};

// Samples of the recording whose magnitude lies in [low, high).
std::size_t samplesBetween(const PCM16Audio& audio, int low, int high) {
    // Samples are signed 16-bit, low byte first. The bytes 0x66 0x06 give 0x0666, or 1,638, and
    // 0x9A 0xF9 give -1,638, which counts with the same magnitude. Without the cast to int16 the
    // negative half of a wave would read as values above 32,767. An odd byte at the end is
    // ignored.
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < audio.samples.size(); i += 2) {
        const int value = std::abs(static_cast<std::int16_t>(audio.samples[i] | (audio.samples[i + 1] << 8)));
        if (value >= low && value < high) ++count;
    }
    return count;
}

// Makes a source the server's default for one test (the route choice falls back to it), then
// puts the old default back.
class DefaultSource {
  public:
    // The old default is read in the initialiser, before set() replaces it; the other way round
    // the destructor would put back the test's own source.
    explicit DefaultSource(const std::string& name) : previous_(test::pactl("get-default-source")) {
        // The name is later pasted into another pactl command, so the line end that pactl prints
        // must go. The cast matters because isspace is undefined for negative char values.
        while (!previous_.empty() && std::isspace(static_cast<unsigned char>(previous_.back())))
            previous_.pop_back();
        set(name);
    }
    // Tests declare this object after the sources they feed, so it is destroyed first and the old
    // default is back before those sources are unloaded. With no old default known, nothing is
    // restored.
    ~DefaultSource() {
        if (!previous_.empty()) set(previous_);
    }
    DefaultSource(const DefaultSource&) = delete;
    DefaultSource& operator=(const DefaultSource&) = delete;
    // Static so that a test can move the default again in mid-recording; the object already in
    // scope still restores the original one.
    static void set(const std::string& name) { test::pactl("set-default-source " + name); }

  private:
    std::string previous_;
};

// A test writes the worker's script, calls begin() and listen(), disturbs the sound source, the
// worker or the clock, then compares the page's events, the log records and the delivered audio.
// The script has to be written before begin(), because a worker plays what the file holds when it
// starts.
class RecordingWatchdogTest : public test::DictationFixture {
  protected:
    void SetUp() override {
        // A fatal failure here makes googletest skip the test body but still run TearDown, which
        // copes with a controller that was never made.
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "no sound server: run under scripts/test";
        DictationFixture::SetUp();
    }

    // A controller on `clock` (the system's unless given) with the page open and the text step
    // replaced by one that keeps what it got.
    void begin(json settings, const Clock* clock = nullptr) {
        // A steady tone never counts as speech to the silence detector: only the silence test lets
        // the silence watchdog stop a recording.
        if (!settings.contains("autoStopAfterSilence")) settings["autoStopAfterSilence"] = false;
        // Written before create(), which returns only once the controller has loaded its settings;
        // a later write could miss that load.
        writeSettings(settings);
        create(scriptedOptions(), SystemTimerService::uptime(), clock ? *clock : SystemClock::shared());
        // An ASSERT inside a helper returns from that helper only, so the failure has to be
        // checked here before the controller is used.
        if (HasFatalFailure()) return;
        controller->requestOnboarding = test::acceptedOnboarding;
        // Must be in place before a recording ends: the replacement step fills `delivered` and
        // ends the session, and idle() waits for that end.
        keepRecognizedText();
        openPage(kWatchdogEvents);
    }
    // Hides the base version, which is not virtual, to check as well that the input monitor runs.
    // Tests that end a recording expect the monitor to be gone again.
    void listen() {
        DictationFixture::listen();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(controller->inputMonitor);
    }
    // The idle stage alone is not enough: a transcription or a toggle may still be unwinding, and
    // the next toggle or an inspection of `delivered` would then come too early.
    bool idle() const {
        return controller->sessionCoordinator().stage() == Stage::idle && !controller->transcriptionTask &&
               !controller->toggling;
    }
    void stopAndWait() {
        // The same toggle starts and stops, so this may be called only while a dictation runs;
        // from idle it would start a new one.
        controller->toggleRecording();
        ASSERT_TRUE(pumpUntil([&] { return idle(); }, std::chrono::seconds(60)));
    }

    json eventsNamed(const std::string& name) { return page->named(name); }
    // Matches the whole payload against everything the page has recorded so far, so an event that
    // came before the call counts too. Gives false when `within` runs out.
    bool pageGot(const std::string& name, const json& payload, std::chrono::seconds within) {
        return pumpUntil(
            [&] {
                for (const json& each : eventsNamed(name))
                    if (each == payload) return true;
                return false;
            },
            within);
    }
    // The page was told of the switch to `name`, with what a stall lost or without.
    bool pageSwitchedTo(const std::string& name, std::chrono::seconds within) {
        return pumpUntil(
            [&] {
                // The type is checked first because get<std::string>() throws on a payload that is
                // not a string.
                for (const json& each : eventsNamed("recording-input-status"))
                    if (each.is_string() && switchesTo(each.get<std::string>(), name)) return true;
                return false;
            },
            within);
    }
    // Accepts exactly two forms. For SecondMic these are "Switched to SecondMic. Keep speaking."
    // and the same text followed by " About ... lost while the microphone stalled." Only the
    // amount is left open, since it depends on timing.
    static bool switchesTo(const std::string& text, const std::string& name) {
        const std::string said = "Switched to " + name + ". Keep speaking.";
        return text == said ||
               (text.starts_with(said + " About ") && text.ends_with(" lost while the microphone stalled."));
    }
    // One entry for each logged recovery, in log order, so the size is also the number of
    // recoveries so far. Each call reads the log again and checks the level and backend of every
    // record on the way.
    std::vector<std::string> recoveryReasons() {
        std::vector<std::string> reasons;
        for (const json& record : logRecords("audio_route_recovery")) {
            EXPECT_EQ(record["level"], "notice");
            EXPECT_EQ(record["fields"]["backend"], "direct_core_audio");
            reasons.push_back(record["fields"]["reason"]);
        }
        return reasons;
    }
    std::string logText() { return test::readFile(folder / "logs" / "vell.log"); }
};

// The process id keeps the names apart from those of other test programs using the same sound
// server; within a test the stems must differ.
std::string uniqueName(const std::string& stem) {
    return stem + "_" + std::to_string(::getpid());
}

// The preferred source disappears in mid-recording, and the default source has to take over
// without losing the first part. The two tones differ in loudness, so the delivered audio shows
// which microphone each stretch came from.
TEST_F(RecordingWatchdogTest, UnloadingTheSourceInUseSwitchesToTheOtherAndKeepsBothRecordings) {
    const std::string first = uniqueName("route_first"), second = uniqueName("route_second");
    // Optional so that the test can destroy the source, and thereby unload it, while the recording
    // still runs.
    std::optional<FedPipeSource> firstSource;
    firstSource.emplace(folder.path(), first, "FirstMic", 0.05f);
    FedPipeSource secondSource(folder.path(), second, "SecondMic", 0.4f);
    // What the route choice falls back to once the preferred source is gone.
    DefaultSource systemDefault(second);
    script({step("ready"), step("result", {{"text", "from both microphones"}})});
    begin({{"preferredInputDeviceUID", first}});
    listen();
    EXPECT_EQ(controller->recordingDeviceName, "FirstMic");
    pumpFor(std::chrono::milliseconds(1500));

    firstSource.reset();
    ASSERT_TRUE(pageSwitchedTo("SecondMic", std::chrono::seconds(30))) << logText();
    // Exactly three messages are expected: the opening one, the reconnecting one and the switch. A
    // repeated reconnect would add to them and fail here.
    const json statuses = eventsNamed("recording-input-status");
    ASSERT_EQ(statuses.size(), 3u) << statuses.dump();
    EXPECT_EQ(statuses[0], "Listening through FirstMic.");
    EXPECT_EQ(statuses[1], Controller::reconnectingMicrophoneText);
    EXPECT_TRUE(switchesTo(statuses[2], "SecondMic")) << statuses[2];
    const std::vector<std::string> reasons = recoveryReasons();
    ASSERT_EQ(reasons.size(), 1u);
    // Two signs of the loss race each other: audio stops arriving, and the device leaves the list.
    // Whichever is noticed first names the reason.
    EXPECT_TRUE(reasons[0] == "capture_stalled" || reasons[0] == "input_disconnected") << reasons[0];
    // The page may hear of the switch before the session is back in its listening stage, so the
    // state checks below wait for the stage.
    ASSERT_TRUE(pumpUntil([&] { return controller->sessionCoordinator().stage() == Stage::listening; }));
    EXPECT_EQ(controller->recordingDeviceUID, second);
    EXPECT_FALSE(controller->inputRecoveryInProgress);
    EXPECT_EQ(controller->actionHUD->presentation().state(), VellSignalState::listening);

    pumpFor(std::chrono::milliseconds(1500));
    stopAndWait();
    ASSERT_EQ(delivered.size(), 1u) << logText();
    EXPECT_EQ(delivered[0].result.text(), "from both microphones");
    ASSERT_TRUE(delivered[0].audio);
    // The quiet tone of the first microphone and the loud one of the second, both a second or more.
    EXPECT_GT(samplesBetween(*delivered[0].audio, 1'200, 2'400), 4'000u);
    // At a full scale of 32,767, amplitude 0.4 peaks near 13,107 and 0.05 near 1,638, so each tone
    // falls in its own band and cannot be counted for the other. 4,000 samples are a quarter of a
    // second at 16,000 a second.
    EXPECT_GT(samplesBetween(*delivered[0].audio, 10'000, 16'000), 4'000u);
    EXPECT_EQ(eventsNamed("recording-error"), json::array());
}

// Unlike an unloaded source, a suspended one stays in the device list and merely delivers nothing,
// so the stall is the only sign and the only reason accepted.
TEST_F(RecordingWatchdogTest, ASuspendedSourceIsStalledAndLeftOutFromTheSecondRecoveryOn) {
    const std::string first = uniqueName("stall_first"), second = uniqueName("stall_second");
    FedPipeSource firstSource(folder.path(), first, "StallingMic", 0.05f);
    FedPipeSource secondSource(folder.path(), second, "SpareMic", 0.4f);
    DefaultSource systemDefault(second);
    script({step("ready"), step("result", {{"text", "kept"}})});
    begin({{"preferredInputDeviceUID", first}});
    listen();
    // Copied now because the switch replaces recordingDeviceID with the spare's, and the check of
    // failedInputIDs needs the old one.
    const std::optional<std::uint32_t> stalling = controller->recordingDeviceID;
    ASSERT_TRUE(stalling);
    pumpFor(std::chrono::milliseconds(1000));

    test::pactl("suspend-source " + first + " 1");
    // The result is kept and asserted only after the source is resumed: a failing ASSERT returns
    // at once and would leave the source suspended.
    const bool switched = pageSwitchedTo("SpareMic", std::chrono::seconds(60));
    test::pactl("suspend-source " + first + " 0");
    ASSERT_TRUE(switched) << logText();
    const std::vector<std::string> reasons = recoveryReasons();
    ASSERT_GE(reasons.size(), 1u);
    for (const std::string& reason : reasons)
        EXPECT_EQ(reason, "capture_stalled");
    // Conditional because the first recovery may already land on the spare; only a second stall in
    // a row puts the source on the list of failed inputs.
    if (reasons.size() >= 2) {
        EXPECT_TRUE(controller->failedInputIDs.contains(*stalling))
            << "a second stall in a row leaves the stalled source out";
    }
    EXPECT_EQ(controller->recordingDeviceUID, second);
    ASSERT_TRUE(pumpUntil([&] { return controller->sessionCoordinator().stage() == Stage::listening; }));
    // Audio arrives again: the next check finds the route healthy and the count starts over.
    ASSERT_TRUE(pumpUntil([&] { return controller->recoveryAttempts == 0; }, std::chrono::seconds(10)));
    stopAndWait();
    EXPECT_EQ(delivered.size(), 1u);
}

// The capture worker held still (SIGSTOP) mid-recording: the capture stalls, a new worker records
// the same input, and the page and the support log say about how much audio was lost: the span
// from the last audio received to the first audio of the new worker. The recording delivered holds
// what came before and after, and with the lost span it covers the whole recording.
TEST_F(RecordingWatchdogTest, AWorkerHeldStillIsReplacedAndTheAudioLostMeanwhileIsSaid) {
    const std::string only = uniqueName("held_still");
    FedPipeSource source(folder.path(), only, "StillMic", 0.05f);
    DefaultSource systemDefault(only);
    script({step("ready"), step("result", {{"text", "around the stall"}})});
    begin({{"preferredInputDeviceUID", only}});
    // Taken before listen(), so the span measured from here includes the start's latency and can
    // serve as an upper bound for the audio.
    const double startedAt = uptimeNow();
    listen();
    pumpFor(std::chrono::milliseconds(1000));
    // recordingWorkerPID() leaves out the processes that list or watch devices, so the signal
    // stops the capture and not the device list.
    const std::optional<int> worker = test::recordingWorkerPID();
    ASSERT_TRUE(worker);
    // Opened while the worker surely runs. The handle stays tied to this process, so the later
    // check cannot be misled by a reused id.
    test::ProcessHandle held(*worker);
    const double stoppedAt = uptimeNow();
    ASSERT_EQ(::kill(*worker, SIGSTOP), 0);
    const bool switched = pumpUntil(
        [&] {
            const json statuses = eventsNamed("recording-input-status");
            return !statuses.empty() &&
                   statuses.back().get<std::string>().starts_with("Switched to StillMic.");
        },
        std::chrono::seconds(60));
    const double switchedAt = uptimeNow();
    // A stopped process cannot finish by itself, so a worker that still exists is woken. This
    // comes before the ASSERT, which would otherwise return and leave it stopped.
    if (!held.ended()) ::kill(*worker, SIGCONT);
    ASSERT_TRUE(switched) << logText();
    EXPECT_EQ(recoveryReasons(), std::vector<std::string>{"capture_stalled"});
    const std::vector<json> lost = logRecords("audio_lost");
    ASSERT_EQ(lost.size(), 1u) << logText();
    EXPECT_EQ(lost[0]["level"], "notice");
    EXPECT_EQ(lost[0]["fields"]["reason"], "capture_stalled");
    const double lostSeconds = std::stod(lost[0]["fields"]["duration_ms"].get<std::string>()) / 1000;
    // No audio for more than the stall time, and none after the new worker's came.
    EXPECT_GE(lostSeconds, Controller::captureStallSeconds);
    // The gap begins at the last audio received, slightly before the signal, and ends before the
    // test sees the switch; 0.6 s covers that head start. With the signal at 100.0 and the switch
    // seen at 108.0, at most 8.6 s may be reported.
    EXPECT_LE(lostSeconds, switchedAt - stoppedAt + 0.6);
    // The text is built again from the logged duration, so the log, the page and the controller's
    // own status must all agree on the same amount.
    const std::optional<std::string> said = Controller::lostAudioText(lostSeconds);
    ASSERT_TRUE(said);
    EXPECT_EQ(eventsNamed("recording-input-status").back(), "Switched to StillMic. Keep speaking. " + *said);
    EXPECT_EQ(controller->microphoneStatus, "Switched to StillMic. Keep speaking. " + *said);

    ASSERT_TRUE(pumpUntil([&] { return controller->sessionCoordinator().stage() == Stage::listening; }));
    pumpFor(std::chrono::milliseconds(1000));
    stopAndWait();
    const double stoppedRecordingAt = uptimeNow();
    ASSERT_EQ(delivered.size(), 1u) << logText();
    EXPECT_EQ(delivered[0].result.text(), "around the stall");
    ASSERT_TRUE(delivered[0].audio);
    // Two bytes make a sample and 16,000 samples a second: 48,000 bytes are 24,000 samples, or 1.5
    // s, the least accepted below.
    const double recorded = static_cast<double>(delivered[0].audio->samples.size() / 2) / 16'000;
    // What was recorded and what was lost together span the recording, give or take the start's and
    // the stop's latency.
    EXPECT_GE(recorded, 1.5);
    EXPECT_LE(recorded + lostSeconds, stoppedRecordingAt - startedAt + 0.6);
    // If 12 s passed between start and stop, recorded and lost time together must lie between 6.0
    // and 12.6 s. The lower bound catches a gap reported too short or a part of the recording
    // dropped; the upper one catches audio counted twice.
    EXPECT_GE(recorded + lostSeconds, stoppedRecordingAt - startedAt - 6.0);
    EXPECT_EQ(eventsNamed("recording-error"), json::array());
}

// The suspended source is also the default, so there is no other prepared input to move to and the
// recoveries keep failing until the controller gives up.
TEST_F(RecordingWatchdogTest, FourRecoveriesInARowEndTheRecordingKeepingWhatWasSaid) {
    const std::string only = uniqueName("only");
    FedPipeSource source(folder.path(), only, "OnlyMic", 0.05f);
    DefaultSource systemDefault(only);
    script({step("ready"), step("result", {{"text", "the words before it stopped"}})});
    begin({{"preferredInputDeviceUID", only}});
    listen();
    pumpFor(std::chrono::milliseconds(1500));

    test::pactl("suspend-source " + only + " 1");
    const bool ended =
        pageGot("recording-error", Controller::microphoneStoppedText, std::chrono::seconds(120));
    // Resumed before the ASSERT so that a failure does not leave the source suspended.
    test::pactl("suspend-source " + only + " 0");
    ASSERT_TRUE(ended) << logText();
    ASSERT_TRUE(pumpUntil([&] { return idle(); }, std::chrono::seconds(30)));
    // Exactly four: fewer would mean it gave up early, more that the count of attempts does not
    // end the recording.
    EXPECT_EQ(recoveryReasons(), std::vector<std::string>(4, "capture_stalled"));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].result.text(), "the words before it stopped");
    ASSERT_TRUE(delivered[0].audio);
    EXPECT_GT(samplesBetween(*delivered[0].audio, 1'200, 2'400), 4'000u);
    EXPECT_EQ(eventsNamed("recording-error"), json::array({Controller::microphoneStoppedText}));
    EXPECT_EQ(eventsNamed("recording-safety-stop"), json::array()) << "not a safety limit";
    EXPECT_FALSE(controller->inputMonitor);
    EXPECT_FALSE(controller->toggling);
}

TEST_F(RecordingWatchdogTest, ARecoveryWhoseKeptAudioPassesTheLimitStopsOnceWithTheLimitText) {
    const std::string first = uniqueName("limit_first"), second = uniqueName("limit_second");
    std::optional<FedPipeSource> firstSource;
    firstSource.emplace(folder.path(), first, "LimitMic", 0.05f);
    FedPipeSource secondSource(folder.path(), second, "OtherMic", 0.4f);
    script({step("ready"), step("result", {{"text", "what fit"}})});
    begin({{"preferredInputDeviceUID", first}});
    listen();
    // A second of audio is 16,000 samples, or 32,000 bytes, far more than the 1,000 bytes of room
    // left below. The capture being retired therefore cannot fit, whatever the exact timing.
    pumpFor(std::chrono::milliseconds(1000));
    // Thirty minutes were kept from earlier captures: the retired capture no longer fits.
    controller->recoveredCapture.assign(Controller::recoveredCaptureLimitBytes - 1'000, 0x10);

    firstSource.reset();
    // The limit is reported through the safety-stop event as well as the error event checked
    // below, whereas giving up after failed recoveries sends only the error.
    ASSERT_TRUE(pageGot("recording-safety-stop", Controller::recordingLimitText, std::chrono::seconds(30)))
        << logText();
    ASSERT_TRUE(pumpUntil([&] { return idle(); }, std::chrono::seconds(30)));
    EXPECT_EQ(eventsNamed("recording-error"), json::array({Controller::recordingLimitText}))
        << "shown once, by the watchdog";
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_TRUE(delivered[0].audio);
    // An unchanged size shows that nothing was appended: a cut to fit would have added up to 1,000
    // bytes.
    EXPECT_EQ(delivered[0].audio->samples.size(), Controller::recoveredCaptureLimitBytes - 1'000)
        << "the retired capture is dropped whole, not cut to what fits";
    const json statuses = eventsNamed("recording-input-status");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), json(Controller::reconnectingMicrophoneText)), 0)
        << "no reopening once the limit is reached";
}

TEST_F(RecordingWatchdogTest, SilenceStopsOnlyWhenAskedAtThirtySecondsKeepingOrDiscardingTheRecording) {
    // Without an `event` the recording must go on however long the silence lasts. `transcribed`
    // tells whether the silence stop delivers the recording or throws it away.
    struct Case {
        const char* name;
        bool autoStop;
        float amplitude;
        std::optional<std::string> event;
        bool transcribed;
    };
    const Case cases[] = {
        {"off", false, 0.05f, std::nullopt, false},
        {"on after speech", true, 0.05f, Controller::silenceStopText, true},
        {"on without speech", true, 0.0f, Controller::silenceDiscardText, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Outlives everything the row's controller left behind; kept reachable for the leak checker.
        static auto* const clocks = new std::vector<std::unique_ptr<ManualClock>>();
        // The vector holds pointers, so this reference stays valid when a later row makes the
        // vector grow.
        ManualClock& clock = *clocks->emplace_back(std::make_unique<ManualClock>());
        const std::string name = uniqueName(std::string("silence") + (c.autoStop ? "_on" : "_off") +
                                            (c.amplitude > 0 ? "_heard" : "_quiet"));
        FedPipeSource source(folder.path(), name, "QuietMic", c.amplitude);
        script({step("ready"), step("result", {{"text", "said before the silence"}})});
        // The rows share one fixture, so a delivery from the row before would otherwise be counted
        // in this one.
        delivered.clear();
        // Only the clock is manual; the timers stay the system's. Checks therefore keep running in
        // real time while the test decides how much silence they see.
        begin({{"preferredInputDeviceUID", name}, {"autoStopAfterSilence", c.autoStop}}, &clock);
        listen();
        ASSERT_TRUE(pumpUntil([&] { return controller->preparedRecognitionID.has_value(); },
                              std::chrono::seconds(30)));
        pumpFor(std::chrono::milliseconds(800));
        // This flag separates the two stops: with speech heard the recording is kept and
        // transcribed, without it the recording is discarded.
        EXPECT_EQ(controller->heardSpeechInCurrentRecording, c.amplitude > 0);

        // Pumping for 1.5 s gives the checks time to run while the clock stands at 29.9 s; the
        // next 0.1 s brings it to the thirty-second limit.
        clock.advance(29.9);
        pumpFor(std::chrono::milliseconds(1500));
        EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::listening) << "29.9 s is not yet silence";
        clock.advance(0.1);
        if (!c.event) {
            // Now 90 s of silence in all, three times the limit, to show that the setting and not
            // a longer delay keeps the recording going.
            clock.advance(60);
            pumpFor(std::chrono::milliseconds(2000));
            EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::listening);
            EXPECT_EQ(eventsNamed("recording-silence-timeout"), json::array());
        } else {
            ASSERT_TRUE(pageGot("recording-silence-timeout", *c.event, std::chrono::seconds(30)))
                << logText();
            ASSERT_TRUE(pumpUntil([&] { return idle() && !controller->cancellationTask; }));
            EXPECT_EQ(eventsNamed("recording-silence-timeout").size(), 1u);
            EXPECT_EQ(delivered.size(), c.transcribed ? 1u : 0u);
            if (c.transcribed) {
                EXPECT_EQ(delivered[0].result.text(), "said before the silence");
            }
            // A discard is shown as an error on the HUD and as a cancellation on the page, so the
            // user learns that nothing was kept.
            if (!c.transcribed) {
                EXPECT_EQ(controller->actionHUD->presentation().state(), VellSignalState::error);
                EXPECT_EQ(eventsNamed("recording-cancelled").size(), 1u);
            }
            EXPECT_FALSE(controller->inputMonitor);
        }
        // The next row builds its own controller, clock and page.
        controller->cancelRecording();
        ASSERT_TRUE(pumpUntil([&] { return idle() && !controller->cancellationTask; }));
        // The page was built on the controller, so it goes first, and the recognition worker is
        // released once the controller is gone. TearDown then finds no controller and skips its
        // own cancelling.
        page.reset();
        controller.reset();
        if (recognition) runOnMain(recognition->releaseIdle());
        pumpFor(std::chrono::milliseconds(100));
    }
}

TEST_F(RecordingWatchdogTest, AQueuedCheckWhileAnotherAwaitsItsConfirmationReturnsAtOnce) {
    const std::string first = uniqueName("default_first"), second = uniqueName("default_second");
    FedPipeSource firstSource(folder.path(), first, "DefaultMic", 0.05f);
    FedPipeSource secondSource(folder.path(), second, "NewDefaultMic", 0.4f);
    DefaultSource systemDefault(first);
    script({step("ready"), step("result", {{"text", "followed the default"}})});
    // No preferred input: the recording follows the system's default source.
    begin(json::object());
    listen();
    EXPECT_EQ(controller->recordingDeviceUID, first);

    DefaultSource::set(second);
    runOnMain(controller->deviceCache().refresh(5, true));
    // This flag marks that the first check has begun the switch and is still waiting; only in that
    // window does a second check show what the test is after.
    const bool confirming =
        pumpUntil([&] { return controller->inputRecoveryInProgress; }, std::chrono::seconds(10));
    // The queued check ends while the first one still owns the check.
    bool returnedAtOnce = false;
    if (confirming) {
        Task<void> queued = controller->checkRecordingInput();
        spawn(test::processExecutor(), queued);
        pumpUntil([&] {
            if (!queued.isDone()) return false;
            // Read at the moment the queued check is done. Had it waited for the first check, the
            // flag would already be false; true means it left without touching the recovery under
            // way.
            returnedAtOnce = controller->inputRecoveryInProgress;
            return true;
        });
    }
    // Compared with the plain text, without a lost-audio part: the old source was still
    // delivering, so a change of default is not a stall.
    const bool switched =
        confirming && pageGot("recording-input-status", "Switched to NewDefaultMic. Keep speaking.",
                              std::chrono::seconds(30));
    ASSERT_TRUE(confirming) << logText();
    EXPECT_TRUE(returnedAtOnce);
    ASSERT_TRUE(switched) << logText();
    // A single entry also shows that the queued check did not start a recovery of its own.
    EXPECT_EQ(recoveryReasons(), std::vector<std::string>{"selection_changed"});
    stopAndWait();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].result.text(), "followed the default");
}

TEST_F(RecordingWatchdogTest, CaptionsPastTheFeederLimitGoOffOnceAndTheRecordingGoesOn) {
    const std::string name = uniqueName("captions");
    FedPipeSource source(folder.path(), name, "CaptionMic", 0.05f);
    script({step("ready"), step("result", {{"text", "still recorded"}})});
    begin({{"preferredInputDeviceUID", name}});
    listen();

    // The live feeder crosses its buffering bound (captions that never became ready).
    controller->emitLivePartials = true;
    controller->liveAudioFeeder->beginBuffering();
    // 32,000 bytes are a second of 16-bit mono at 16,000 samples a second, so this is 21 seconds
    // of silence in one piece, enough to set the failure message that the next check finds.
    controller->liveAudioFeeder->enqueue(PCM16Audio(std::vector<std::uint8_t>(21 * 32'000, 0), 16'000, 1),
                                         std::nullopt);
    ASSERT_TRUE(controller->liveAudioFeeder->safetyFailureMessage());
    ASSERT_TRUE(pageGot("recording-caption-fallback", Controller::captionFallbackListeningText,
                        std::chrono::seconds(10)));
    pumpFor(std::chrono::milliseconds(1500));
    // The pause before this leaves time for further checks. The fallback also clears the feeder's
    // failure message, so they find nothing to report again.
    EXPECT_EQ(eventsNamed("recording-caption-fallback").size(), 1u) << "switched off once";
    EXPECT_FALSE(controller->emitLivePartials);
    EXPECT_FALSE(controller->liveAudioFeeder->safetyFailureMessage());
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::listening) << "the recording goes on";
    EXPECT_TRUE(logRecords("audio_route_recovery").empty());

    stopAndWait();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].result.text(), "still recorded");
}

TEST_F(RecordingWatchdogTest, AStopDuringARecoveryEndsTheDictation) {
    const std::string only = uniqueName("stop_recovering");
    FedPipeSource source(folder.path(), only, "RecoveringMic", 0.05f);
    DefaultSource systemDefault(only);
    script({step("ready"), step("result", {{"text", "stopped while reconnecting"}})});
    begin({{"preferredInputDeviceUID", only}});
    listen();
    pumpFor(std::chrono::milliseconds(1500));

    // The reopening waits for audio from the suspended source; the user stops meanwhile.
    test::pactl("suspend-source " + only + " 1");
    // The source stays suspended, so the reopening cannot succeed by itself and the toggle below
    // arrives while the recovery is still open.
    const bool recovering =
        pumpUntil([&] { return controller->sessionCoordinator().stage() == Stage::recovering; },
                  std::chrono::seconds(30));
    if (recovering) pumpFor(std::chrono::milliseconds(300));
    if (recovering) controller->toggleRecording();
    // Both waits are skipped if the recovery never began, and the source is resumed before any
    // ASSERT can return.
    const bool ended = recovering && pumpUntil([&] { return idle(); }, std::chrono::seconds(60));
    test::pactl("suspend-source " + only + " 0");
    ASSERT_TRUE(recovering) << logText();
    ASSERT_TRUE(ended) << "stage " << controller->sessionCoordinator().stage().rawValue() << "\n"
                       << logText();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].result.text(), "stopped while reconnecting");
    EXPECT_FALSE(controller->inputRecoveryInProgress);
    EXPECT_EQ(eventsNamed("recording-error"), json::array());
    // The recovery was opening a capture when the stop came; a route still confirmed here would
    // mean that it outlived the dictation.
    EXPECT_FALSE(controller->recorder->confirmedRoute()) << "no capture is left running";

    // A session set to recovering with nothing recorded behind it (the page's toggle on a fresh
    // controller) ends as a stop without a recording.
    controller->usingLiveDictation = false;
    Controller::SessionCoordinator session;
    // The generation returned by begin() names this session, and both steps below pass it on. The
    // session goes through listening first, as a real one does before it recovers.
    const Uuid generation = session.begin(controller->settings);
    session.advance(generation, Stage::listening);
    session.advance(generation, Stage::recovering);
    controller->setSessionCoordinator(session);
    controller->toggleRecording();
    ASSERT_TRUE(pumpUntil([&] { return idle(); }, std::chrono::seconds(30)));
    // The list was empty before this second part, so the one entry comes from the stop without a
    // recording.
    EXPECT_EQ(eventsNamed("recording-error"), json::array({Controller::noRecordingText}));
}

} // namespace
} // namespace vell
