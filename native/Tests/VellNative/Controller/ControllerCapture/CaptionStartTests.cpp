// What a dictation start readies beside the recording, read on a real page: live captions or a
// warm-up on a recognition worker that plays a script (ScriptedRecognitionWorker: no real speech
// model can run here), the microphone open's retries, the meter levels, and what the termination
// clean-up leaves behind. The audio comes from the real audio worker on pipe sources of the shared
// test server.

#include "Base/Async/Async.hpp"
#include "Base/Async/Continuation.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Engines/ParakeetLiveSpeechEngine.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"

#include "VellNative/Controller/ControllerCapture/FedPipeSource.hpp"
#include "VellNative/Controller/ControllerTestSupport/GeneratedCleanupModel.hpp"

#include <cmath>
#include <limits>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;
using Client = NativeRecognitionWorkerClient;
using test::acceptedOnboarding;
using test::childProcesses;
using test::FedPipeSource;
using test::ProcessHandle;
using test::pumpFor;
using test::pumpUntil;
using test::recordingWorkers;
using test::stallStep;
using test::step;

// The page is opened with this list. Several tests assert that an event did not come, which proves
// something only while the page listens for it, so an event checked for absence has to stay in the
// list.
const std::vector<std::string> kStartEvents = {"recording-preparing",     "recording-started",
                                               "recording-input-status",  "recording-caption-preparing",
                                               "recording-caption-ready", "recording-caption-fallback",
                                               "live-transcript",         "recording-stopping",
                                               "recording-error",         "recording-cancelling",
                                               "recording-cancelled",     "mic-level"};

// A caption for the live session, then the chunk's acceptance.
json captionStep(const std::string& text) {
    // The session value goes out as the literal text "{session}"; nothing in this function fills
    // in a real one. The object is dumped to a string because each entry of "lines" is one whole
    // reply line.
    const std::string partial =
        json{{"version", 1}, {"session", "{session}"}, {"kind", "partial"}, {"text", text}}.dump();
    return {{"lines", {partial, test::scriptedReply("accepted")}}};
}

// Tests that need a recognition worker call script() first, then begin() and then listen() or
// toggleRecording(). begin() creates the controller and the page, so neither may be touched before
// it.
class CaptionStartTest : public test::DictationFixture {
  protected:
    // Without PULSE_SERVER the fatal assertion returns before the base set-up, and googletest then
    // skips the test body, so the failure names the missing server and not a later time-out.
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "no sound server: run under scripts/test";
        DictationFixture::SetUp();
    }

    Controller::Options captureOptions() {
        Controller::Options given = scriptedOptions();
        // An unset function leaves the cleanup worker choice of scriptedOptions() as it is.
        if (cleanupWorker) given.grammarWorker = cleanupWorker;
        return given;
    }

    // The controller (on `timers` when given), its page, and an accepted onboarding.
    void begin(const json& fields, TimerService* timers = nullptr) {
        // Written before the controller is created, so that the fields are already on disk when it
        // comes up.
        writeSettings(fields);
        if (timers) {
            create(captureOptions(), *timers, SystemClock::shared());
            // A fatal assertion inside create() returns from create() alone. Without this check
            // the lines below would go on with a controller that may not exist.
            if (HasFatalFailure()) return;
        } else {
            start(captureOptions());
        }
        controller->requestOnboarding = acceptedOnboarding;
        // Stands in for the text, delivery and history step.
        controller->deliverRecognizedText = [this](Controller::RecognizedDictation dictation) -> Task<void> {
            // Ends the session of that generation, since no real delivery will. The first test
            // depends on it when it waits for the idle stage after its stop.
            controller->failSession(dictation.generation);
            co_return;
        };
        openPage(kStartEvents);
    }
    // The start's own events, in order, as far as the page has them.
    void expectStartEvents(const std::string& device) {
        // Takes what has arrived so far and does not wait, so a caller first pumps until the start
        // is known to be over. Each entry is a pair of event name and payload.
        const json got = page->received();
        const json expected =
            json::array({json{"recording-preparing", Controller::checkingAccessText},
                         json{"recording-preparing", Controller::startingDictationText},
                         json{"recording-started", nullptr},
                         json{"recording-input-status", "Listening through " + device + "."}});
        // Keeps the first four events that are not meter levels, since levels fall anywhere
        // between the others. For example preparing, mic-level, preparing, started, input-status,
        // caption-preparing is cut to the two preparing events, started and input-status. With
        // fewer than four the comparison fails on length.
        json start = json::array();
        for (const json& each : got)
            if (each[0] != "mic-level" && start.size() < expected.size()) start.push_back(each);
        EXPECT_EQ(start, expected);
    }

    // Has to be set before begin(), because captureOptions() reads it while the controller is
    // being created.
    std::function<std::unique_ptr<NativeGrammarWorkerClient>(std::shared_ptr<Client>)> cleanupWorker;
};

// Follows one captioned dictation from start to finish: first the state while captions run, then
// the order of everything the page heard.
TEST_F(CaptionStartTest, ACaptionSessionThatBeginsShowsPartialsOnlyBetweenReadyAndTheStop) {
    // The process id keeps the source names of test processes apart when they share one sound
    // server.
    const std::string name = "ready_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "CaptionMic");
    std::vector<json> steps = {step("ready")};
    // The first step answers "begin"; each further one answers a chunk of audio with a caption.
    // The large number keeps captions coming through the recording and past the stop, so their
    // absence after the stop is the controller's doing and not the end of the script.
    for (int i = 0; i < 3000; ++i)
        steps.push_back(captionStep("hello there"));
    script(steps);
    begin({{"preferredInputDeviceUID", name}, {"liveTranscriptDisplay", "compact"}});
    listen();
    ASSERT_TRUE(pumpUntil([&] { return !page->named("live-transcript").empty(); }, std::chrono::seconds(30)))
        << test::readFile(folder / "logs" / "vell.log");
    expectStartEvents("CaptionMic");
    // Partials are let through while this flag is set; the fallback test below sees it cleared
    // once captions are given up.
    EXPECT_TRUE(controller->emitLivePartials);
    EXPECT_EQ(controller->activeLiveEngine, controller->bestQualityEngine);
    EXPECT_TRUE(controller->localSessionReadyAt);
    EXPECT_FALSE(controller->modelPreparationTask);
    EXPECT_FALSE(controller->preparedRecognitionID) << "no warm-up beside captions";
    // Captions and the warm-up are alternatives: a captioned start opens its session with "begin"
    // and must not send "prepare" as well.
    const std::vector<std::string> sent = actions();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "begin");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "prepare"), 0);

    // The worker keeps sending captions, also while the stop's final pass runs.
    controller->toggleRecording();
    pumpFor(std::chrono::milliseconds(1500));
    // The stop runs on after toggleRecording() returns, so the event order is read only once the
    // session is idle and the transcription task is gone.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return controller->sessionCoordinator().stage() == Stage::idle && !controller->transcriptionTask;
        },
        std::chrono::seconds(60)));
    // Leaves time for events already on their way, so that a late caption would still show up in
    // the list below.
    pumpFor(std::chrono::milliseconds(300));
    // Meter levels are left out here because the check for neighbouring events below would break
    // if one fell between them.
    const std::vector<std::string> order = page->names({"mic-level"});
    const auto ready = std::find(order.begin(), order.end(), "recording-caption-ready");
    const auto stopping = std::find(order.begin(), order.end(), "recording-stopping");
    ASSERT_NE(ready, order.end());
    ASSERT_NE(stopping, order.end());
    // The ready event must directly follow the preparing one, with no caption, fallback or error
    // in between.
    EXPECT_EQ(std::find(order.begin(), order.end(), "recording-caption-preparing") + 1, ready)
        << "the caption preparation ends in its answer";
    // The search covers the events before ready, so getting `ready` back means no caption was
    // found there. The next check does the same from the stop to the end of the list.
    EXPECT_EQ(std::find(order.begin(), ready, "live-transcript"), ready) << "no caption before ready";
    EXPECT_EQ(std::find(stopping, order.end(), "live-transcript"), order.end())
        << "no caption after the stop";
    EXPECT_EQ(std::count(order.begin(), order.end(), "recording-caption-fallback"), 0);
    for (const json& text : page->named("live-transcript"))
        EXPECT_EQ(text, "hello there");
    EXPECT_EQ(page->named("recording-caption-preparing"), json::array({Controller::captionPreparingText}));
}

// Time on the manual service moves only through advance(), so the bound is tested from both sides
// without waiting for it.
TEST_F(CaptionStartTest, ACaptionSessionThatNeverBeginsFallsBackAtFifteenSecondsAndItsWorkerIsEnded) {
    // Outlives every controller of the process, whose tasks may still hold it.
    static ManualTimerService& timers = *new ManualTimerService();
    const std::string name = "stall_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "StallMic");
    script({stallStep()});
    begin({{"preferredInputDeviceUID", name}, {"liveTranscriptDisplay", "compact"}}, &timers);
    listen();
    // The clock is left alone until the worker has received "begin"; time advanced earlier would
    // not be time spent waiting for this session.
    ASSERT_TRUE(
        pumpUntil([&] { return actions() == std::vector<std::string>{"begin"}; }, std::chrono::seconds(30)));
    ASSERT_EQ(workerPIDs().size(), 1u);
    const ProcessHandle worker(workerPIDs().front());
    ASSERT_TRUE(worker.valid());

    // Together the two advances straddle the bound: with a bound of 15 seconds the clock stands at
    // 14.9 here and at 15.1 after the second. The pump in between gives a fallback that fires too
    // early the chance to reach the page.
    timers.advance(Controller::captionBeginSeconds - 0.1);
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(page->named("recording-caption-fallback"), json::array()) << "not before the bound";
    EXPECT_TRUE(controller->emitLivePartials);

    timers.advance(0.2);
    ASSERT_TRUE(pumpUntil([&] { return !page->named("recording-caption-fallback").empty(); }));
    EXPECT_EQ(page->named("recording-caption-fallback"),
              json::array({Controller::captionFallbackListeningText}));
    EXPECT_EQ(page->named("recording-caption-ready"), json::array());
    // One record with the kind "Timeout" shows that the bound ended the wait, and not an error
    // reported by the worker.
    const auto unavailable = logRecords("live_preview_unavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0]["fields"]["error_kind"], "Timeout");
    // Giving up on captions clears the live engine and leaves no preparation task behind, yet the
    // session stays in listening.
    EXPECT_FALSE(controller->emitLivePartials);
    EXPECT_FALSE(controller->activeLiveEngine);
    EXPECT_FALSE(controller->modelPreparationTask);
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::listening) << "the recording goes on";
    EXPECT_TRUE(pumpUntil([&] { return worker.ended(); }, std::chrono::seconds(10)))
        << "the abandoned live session's worker is still running";
}

TEST_F(CaptionStartTest, WithCaptionsOffTheWarmUpPreparesTheSessionAndNoCaptionEventIsSent) {
    const std::string name = "warm_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "WarmMic");
    // The first step answers "prepare". The second never answers, so a further command would hang
    // visibly instead of being served.
    script({step("ready"), stallStep()});
    // The display setting is left out on purpose: this test relies on captions being off by
    // default.
    begin({{"preferredInputDeviceUID", name}});
    listen();
    ASSERT_TRUE(
        pumpUntil([&] { return controller->preparedRecognitionID.has_value(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(controller->localSessionReadyAt);
    EXPECT_FALSE(controller->modelPreparationTask);
    EXPECT_FALSE(controller->activeLiveEngine);
    EXPECT_FALSE(controller->emitLivePartials);
    EXPECT_EQ(actions(), std::vector<std::string>{"prepare"});
    // The prepared id is controller state and says nothing about the page, so its events get a
    // moment to arrive before they are compared.
    pumpFor(std::chrono::milliseconds(300));
    expectStartEvents("WarmMic");
    for (const char* caption : {"recording-caption-preparing", "recording-caption-ready",
                                "recording-caption-fallback", "live-transcript"})
        EXPECT_EQ(page->named(caption), json::array()) << caption;
}

// Ends the controller in the middle of a listening dictation, with a prepared recognition worker
// and a running capture, and checks the processes themselves as well as the controller's state.
TEST_F(CaptionStartTest, TheTerminationCleanUpLeavesNoRecognitionOrAudioWorkerOfADictationBehind) {
    const std::string name = "end_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "EndMic");
    script({step("ready"), stallStep()});
    begin({{"preferredInputDeviceUID", name}});
    listen();
    ASSERT_TRUE(
        pumpUntil([&] { return controller->preparedRecognitionID.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(workerPIDs().size(), 1u);
    // Handles are taken while the processes still run; after the clean-up they could no longer be
    // looked up among the children.
    const ProcessHandle recognitionWorker(workerPIDs().front());
    ASSERT_TRUE(recognitionWorker.valid());
    std::vector<std::unique_ptr<ProcessHandle>> audioWorkers;
    // This name also matches the device watcher, so a filled list does not prove that a capture is
    // running. The check on recordingWorkers() below does.
    for (const int pid : childProcesses("VellNativeAudio"))
        audioWorkers.push_back(std::make_unique<ProcessHandle>(pid));
    ASSERT_FALSE(recordingWorkers().empty());

    Task<void> ending = controller->beginTerminationCleanup();
    ASSERT_TRUE(pumpUntil([&] { return ending.isDone(); }, std::chrono::seconds(30)));
    // Asked without a waiting time: the recognition worker must be gone by the time the clean-up
    // task is done. The audio workers further down are given up to ten seconds.
    EXPECT_TRUE(recognitionWorker.ended()) << "the recognition worker outlived the clean-up";
    EXPECT_EQ(recognition->active(), nullptr);
    EXPECT_EQ(recognition->idle(), nullptr);
    EXPECT_FALSE(controller->sessionModelLease);
    // The recorder and the device watcher are told to end; their processes go shortly after.
    for (const auto& audio : audioWorkers)
        EXPECT_TRUE(audio->ended(10'000)) << "audio worker " << audio->pid() << " is still running";
    // Looks for any child of that name, so a replacement started during the clean-up would be
    // caught too.
    EXPECT_TRUE(childProcesses("ScriptedRecogn").empty());
}

// A dictation's start shuts the cleanup worker down, so it is warm only between dictations: the
// termination then ends it too.
TEST_F(CaptionStartTest, TheTerminationCleanUpEndsAWarmCleanupWorker) {
    // A small generated model, whose terms the worker finds accepted.
    const fs::path modelFile = folder / "grammar" / "light-cleanup.gguf";
    test::writeCleanupModel(modelFile, {" Fine."});
    test::acceptCleanupTerms(test::workerLegalRecords());
    // The model path is captured by value because the controller calls this later. The speech
    // client is ignored and the environment left at its defaults, as no recognition worker takes
    // part here.
    cleanupWorker = [modelFile](std::shared_ptr<NativeRecognitionWorkerClient>) {
        return std::make_unique<NativeGrammarWorkerClient>(test::cleanupWorkerConfiguration(modelFile),
                                                           NativeGrammarWorkerClient::Environment{});
    };
    begin(json::object());
    // Prepares the worker directly, with no dictation started, since a start would shut it down
    // again.
    const NativeEnhancementResponse prepared =
        test::runOnMain(controller->grammarWorker->prepare(*NativeGrammarCatalog::model("light-cleanup")));
    ASSERT_TRUE(controller->grammarWorker->isReady()) << rawValue(prepared.outcome);
    // The name stops in mid-word at 15 characters, the most that Linux keeps as a process's short
    // name.
    const std::vector<int> cleanupPIDs = childProcesses("VellNativeEnhan");
    ASSERT_EQ(cleanupPIDs.size(), 1u);
    const ProcessHandle cleanup(cleanupPIDs.front());
    ASSERT_TRUE(cleanup.valid());

    Task<void> ending = controller->beginTerminationCleanup();
    ASSERT_TRUE(pumpUntil([&] { return ending.isDone(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(controller->grammarWorker->isReady());
    EXPECT_TRUE(cleanup.ended(2'000)) << "the cleanup worker outlived the clean-up";
    EXPECT_TRUE(childProcesses("VellNativeEnhan").empty());
}

TEST_F(CaptionStartTest, AnUnresponsiveMicrophoneIsRetriedAndACancelDuringTheOpenEndsQuietly) {
    const std::string name = "mute_" + std::to_string(::getpid());
    // With false as the last argument the source exists on the server but delivers no audio, so
    // the open finds a device and then waits in vain.
    FedPipeSource source(folder.path(), name, "MuteMic", 0, false);
    script({step("ready"), stallStep()});
    begin({{"preferredInputDeviceUID", name}});

    controller->toggleRecording();
    // Also stops waiting when the start task ends, so a start that fails early is reported at once
    // by the checks below and not after 30 seconds.
    ASSERT_TRUE(
        pumpUntil([&] { return page->named("recording-preparing").size() >= 3 || !controller->startingTask; },
                  std::chrono::seconds(30)));
    EXPECT_EQ(page->named("recording-preparing"),
              json::array({Controller::checkingAccessText, Controller::startingDictationText,
                           Controller::connectingMicrophoneText}));
    const auto retries = logRecords("audio_start_retry");
    // The retry number is logged as text and counts from one. Only the first record is compared,
    // because more retries may have followed by now.
    ASSERT_FALSE(retries.empty());
    EXPECT_EQ(retries[0]["fields"],
              (json{{"phase", "starting"}, {"reason", "transient_route"}, {"attempt", "1"}}));
    // The press below is a cancel only while the start is still open; if the task had ended, it
    // would begin a new dictation instead.
    ASSERT_TRUE(controller->startingTask) << "still opening";
    EXPECT_TRUE(controller->sessionModelLease);

    // A second press while starting cancels the start: it ends without a failure of its own.
    controller->toggleRecording();
    // Start and cancellation are separate tasks, so both must be gone and the stage idle before
    // the absence of errors means anything.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return controller->sessionCoordinator().stage() == Stage::idle && !controller->startingTask &&
                   !controller->cancellationTask;
        },
        std::chrono::seconds(30)));
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(page->named("recording-error"), json::array());
    EXPECT_EQ(page->named("recording-started"), json::array());
    EXPECT_EQ(page->named("recording-cancelled").size(), 1u);
    EXPECT_TRUE(logRecords("recording_start_failed").empty());
    EXPECT_FALSE(controller->sessionModelLease);
    EXPECT_FALSE(controller->usingLiveDictation);
    // Polled, because the recorder's process may still be ending when the controller's tasks are
    // already done.
    EXPECT_TRUE(pumpUntil([&] { return recordingWorkers().empty(); }, std::chrono::seconds(10)))
        << "the recorder was not cancelled";
    EXPECT_TRUE(actions().empty()) << "no model work for a start that never listened";
}

// A level at or above 0.18 counts as heard speech; levels that are not finite never do and reach
// the page as 0. A fresh silence detector is still calibrating, so only that rule decides.
TEST_F(CaptionStartTest, MeterLevelsCountAsHeardFromPointEighteenAndNonFiniteOnesAsNothing) {
    // No dictation is started; the levels are handed to registerLevel() directly.
    begin(json::object());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The two rows at 0.17 and 0.18 pin the threshold as inclusive. Positive infinity is the
    // telling case among the rest: it is greater than 0.18, so a plain comparison would count it
    // as speech.
    const struct {
        double level;
        bool heard;
        json sent;
    } rows[] = {{0.0, false, 0.0}, {0.17, false, 0.17},    {0.18, true, 0.18},     {1.0, true, 1.0},
                {nan, false, 0.0}, {infinity, false, 0.0}, {-infinity, false, 0.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        // Each row starts afresh: a heard flag left over from the 1.0 row would make the NaN row
        // look heard, and old events would spoil the count of two.
        page->clear();
        controller->heardSpeechInCurrentRecording = false;
        controller->silenceDetector = SilenceAutoStopDetector(controller->clock());
        const std::optional<double> lastSpeech = controller->lastSpeechAt;
        // Sent twice to show that an equal level is passed on again and not merged with the one
        // before.
        controller->registerLevel(row.level);
        controller->registerLevel(row.level);
        EXPECT_EQ(controller->heardSpeechInCurrentRecording, row.heard);
        // A loud level sets the heard flag but leaves the time of the last speech alone while the
        // detector is still calibrating.
        EXPECT_EQ(controller->lastSpeechAt, lastSpeech);
        ASSERT_TRUE(pumpUntil([&] { return page->named("mic-level").size() == 2; }));
        EXPECT_EQ(page->named("mic-level"), json::array({row.sent, row.sent}));
    }
}

// The start's open gives up on routes that deliver nothing: the start fails with the recorder's
// own text, after "Connecting your microphone…", and keeps neither the lease nor a recorder.
TEST_F(CaptionStartTest, AStartWhoseMicrophonesDeliverNothingFailsWithTheRecordersTextAndKeepsNothing) {
    const std::string name = "silentroute_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "DeadMic", 0, false);
    script({step("ready"), stallStep()});
    begin({{"preferredInputDeviceUID", name}});

    controller->toggleRecording();
    // Nothing cancels this start, so the task ends when the recorder gives up by itself; the long
    // limit leaves room for its retries.
    ASSERT_TRUE(pumpUntil([&] { return !controller->startingTask; }, std::chrono::seconds(60)));
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    const json errors = page->named("recording-error");
    ASSERT_EQ(errors.size(), 1u);
    const json preparing = page->named("recording-preparing");
    EXPECT_NE(std::find(preparing.begin(), preparing.end(), Controller::connectingMicrophoneText),
              preparing.end());
    EXPECT_EQ(page->named("recording-started"), json::array());
    const auto failed = logRecords("recording_start_failed");
    ASSERT_EQ(failed.size(), 1u);
    // Two outcomes are accepted, and the logged kind picks which one to compare with. Any third
    // kind selects routeUnresponsive and then fails the comparison of kind texts.
    const std::string kind = failed[0]["fields"]["error_kind"];
    // The recorder's error carries its own sentence, which the page gets unchanged.
    const NativeMicrophoneRecorder::RecorderError expected(
        kind == "noInputDevice" ? NativeMicrophoneRecorder::RecorderErrorCase::noInputDevice
                                : NativeMicrophoneRecorder::RecorderErrorCase::routeUnresponsive);
    EXPECT_EQ(kind, std::string(expected.kindText()));
    // The expected text is built by the controller's own message function from an equal error, so
    // the check holds when the wording changes.
    EXPECT_EQ(errors[0], Controller::startFailureMessage(std::make_exception_ptr(expected)));
    // At least one retry must have been logged, so the start did not give up at the first silent
    // route.
    EXPECT_FALSE(logRecords("audio_start_retry").empty());
    EXPECT_FALSE(controller->sessionModelLease);
    EXPECT_FALSE(controller->usingLiveDictation);
    EXPECT_TRUE(pumpUntil([&] { return recordingWorkers().empty(); }, std::chrono::seconds(10)))
        << "the recorder was not cancelled";
    EXPECT_TRUE(actions().empty()) << "no model work for a start that never listened";
}

// Levels already on their way from a capture that has ended change nothing and reach no page.
TEST_F(CaptionStartTest, LevelsOfACaptureThatEndedAreIgnored) {
    const std::string name = "loud_" + std::to_string(::getpid());
    // A steady tone at 0.5 instead of silence, so that levels high enough to count as heard keep
    // coming.
    FedPipeSource source(folder.path(), name, "LoudMic", 0.5f);
    script({step("ready"), stallStep()});
    begin({{"preferredInputDeviceUID", name}});
    listen();
    // Shows that levels really flow before the cancel; without it the silence afterwards would
    // prove nothing.
    ASSERT_TRUE(
        pumpUntil([&] { return controller->heardSpeechInCurrentRecording; }, std::chrono::seconds(10)))
        << "the tone counts as heard";

    // Nothing is pumped between the cancel, the clearing of the page and the check, so
    // cancelRecording() itself must reset the heard flag. Levels still queued are handled in the
    // pump that follows, where they must change nothing.
    controller->cancelRecording();
    page->clear();
    ASSERT_FALSE(controller->heardSpeechInCurrentRecording);
    pumpFor(std::chrono::milliseconds(1000));
    EXPECT_FALSE(controller->heardSpeechInCurrentRecording);
    EXPECT_EQ(page->named("mic-level"), json::array());
}

// A cancel while the background work of a listening session waits on its worker: the task ends
// without a failure of its own (no fallback, nothing logged) and its worker is ended.
TEST_F(CaptionStartTest, ACancelWhileTheCaptionOrWarmUpWaitsEndsQuietlyAndEndsItsWorker) {
    using Display = VellSettings::LiveTranscriptDisplay;
    // Compact captions make the session wait on "begin", captions off on "prepare"; the same
    // cancel must end both.
    const struct {
        Display display;
        const char* action;
    } rows[] = {{Display::compact, "begin"}, {Display::off, "prepare"}};
    const std::string name = "wait_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "WaitMic");
    // One stalled step serves both rows, because the first row's worker is ended and the second
    // row gets a new one.
    script({stallStep()});
    begin({{"preferredInputDeviceUID", name}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action);
        // Clears the records of the previous row. Otherwise the second row would read "begin" and
        // "prepare" together and find two workers.
        std::filesystem::remove(pids);
        std::filesystem::remove(commands);
        // Changed on the running controller, so one controller goes through both rows and the
        // second also shows that the first cancel left nothing in the way.
        controller->settings.liveTranscriptDisplay = row.display;
        page->clear();
        listen();
        ASSERT_TRUE(pumpUntil([&] { return actions() == std::vector<std::string>{row.action}; },
                              std::chrono::seconds(30)));
        ASSERT_EQ(workerPIDs().size(), 1u);
        const ProcessHandle worker(workerPIDs().front());
        // The cancel has to meet a task that is still waiting; the stalled worker keeps it in that
        // state.
        ASSERT_TRUE(controller->modelPreparationTask);

        controller->cancelRecording();
        ASSERT_TRUE(pumpUntil([&] { return !controller->cancellationTask; }, std::chrono::seconds(30)));
        pumpFor(std::chrono::milliseconds(500));
        EXPECT_EQ(page->named("recording-cancelled").size(), 1u);
        EXPECT_EQ(page->named("recording-caption-fallback"), json::array());
        EXPECT_EQ(page->named("recording-error"), json::array());
        // The log is not cleared between rows, so in the second row these two checks cover the
        // first row as well.
        EXPECT_TRUE(logRecords("live_preview_unavailable").empty());
        EXPECT_TRUE(logRecords("recognition_preparation_failed").empty());
        EXPECT_FALSE(controller->modelPreparationTask);
        EXPECT_FALSE(controller->preparedRecognitionID);
        EXPECT_TRUE(worker.ended(10'000)) << "the waiting worker is still running";
    }
}

} // namespace
} // namespace vell
