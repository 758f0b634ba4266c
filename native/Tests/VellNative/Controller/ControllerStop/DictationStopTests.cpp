// The stop of a dictation: the real audio worker records a pipe source the test feeds, the
// recognition worker is ScriptedRecognitionWorker (it plays the answers a test chooses, since no
// real speech model can run here), and the cleanup step runs the real cleanup worker on a small
// generated model.

#include "Base/Async/Async.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Controller/NativeParityPageEventPayloads.hpp"
#include "Delivery/NativeClipboardSnapshotClient.hpp"
#include "Engines/ParakeetLiveSpeechEngine.hpp"
#include "Models/GrammarModelInstaller.hpp"
#include "Protocols/ClipboardSnapshot.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Store/VellDataStore.hpp"
#include "Store/VellDataStoreError.hpp"
#include "Text/VellParagraphFormatter.hpp"
#include "Text/VellTranscriptPipeline.hpp"

#include "Support/PrivateMounts.hpp"
#include "VellNative/Controller/ControllerCapture/FedPipeSource.hpp"
#include "VellNative/Controller/ControllerTestSupport/GeneratedCleanupModel.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;
using Client = NativeRecognitionWorkerClient;
using Outcome = GrammarCorrectionOutcome;
using test::acceptedOnboarding;
using test::FedPipeSource;
using test::kAppDirectory;
using test::pumpFor;
using test::pumpUntil;
using test::recordingWorkerPID;
using test::runOnMain;
using test::stallStep;
using test::step;
using test::systemLines;

// The quality ID the tests expect back in the log records, the settings handed to delivery and the
// saved history. The warm-up test sets no quality of its own and still expects this one in the
// delivered settings.
constexpr const char* kParakeet = "parakeet-tdt-0.6b-v2";

// Three processors at most, since ggml's spinning threads slow the cleanup model down badly on a
// loaded machine.
const auto* const dataHome =
    ::testing::AddGlobalTestEnvironment(new test::PrivateDataHome({.catchSystemLog = true, .processors = 3}));

// The events of a stop.
const std::vector<std::string> kStopEvents = {"recording-transcribing", "recording-error", "transcript",
                                              "recording-caption-fallback", "recording-cancelled"};

// Builds 16-bit little-endian PCM that is clearly audible, so that a capture made from it is not
// taken for silence. The count is in bytes, not samples: 32'000 bytes are 16'000 samples, one
// second at the 16 kHz mono the callers declare. An even count keeps the samples whole.
std::vector<std::uint8_t> toneBytes(std::size_t bytes) {
    std::vector<std::uint8_t> samples(bytes);
    // The even byte is the low half of a sample and stays 0; the odd byte is the high half and
    // climbs from 0 to 63 before it wraps. Byte 3 gives (3 / 2) % 64 = 1, so sample 1 is 256, and
    // sample 63 is 63 * 256 = 16128, about half of full scale. The result is a sawtooth that
    // repeats after 64 samples.
    for (std::size_t i = 0; i < bytes; ++i)
        samples[i] = static_cast<std::uint8_t>(i % 2 ? (i / 2) % 64 : 0);
    return samples;
}

// A live engine whose appends wait until released, so the feeder's queue overflows behind it.
class LaggingSpeechEngineDouble final : public LocalSpeechEngine {
  public:
    // Opens the gate for waiting appends. It is atomic because the test sets it while an append
    // sits in its wait on another thread.
    std::atomic<bool> released{false};
    SpeechEngineAvailability availability() override { return SpeechEngineAvailability::ready(); }
    void beginLiveSession(PartialResultHandler, std::stop_token) override {}
    // Polls in 5 ms sleeps and throws the audio away. The stop token has to be part of the
    // condition: a feeder that is cancelled while the gate is shut would otherwise wait here for
    // good.
    void appendLiveAudio(const PCM16Audio&, std::stop_token stop) override {
        while (!released && !stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The empty text makes a mistake visible: if the finish took its words from this engine, the
    // test would not get the text scripted for the final pass.
    RecognitionResult finishLiveSession(std::stop_token) override { return RecognitionResult("", true); }
    // Opening the gate here lets an append already in progress return after its current sleep, so
    // a cancel does not leave it stuck.
    void cancelLiveSession() noexcept override { released = true; }
};

// Steps shared by the stop tests. A test first scripts the worker, then calls startListening,
// waitForPreparedSession and stopAndWait in that order. The script has to come first because
// listening starts the warm-up, which plays its first step.
class DictationStopTest : public test::DictationFixture {
  protected:
    // Hides the fixture's openPage and passes it the stop events, so the tests and the derived
    // fixtures here can open a page without giving a list.
    void openPage() { DictationFixture::openPage(kStopEvents); }
    // The page's events named `name`, waiting a little for the last ones to arrive.
    json eventsNamed(const std::string& name) {
        // The fixed wait is what gives an empty answer its meaning: nothing of that name came
        // within 300 ms, not merely nothing so far. It pumps the main loop, so the controller goes
        // on working during the call, and each call costs the full 300 ms.
        pumpFor(std::chrono::milliseconds(300));
        return page->named(name);
    }

    // A controller recording `source` with the parakeet profile and a warm-up on the scripted worker.
    void startListening(const std::string& uid) {
        // The input device is written before the controller starts, so that it starts with the
        // pipe source already chosen.
        writeSettings({{"preferredInputDeviceUID", uid}});
        start(scriptedOptions());
        controller->requestOnboarding = acceptedOnboarding;
        keepRecognizedText();
        openPage();
        listen();
    }
    // Returns once the scripted worker has answered the warm-up with a ready step. It must not be
    // used with a script that stalls on the first step, since the prepared ID is then never set. A
    // failed ASSERT in here leaves this helper but not the test that called it.
    void waitForPreparedSession() {
        ASSERT_TRUE(pumpUntil([&] { return controller->preparedRecognitionID.has_value(); },
                              std::chrono::seconds(30)));
        // Some audio beyond the first chunk.
        pumpFor(std::chrono::milliseconds(400));
    }
    // Expects a recording in progress, since the toggle would otherwise not be a stop. The limit
    // of 60 seconds leaves room for a run in which a second worker has to be started for the final
    // pass.
    void stopAndWait() {
        controller->toggleRecording();
        // Both conditions are needed. An idle stage alone does not show that the controller has
        // let go of its transcription task, and the tests that loop start their next recording
        // right after this returns.
        ASSERT_TRUE(pumpUntil(
            [&] {
                return controller->sessionCoordinator().stage() == Stage::idle &&
                       !controller->transcriptionTask;
            },
            std::chrono::seconds(60)));
    }
};

// Two rounds reach the same ending by different ways: plain silence, then silence whose recording
// worker is killed before the stop. Both must be logged as discarded for want of audible speech
// and must give back the prepared session; they differ in the sentence the page shows.
TEST_F(DictationStopTest, ASilentRecordingIsDiscardedAndItsPreparedSessionHandedBack) {
    // The process ID keeps test processes that run at the same time from using one name for their
    // sources. The same string serves as the device UID in the settings.
    const std::string name = "silent_" + std::to_string(::getpid());
    // The level of 0.0f is what makes this microphone silent; the other tests leave that argument
    // at its default.
    FedPipeSource source(folder.path(), name, "SilentMic", 0.0f);
    writeSettings({{"preferredInputDeviceUID", name}});
    start(scriptedOptions());
    controller->requestOnboarding = acceptedOnboarding;
    keepRecognizedText();
    openPage();
    // The system log is shared by the whole process, so lines from earlier cases may already be in
    // it. The test therefore compares against this count instead of expecting an absolute number.
    const std::size_t linesBefore =
        systemLines("dictation discarded reason=no-audible-speech capture_ms=").size();
    for (const bool microphoneFails : {false, true}) {
        SCOPED_TRACE(microphoneFails ? "the microphone failed" : "silence");
        // Both rounds expect exactly one action, the prepare. Without forgetting the workers here,
        // the second round would also count the action of the first.
        forgetWorkers();
        clearReceived();
        const std::size_t discardedBefore = logRecords("recording_discarded").size();
        // The ready step answers the warm-up. The stall would hold any further request without an
        // answer, but none should come: the silence has to be noticed before a final pass is asked
        // for, as the check on the actions confirms.
        script({step("ready"), stallStep()});
        listen();
        waitForPreparedSession();
        // Makes sure that there is a session to hand back; without this the later check for a null
        // active session could pass with nothing having been cancelled.
        ASSERT_NE(recognition->active(), nullptr);
        if (microphoneFails) {
            const std::optional<int> worker = recordingWorkerPID();
            ASSERT_TRUE(worker);
            ::kill(*worker, SIGKILL);
            // The stop must come after the recorder has noticed the death of its worker. Stopping
            // earlier would leave it to chance whether the round ends with the failure text or
            // with the one for silence.
            ASSERT_TRUE(pumpUntil([&] { return controller->recorder->lastFailure().has_value(); }));
        }

        stopAndWait();
        // The recorder's own failure takes the place of the usual sentence about no clear phrase,
        // because it tells the user why nothing was heard. The check that follows keeps an empty
        // failure text from passing as a match.
        const std::string expected = microphoneFails ? *controller->recorder->lastFailure()
                                                     : std::string(Controller::noClearPhraseText);
        EXPECT_NE(expected, "");
        EXPECT_EQ(eventsNamed("recording-error"), json::array({expected}));
        EXPECT_EQ(eventsNamed("transcript"), json::array());
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(recognition->active(), nullptr) << "the prepared session was cancelled in the worker";
        EXPECT_EQ(actions(), std::vector<std::string>{"prepare"});
        EXPECT_FALSE(controller->preparedRecognitionID);
        EXPECT_FALSE(controller->sessionModelLease);
        EXPECT_FALSE(controller->usingLiveDictation);
        EXPECT_TRUE(controller->recoveredCapture.empty());
        EXPECT_FALSE(controller->recordingStartedAt);
        EXPECT_FALSE(controller->inputMonitor);
        const auto discarded = logRecords("recording_discarded");
        ASSERT_EQ(discarded.size(), discardedBefore + 1);
        EXPECT_EQ(discarded.back()["fields"]["reason"], "no_audible_speech");
        // The log stores its numbers as strings, so the duration is parsed before it is compared.
        // The bound is a lower one because the recording also ran while the warm-up was awaited.
        const std::string duration = discarded.back()["fields"]["duration_ms"];
        EXPECT_GE(std::stol(duration), 180) << "the capture lasted at least the tail wait";
    }
    // One record from each round: the capture counts as stopped even when its worker was already
    // dead.
    EXPECT_EQ(logRecords("recording_capture_stopped").size(), 2u);
    EXPECT_EQ(systemLines("dictation discarded reason=no-audible-speech capture_ms=").size(),
              linesBefore + 2);
}

// Covers the gap between the stop request and the end of the capture. A stop lets the recording
// run on for a short tail, and a cancel that lands in it must take over completely: one cancelled
// event, no transcribing state, no error and no final pass.
TEST_F(DictationStopTest, ACancelDuringTheTailWaitLeavesTheRestToTheCancel) {
    const std::string name = "tail_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "TailMic");
    script({step("ready"), stallStep()});
    startListening(name);
    waitForPreparedSession();

    controller->toggleRecording();
    // The stage changes inside toggleRecording, before the loop turns again. As nothing is pumped
    // between the toggle and the cancel, the cancel is sure to arrive while the tail wait is still
    // pending.
    ASSERT_EQ(controller->sessionCoordinator().stage(), Stage::stopping);
    controller->cancelRecording();
    ASSERT_TRUE(pumpUntil([&] { return !controller->cancellationTask; }));
    // The 500 ms are longer than the 180 ms that the silent test counts as the tail wait, so a
    // stop that wrongly carried on would have shown its events and log record by now.
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(eventsNamed("recording-cancelled").size(), 1u);
    EXPECT_EQ(eventsNamed("recording-transcribing"), json::array());
    EXPECT_EQ(eventsNamed("recording-error"), json::array());
    EXPECT_TRUE(logRecords("recording_capture_stopped").empty());
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(actions(), std::vector<std::string>{"prepare"}) << "no final pass";
}

// The only scripted step is a stall, so the warm-up never answers by itself. The test stops the
// recording in that state, checks that recognition holds back, and then ends the warm-up by
// killing its worker.
TEST_F(DictationStopTest, RecognitionWaitsForAWarmUpStillRunningAtTheStop) {
    const std::string name = "warmup_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "WarmMic");
    script({stallStep()});
    startListening(name);
    // waitForPreparedSession would time out here, because no prepared ID appears before the ready
    // answer. One worker with one logged action shows instead that the prepare request has arrived
    // and is being held.
    ASSERT_TRUE(pumpUntil([&] { return workerPIDs().size() == 1 && actions().size() == 1; },
                          std::chrono::seconds(30)));
    pumpFor(std::chrono::milliseconds(300));

    controller->toggleRecording();
    ASSERT_TRUE(
        pumpUntil([&] { return !eventsNamed("recording-transcribing").empty(); }, std::chrono::seconds(30)));
    // The null event comes at once and the text about preparing the model follows it, so the test
    // waits a further second before comparing the whole list. The same second gives a final pass
    // that wrongly did not wait the time to show itself.
    pumpFor(std::chrono::milliseconds(1000));
    EXPECT_EQ(eventsNamed("recording-transcribing"),
              json::array({nullptr, Controller::preparingSpeechModelText}));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::stopping)
        << "recognition waits for the warm-up";
    EXPECT_EQ(actions(), std::vector<std::string>{"prepare"});

    // The warm-up ends (its worker dies); the final pass then runs on a fresh worker.
    script({step("result", {{"text", "after the warm-up"}})});
    ::kill(workerPIDs().front(), SIGKILL);
    // The new script was put in place before the kill, because the final pass may start its worker
    // as soon as the old one is gone. The dictation has to survive the loss: the failed warm-up is
    // logged once and the recorded audio is transcribed all the same.
    ASSERT_TRUE(pumpUntil([&] { return !delivered.empty(); }, std::chrono::seconds(60)))
        << test::readFile(folder / "logs" / "vell.log");
    EXPECT_EQ(delivered[0].result.text(), "after the warm-up");
    EXPECT_EQ(actions(), (std::vector<std::string>{"prepare", "final"}));
    EXPECT_EQ(logRecords("recognition_preparation_failed").size(), 1u);
    // The third event is null again: it takes the preparing text off the page once the wait is
    // over and real transcription begins.
    EXPECT_EQ(eventsNamed("recording-transcribing"),
              json::array({nullptr, Controller::preparingSpeechModelText, nullptr}));
    ASSERT_TRUE(delivered[0].audio);
    EXPECT_GT(delivered[0].audio->samples.size(), 0u);
    EXPECT_EQ(delivered[0].settings.selectedQualityID, kParakeet);
}

// An empty answer from a prepared session is not believed at once: the same recording goes to a
// fresh worker one more time. The two rows differ in what that second worker says, and in both
// there must be exactly one retry.
TEST_F(DictationStopTest, AnEmptyResultOnAPreparedParakeetSessionIsRetriedOnceOnAFreshOne) {
    const std::string name = "retry_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "RetryMic");
    // A row with a text expects one delivery and no error. A row without one expects no delivery,
    // and its error list holds the sentence for empty recognition.
    struct Case {
        const char* name;
        json retryAnswer;
        std::optional<std::string> text;
        json errors;
    };
    const Case cases[] = {
        {"the retry answers", step("result", {{"text", "second try"}}), "second try", json::array()},
        {"the retry is empty too", step("failed", {{"failureKind", "empty"}}), std::nullopt,
         json::array({std::string(SpeechEngineError::emptyRecognitionDescription)})},
    };
    writeSettings({{"preferredInputDeviceUID", name}});
    start(scriptedOptions());
    controller->requestOnboarding = acceptedOnboarding;
    keepRecognizedText();
    openPage();
    const std::size_t failedBefore = systemLines("dictation failed capture_ms=").size();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        forgetWorkers();
        delivered.clear();
        clearReceived();
        const std::size_t retriesBefore = logRecords("recognition_empty_retry").size();
        // These steps belong to the first worker: ready for the warm-up, then empty for the final
        // pass. The script is replaced once that session is prepared, so the retry's answer is
        // played by the second worker and not by this one.
        script({step("ready"), step("failed", {{"failureKind", "empty"}})});
        listen();
        waitForPreparedSession();
        // What the fresh worker of the retry plays.
        script({each.retryAnswer});
        stopAndWait();
        const auto retries = logRecords("recognition_empty_retry");
        ASSERT_EQ(retries.size(), retriesBefore + 1);
        EXPECT_EQ(retries.back()["fields"]["model"], kParakeet);
        // The prepare and the first final come from the prepared worker, the second final from the
        // worker of the retry. That adds up to three actions by two workers, and a second retry
        // would show up as a fourth action.
        EXPECT_EQ(actions(), (std::vector<std::string>{"prepare", "final", "final"}));
        EXPECT_EQ(workerPIDs().size(), 2u);
        if (each.text) {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0].result.text(), *each.text);
        } else {
            EXPECT_TRUE(delivered.empty());
        }
        EXPECT_EQ(eventsNamed("recording-error"), each.errors);
        // Frees the worker that the retry left parked. If it stayed, the next row could be served
        // by a process that had started on the previous row's script.
        runOnMain(recognition->releaseIdle());
    }
    // Counted over both rows: only the one whose retry is empty too ends as a failed dictation,
    // hence one more line and not two.
    EXPECT_EQ(systemLines("dictation failed capture_ms=").size(), failedBefore + 1);
}

// Fills the kept audio to its limit while a recording is running, so the stop finds no room for
// what was captured since. The words must still be transcribed, and the page is told about the
// limit as well as receiving the text.
TEST_F(DictationStopTest, ABufferFullToTheCapIsStillTranscribedAndTheLimitIsReported) {
    const std::string name = "cap_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "CapMic");
    script({step("ready"), step("result", {{"text", "what was kept"}})});
    startListening(name);
    waitForPreparedSession();
    // Thirty minutes were already kept from interrupted captures: the rest no longer fits.
    controller->recoveredCapture = toneBytes(Controller::recoveredCaptureLimitBytes);

    stopAndWait();
    ASSERT_EQ(delivered.size(), 1u) << test::readFile(folder / "logs" / "vell.log");
    EXPECT_EQ(delivered[0].result.text(), "what was kept");
    ASSERT_TRUE(delivered[0].audio);
    // Exactly the limit, not more: the kept bytes go to recognition whole and the new capture is
    // left out instead of being appended or pushing out older audio.
    EXPECT_EQ(delivered[0].audio->samples.size(), Controller::recoveredCaptureLimitBytes);
    EXPECT_TRUE(logRecords("recording_discarded").empty());
    EXPECT_EQ(eventsNamed("recording-error"), json::array({Controller::recordingLimitText}));
    EXPECT_TRUE(controller->recoveredCapture.empty());
}

// Sets up the state of a stopped recording by hand, with no microphone involved, and removes the
// model folder between the warm-up and the final pass. The stop must then hand back the prepared
// session and ask the user to download the quality.
TEST_F(DictationStopTest, APreparedWhisperSessionWhoseModelFolderVanishedIsHandedBack) {
    start(scriptedOptions());
    keepRecognizedText();
    openPage();
    const fs::path model = folder / "whisper-small";
    fs::create_directories(model);
    // Looks at the disk on each call rather than once, so removing the folder later in the test is
    // enough to make the model count as not installed.
    controller->whisperInstalledDirectory = [model](const std::string&) -> std::optional<fs::path> {
        if (fs::exists(model)) return model;
        return std::nullopt;
    };
    const std::size_t failedBefore = systemLines("dictation failed capture_ms=").size();
    script({step("ready"), stallStep()});
    // The folder still exists while the session is prepared. It goes just before the stop, which
    // leaves a valid prepared session whose model can no longer be found.
    const Uuid prepared = runOnMain(recognition->prepare(Controller::fastQualityID, model));
    ASSERT_NE(recognition->active(), nullptr);

    // A recording that was stopped, as the start and the stop request leave it.
    VellSettings settings = controller->settings;
    settings.selectedQualityID = Controller::fastQualityID;
    // The coordinator is copied, moved forward and then put back with setSessionCoordinator;
    // changes to the copy alone would not reach the controller. The generation that begin returns
    // is passed to the later steps to name the dictation they belong to.
    Controller::SessionCoordinator session = controller->sessionCoordinator();
    const Uuid generation = session.begin(settings);
    session.advance(generation, Stage::listening);
    ASSERT_TRUE(session.requestStop(generation));
    controller->setSessionCoordinator(session);
    controller->usingLiveDictation = true;
    controller->recordingStartedAt = SystemClock::shared().uptime();
    // One second of audible tone. At two bytes a sample, 32'000 bytes make the audio_samples=16000
    // that the log line below must show. Silence would not do here, since it would end as a
    // discarded recording before the model is looked up.
    controller->recoveredCapture = toneBytes(32'000);
    controller->preparedRecognitionID = prepared;
    fs::remove_all(model);

    // Runs the stop directly instead of through toggleRecording, because the stop request was
    // already made on the coordinator above.
    runOnMain(controller->stopAndTranscribe(true));
    EXPECT_EQ(eventsNamed("recording-error"), json::array({Controller::downloadQualityText}));
    EXPECT_EQ(recognition->active(), nullptr) << "the prepared session was cancelled";
    EXPECT_EQ(actions(), std::vector<std::string>{"prepare"});
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    EXPECT_FALSE(controller->preparedRecognitionID);
    EXPECT_TRUE(delivered.empty());
    const auto failed = systemLines("dictation failed capture_ms=");
    ASSERT_EQ(failed.size(), failedBefore + 1);
    EXPECT_NE(failed.back().find("audio_samples=16000 reason=Download this speech quality before dictating."),
              std::string::npos)
        << failed.back();
}

// Two finalizers are called in states they must recognise. The first comes while the session is
// still listening and must leave no trace; the second comes after a stop request but with no live
// recording, and must end the session with the sentence that there is no recording.
TEST_F(DictationStopTest, AFinalizerOutsideStoppingDoesNothingAndOneWithoutARecordingSaysSo) {
    start(scriptedOptions());
    keepRecognizedText();
    openPage();
    Controller::SessionCoordinator session = controller->sessionCoordinator();
    const Uuid generation = session.begin(controller->settings);
    session.advance(generation, Stage::listening);
    controller->setSessionCoordinator(session);
    const double startedAt = SystemClock::shared().uptime();
    controller->recordingStartedAt = startedAt;
    controller->usingLiveDictation = false;
    // Holds a real lease, so that the check for its release after the second finalizer has
    // something to prove.
    controller->sessionModelLease =
        ModelAssetAccess::shared().acquire(NativeModelLocation::bestQualityDirectory(), false);

    // Still listening: nothing at all.
    runOnMain(controller->stopLiveAndFinalize());
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::listening);
    EXPECT_TRUE(logRecords("recording_capture_stopped").empty());
    // Compares the complete list of received events and not just one name, so an event of any
    // subscribed kind would fail the test.
    EXPECT_EQ(received(), json::array());

    // Stopped, but the start never established a recording.
    session = controller->sessionCoordinator();
    ASSERT_TRUE(session.requestStop(generation));
    controller->setSessionCoordinator(session);
    runOnMain(controller->stopAndTranscribe(true));
    EXPECT_EQ(eventsNamed("recording-error"), json::array({Controller::noRecordingText}));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    EXPECT_FALSE(controller->sessionModelLease);
    EXPECT_EQ(controller->recordingStartedAt, startedAt) << "the no-recording ending keeps the instants";
    EXPECT_TRUE(logRecords("recording_discarded").empty());
    EXPECT_TRUE(delivered.empty());
}

// Tests the finish of a live session without a microphone. beginLive puts the engine, the feeder
// and the scripted worker in place, and each test then calls finishLiveTranscription with a
// recording of its own.
class LiveFinishTest : public DictationStopTest {
  protected:
    // A live session on the scripted worker, fed through the controller's feeder by `engine`.
    void beginLive(const std::vector<json>& steps, std::shared_ptr<LocalSpeechEngine> feeding = nullptr) {
        start(scriptedOptions());
        openPage();
        // The script must be there before the session begins, because beginning it starts the
        // worker that plays the first step.
        script(steps);
        runOnMain(controller->bestQualityEngine->beginLiveSession(
            controller->sessionCoordinator().generation(), nullptr));
        controller->activeLiveEngine = controller->bestQualityEngine;
        controller->liveAudioFeeder->beginBuffering();
        // A given engine replaces only the target of the feeder. The live session itself stays on
        // the best-quality engine, so a test can slow down the feeding and still have a real
        // session and worker that must be cancelled.
        controller->liveAudioFeeder->start(feeding ? feeding : controller->bestQualityEngine->blocking());
    }
    // Turns the ending of a finished task into one string that a test can compare. A cancellation
    // is caught first and gets a fixed word, so it cannot be mixed up with the text of another
    // failure. Callers wait for the task to be done before they come here.
    std::string failureOf(const Task<RecognitionResult>& task) {
        try {
            task.result();
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }
};

// The feeder is overrun on purpose. Its live session has then missed audio, so its text cannot be
// used; the finish has to drop it and run a single pass over the full recording.
TEST_F(LiveFinishTest, AFeederThatCouldNotKeepUpFallsBackToOnePassOverTheRecording) {
    // The system log is the process's: earlier cases' lines stay in it.
    const std::string fallbackLine =
        "caption fallback=final-audio reason=" + std::string(OrderedAudioFeeder::queueLimitMessage);
    const std::size_t fallbackLinesBefore = systemLines(fallbackLine).size();
    auto lagging = std::make_shared<LaggingSpeechEngineDouble>();
    beginLive({step("ready"), stallStep()}, lagging);
    const auto feeder = controller->liveAudioFeeder;
    // Offers one second of audio at a time, 32 at most, and stops as soon as the feeder reports
    // its failure. The engine never finishes its first append while the gate is shut, so the
    // chunks pile up in the queue.
    for (int second = 0; second < 32 && !feeder->safetyFailureMessage(); ++second)
        feeder->enqueue(PCM16Audio(toneBytes(32'000), 16'000, 1), feeder->sessionID());
    ASSERT_TRUE(
        pumpUntil([&] { return feeder->safetyFailureMessage().has_value(); }, std::chrono::seconds(30)));
    // Lets the append that is still waiting return, so the finish does not have to deal with a
    // blocked engine as well.
    lagging->released = true;

    // Meant for the worker of the fallback pass. The live worker is already running with its own
    // steps and would only stall.
    script({step("result", {{"text", "from the recording"}})});
    const RecognitionResult result =
        runOnMain(controller->finishLiveTranscription(PCM16Audio(toneBytes(32'000), 16'000, 1)));
    EXPECT_EQ(result.text(), "from the recording");
    EXPECT_FALSE(controller->activeLiveEngine);
    EXPECT_FALSE(controller->bestQualityEngine->session()) << "the live session was cancelled";
    EXPECT_EQ(eventsNamed("recording-caption-fallback"), json::array({Controller::captionFallbackFinalText}));
    // The list holds no request to finish the live session: once the feeder has failed, the live
    // worker is not asked for its text at all.
    EXPECT_EQ(actions(), (std::vector<std::string>{"begin", "final"}));
    EXPECT_EQ(workerPIDs().size(), 2u) << "the live worker went, the pass had its own";
    EXPECT_EQ(systemLines(fallbackLine).size(), fallbackLinesBefore + 1);
}

// White space alone counts as no words. The finish must fail with its own sentence and end the
// live session, and it must not fall back to a pass over the recording, which is why no fallback
// event may appear.
TEST_F(LiveFinishTest, ALiveResultOfOnlyWhiteSpaceFailsAndEndsTheLiveSession) {
    beginLive({step("ready"), step("result", {{"text", " \n\t "}}), stallStep()});
    // The task is kept and spawned rather than run with runOnMain, so that its failure can be read
    // from it afterwards.
    Task<RecognitionResult> finishing =
        controller->finishLiveTranscription(PCM16Audio(toneBytes(32'000), 16'000, 1));
    spawn(test::processExecutor(), finishing);
    ASSERT_TRUE(pumpUntil([&] { return finishing.isDone(); }));
    EXPECT_EQ(failureOf(finishing), Controller::liveNoWordsText);
    EXPECT_FALSE(controller->activeLiveEngine);
    EXPECT_FALSE(controller->bestQualityEngine->session());
    EXPECT_EQ(eventsNamed("recording-caption-fallback"), json::array());
}

TEST_F(LiveFinishTest, ADictationReplacedWhileItsLiveResultIsAwaitedLeavesTheLiveEngineAlone) {
    beginLive({step("ready"), stallStep()});
    Task<RecognitionResult> finishing =
        controller->finishLiveTranscription(PCM16Audio(toneBytes(32'000), 16'000, 1));
    spawn(test::processExecutor(), finishing);
    // The second action is the request to finish, which meets the stall. From here on the finish
    // is known to be waiting for the live result, which is the moment the test needs for replacing
    // the dictation.
    ASSERT_TRUE(pumpUntil([&] { return actions().size() == 2; }, std::chrono::seconds(30)));
    // A newer dictation owns the session; the old worker then fails.
    Controller::SessionCoordinator session = controller->sessionCoordinator();
    // A new begin gives the session a new generation, so the waiting finish no longer owns it when
    // it resumes.
    session.begin(controller->settings);
    controller->setSessionCoordinator(session);
    ::kill(workerPIDs().front(), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return finishing.isDone(); }));
    // The worker was killed, yet the task reports a cancellation and not the worker's failure,
    // because the dictation it worked for has been replaced.
    EXPECT_EQ(failureOf(finishing), "cancelled");
    // The engine must stay set. The newer dictation may be using it, and clearing it here would
    // take the live engine away from a session that this finish does not own.
    EXPECT_EQ(controller->activeLiveEngine, controller->bestQualityEngine);
}

// The cleanup step on the generated model "light-cleanup" stands for, whose answer is fixed.
class CleanupStepTest : public DictationStopTest {
  protected:
    fs::path modelFile = folder / "grammar" / "light-cleanup.gguf";

    void SetUp() override {
        DictationStopTest::SetUp();
        test::writeCleanupModel(modelFile, {" I", " have", " a", " red", " car."});
        // The controller's records, and the ones the cleanup worker reads in the data home.
        for (const fs::path& records : {folder / "accepted", test::workerLegalRecords()})
            test::acceptCleanupTerms(records);
    }
};

// Each row is one way through the cleanup decision, and the early rows also fix its order. The
// first row is off, unaccepted and ineligible at once and must report off; the second is
// unaccepted and ineligible and must report unavailable; protected text is named only after the
// terms are accepted.
TEST_F(CleanupStepTest, TheStepDecidesInOrderAndAsksTheWorkerOnlyWhenEverythingAllows) {
    const fs::path pressure = folder / "pressure";
    const fs::path meminfo = folder / "meminfo";
    // Nine tenths of the memory is available in every row, so the pressure file is the part of
    // these readings that changes.
    test::writeFile(meminfo, "MemTotal: 1000000 kB\nMemAvailable: 900000 kB\n");
    const std::string calm = "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                             "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    const std::string strained = "some avg10=12.00 avg60=5.00 avg300=1.00 total=100\n"
                                 "full avg10=0.50 avg60=0.00 avg300=0.00 total=10\n";
    // Rows use 32 GiB where memory should not matter, and 8 GiB must be refused. The ready row
    // passes with 12'000 << 20 bytes, which is 12'000 / 1024 or about 11.7 GiB, so a machine a
    // little short of a full 12 GiB must still be accepted.
    constexpr std::uint64_t gib = 1ull << 30;
    // How the worker behaves once it is asked: it answers, gets a time limit too short to answer
    // in, or turns down the model file. It makes no difference in the rows that are decided
    // earlier.
    enum class Worker { ready, timesOut, rejectsTheFile };
    struct Case {
        const char* name;
        VellSettings::GrammarLevel level;
        bool accepted;
        bool eligible;
        std::string modelID;
        std::uint64_t memory;
        const std::string* pressureText;
        Worker worker;
        Outcome outcome;
        std::string text;
        // The full log line a skipped cleanup must write; empty where no such line may appear.
        std::string line;
    };
    const std::string input = "i has a red car";
    const auto gentle = VellSettings::GrammarLevel::gentle;
    // The unknown model differs from the real one only in its capital letters, so model IDs must
    // be compared exactly.
    const std::vector<Case> cases = {
        {"off comes first", VellSettings::GrammarLevel::off, false, false, "light-cleanup", 32 * gib, &calm,
         Worker::ready, Outcome::off, input, ""},
        {"terms not accepted", gentle, false, false, "light-cleanup", 32 * gib, &calm, Worker::ready,
         Outcome::unavailable, input, ""},
        {"protected text", gentle, true, false, "light-cleanup", 32 * gib, &calm, Worker::ready,
         Outcome::protected_, input, ""},
        {"unknown model", gentle, true, true, "Light-Cleanup", 32 * gib, &calm, Worker::ready,
         Outcome::unavailable, input, ""},
        {"8 GB", gentle, true, true, "light-cleanup", 8 * gib, &calm, Worker::ready, Outcome::unavailable,
         input, "cleanup skipped reason=memory model=light-cleanup"},
        {"memory pressure", gentle, true, true, "light-cleanup", 32 * gib, &strained, Worker::ready,
         Outcome::unavailable, input, "cleanup skipped reason=memory-pressure state=warning"},
        {"a ready worker", VellSettings::GrammarLevel::thorough, true, true, "light-cleanup", 12'000ull << 20,
         &calm, Worker::ready, Outcome::applied, "I have a red car.", ""},
        {"prepare times out", gentle, true, true, "light-cleanup", 32 * gib, &calm, Worker::timesOut,
         Outcome::preparing, input, ""},
        {"a rejected model file", gentle, true, true, "light-cleanup", 32 * gib, &calm,
         Worker::rejectsTheFile, Outcome::preparing, input, ""},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        test::writeFile(pressure, *each.pressureText);
        Controller::Options given = scriptedOptions();
        // SetUp recorded an acceptance in the first folder. Nothing is written to the other one,
        // so a store that looks there finds that the terms were not accepted.
        given.legalStore =
            VellLegalStore(kAppDirectory / "share" / "Legal", folder / (each.accepted ? "accepted" : "none"));
        given.physicalMemoryBytes = [memory = each.memory] { return memory; };
        given.memoryPressureFiles = std::pair(pressure.string(), meminfo.string());
        const fs::path file = modelFile;
        const Worker worker = each.worker;
        // Captures copies of the path and the behaviour, so the factory holds no reference to the
        // row or the loop.
        given.grammarWorker = [file, worker](std::shared_ptr<NativeRecognitionWorkerClient> speech) {
            // The generated file cannot match the pinned entry; only the rejection row checks it.
            NativeGrammarWorkerClient::Configuration configuration =
                test::cleanupWorkerConfiguration(file, worker == Worker::rejectsTheFile);
            if (worker == Worker::timesOut) configuration.timeoutOverride = 0.001;
            NativeGrammarWorkerClient::Environment environment;
            // Ties the two workers together: before it loads its model, the cleanup client frees
            // the speech worker that is parked. The check on the idle speech worker further down
            // depends on this.
            environment.releaseSpeechIdle = NativeGrammarWorkerClient::releasingIdleWorker(speech);
            return std::make_unique<NativeGrammarWorkerClient>(std::move(configuration),
                                                               std::move(environment));
        };
        start(std::move(given));
        controller->settings.grammarLevel = each.level;
        controller->settings.grammarModelID = each.modelID;
        controller->settings.selectedQualityID = kParakeet;
        // An installer for the real catalog entry whose callbacks do no work. If it stands at
        // failed afterwards, that came from the cleanup step reporting the file and not from a
        // download.
        std::shared_ptr<GrammarModelInstaller> installer = GrammarModelInstaller::create(
            *NativeGrammarCatalog::model("light-cleanup"), test::processExecutor(),
            {[](const NativeGrammarModel&, const auto&, const auto&, std::stop_token) {}, [] {},
             [] { return true; }});
        controller->grammarInstaller = [installer](const std::string& id) {
            return id == "light-cleanup" ? installer : nullptr;
        };
        // A parked speech worker, which the cleanup step frees before its model loads.
        forgetWorkers();
        script({step("result", {{"text", "spoken"}})});
        // One complete transcription leaves its worker parked and idle. That gives each row a
        // speech worker whose survival shows whether cleanup was really started.
        runOnMain(recognition->transcribeOnce(PCM16Audio(toneBytes(32'000), 16'000, 1), kParakeet,
                                              NativeModelLocation::bestQualityDirectory(), std::nullopt));
        ASSERT_NE(recognition->idle(), nullptr);
        const std::size_t linesBefore = systemLines("cleanup skipped").size();

        const NativeEnhancementResponse response =
            runOnMain(controller->grammarCorrection(input, each.eligible));
        EXPECT_EQ(response.outcome, each.outcome) << rawValue(response.outcome);
        EXPECT_EQ(response.text, each.text);
        const auto lines = systemLines("cleanup skipped");
        if (each.line.empty()) {
            EXPECT_EQ(lines.size(), linesBefore);
        } else {
            ASSERT_EQ(lines.size(), linesBefore + 1);
            EXPECT_EQ(lines.back(), each.line);
        }
        // Applied and preparing are the outcomes that get as far as the worker. The comparison
        // works both ways: the parked speech worker must be gone in those rows and must still be
        // there in the others, so a skipped cleanup does not cost the next dictation a restart.
        const bool askedTheWorker = each.outcome == Outcome::applied || each.outcome == Outcome::preparing;
        EXPECT_EQ(recognition->idle() == nullptr, askedTheWorker)
            << "the speech worker goes only before cleanup";
        if (each.outcome != Outcome::applied) {
            EXPECT_FALSE(response.session);
            EXPECT_FALSE(response.request);
            EXPECT_EQ(response.version, 2);
        }
        // A rejected file marks the installation as failed, so the user learns that the model has
        // to be fetched again. A mere timeout gives the same outcome for the text but must leave
        // the installer alone.
        EXPECT_EQ(installer->state().kind() == GrammarModelInstaller::State::Case::failed,
                  each.worker == Worker::rejectsTheFile);
        if (each.worker == Worker::rejectsTheFile) {
            EXPECT_EQ(installer->state().message(), GrammarModelInstaller::rejectedFileMessage);
        }
        // Ends both workers before the controller goes, so that the next row starts with neither
        // of them running.
        runOnMain(controller->grammarWorker->shutdown());
        runOnMain(recognition->releaseIdle());
        controller.reset();
    }
}

// The cleanup worker killed between two dictations: the next cleanup notices the loss, hands the
// text back as it was or cleans it on a fresh worker, and the one after is cleaned again.
TEST_F(CleanupStepTest, AKilledCleanupWorkerCostsAtMostOneCleanup) {
    const fs::path pressure = folder / "pressure";
    const fs::path meminfo = folder / "meminfo";
    test::writeFile(pressure, "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    test::writeFile(meminfo, "MemTotal: 1000000 kB\nMemAvailable: 900000 kB\n");
    Controller::Options given = scriptedOptions();
    given.legalStore = VellLegalStore(kAppDirectory / "share" / "Legal", folder / "accepted");
    given.physicalMemoryBytes = [] { return std::uint64_t{32} << 30; };
    given.memoryPressureFiles = std::pair(pressure.string(), meminfo.string());
    given.grammarWorker = [file = modelFile](std::shared_ptr<NativeRecognitionWorkerClient> speech) {
        NativeGrammarWorkerClient::Environment environment;
        environment.releaseSpeechIdle = NativeGrammarWorkerClient::releasingIdleWorker(speech);
        return std::make_unique<NativeGrammarWorkerClient>(test::cleanupWorkerConfiguration(file, false),
                                                           std::move(environment));
    };
    start(std::move(given));
    controller->settings.grammarLevel = VellSettings::GrammarLevel::gentle;
    controller->settings.grammarModelID = "light-cleanup";
    controller->settings.selectedQualityID = kParakeet;
    const std::string input = "i has a red car";

    NativeEnhancementResponse response = runOnMain(controller->grammarCorrection(input, true));
    ASSERT_EQ(response.outcome, Outcome::applied) << rawValue(response.outcome);
    // Linux keeps only the first 15 characters of a process name, which is why the name is cut
    // short here; a longer one would match nothing.
    const std::vector<int> workers = test::childProcesses("VellNativeEnhan");
    ASSERT_EQ(workers.size(), 1u);
    ::kill(workers.front(), SIGKILL);
    // Waits until the process has gone from the list, so the next cleanup really meets a lost
    // worker and not one that is still dying.
    ASSERT_TRUE(pumpUntil([&] { return test::childProcesses("VellNativeEnhan").empty(); }));

    response = runOnMain(controller->grammarCorrection(input, true));
    if (response.outcome == Outcome::applied) {
        EXPECT_EQ(response.text, "I have a red car.");
    } else {
        EXPECT_EQ(response.text, input) << rawValue(response.outcome);
        // Two endings are allowed, as the client may notice the loss before or after it hands over
        // the text. Unchanged is not one of them: it would claim that the model had read the text
        // and found nothing to correct.
        EXPECT_NE(response.outcome, Outcome::unchanged);
    }
    response = runOnMain(controller->grammarCorrection(input, true));
    EXPECT_EQ(response.outcome, Outcome::applied) << rawValue(response.outcome);
    EXPECT_EQ(response.text, "I have a red car.");
    const std::vector<int> after = test::childProcesses("VellNativeEnhan");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), workers.front());
    runOnMain(controller->grammarWorker->shutdown());
}

// The text, delivery and history step on its own: the session is put where the final
// recognition leaves it, and the step runs as the stop would hold it.
class DeliveryStepTest : public DictationStopTest {
  protected:
    // Gives each row of a test a new page, controller and data folder. The page goes before the
    // controller it talks to, and the folder is removed after both, so nothing can write to it in
    // between. Without options it uses the plain ones, with no scripted speech worker, because
    // this step starts after recognition.
    void fresh(std::optional<Controller::Options> given = std::nullopt) {
        page.reset();
        controller.reset();
        fs::remove_all(dataDirectory());
        start(given ? std::move(*given) : options());
        // The log outlives each controller: wait for this page's own line.
        const std::size_t pagesBefore = logRecords("interface_ready").size();
        openPage();
        ASSERT_TRUE(pumpUntil([&] { return logRecords("interface_ready").size() > pagesBefore; }));
    }

    // Starts from a new coordinator and not a copy, so a delivery committed earlier in the same
    // test does not carry over. The stages are passed in their real order because a stop can be
    // requested only while listening. It uses EXPECT, since ASSERT cannot be used in a function
    // that returns a value.
    Uuid recognizing(const VellSettings& snapshot) {
        Controller::SessionCoordinator session;
        const Uuid generation = session.begin(snapshot);
        session.advance(generation, Stage::listening);
        EXPECT_TRUE(session.requestStop(generation));
        session.advance(generation, Stage::recognizing);
        controller->setSessionCoordinator(session);
        return generation;
    }

    // Two and a half seconds of capture; no live session.
    Controller::RecognizedDictation dictation(const Uuid& generation, const VellSettings& snapshot,
                                              RecognitionResult result) {
        // Filled by position, so the order must follow the struct. The fifth value is the start of
        // the capture; setting it 2.5 seconds back makes the reported duration at least 2500 ms.
        return {
            generation,   snapshot,         std::nullopt, std::nullopt, SystemClock::shared().uptime() - 2.5,
            std::nullopt, std::move(result)};
    }

    // Starts the step as the finalization; the caller pumps.
    Task<void> begin(Controller::RecognizedDictation recognized) {
        // The lambda takes what it needs as parameters and captures nothing. A coroutine keeps its
        // parameters in its own frame, while captures live in the lambda object, which is gone at
        // the end of this statement, before the task has run.
        Task<void> task = [](std::shared_ptr<Controller> owner,
                             Controller::RecognizedDictation given) -> Task<void> {
            co_await owner->deliverDictation(std::move(given));
        }(controller, std::move(recognized));
        // Stored before the task is spawned, so a cancel or a quit that arrives during the step
        // finds it where a real stop would have put it.
        controller->transcriptionTask = task;
        spawn(test::processExecutor(), task);
        return task;
    }
    // Runs the step to its end and returns its exception, or null when it succeeded. Passing the
    // failure on as an exception_ptr lets a test turn it into the sentence the user would see.
    std::exception_ptr deliver(Controller::RecognizedDictation recognized) {
        Task<void> task = begin(std::move(recognized));
        EXPECT_TRUE(pumpUntil([&] { return task.isDone(); }, std::chrono::seconds(30)));
        // A real stop clears this task itself. Here the step runs without that stop, so the helper
        // has to do it.
        controller->transcriptionTask.reset();
        try {
            task.result();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // The newest record comes first; the tests rely on this when they take the front one or index
    // the list.
    std::vector<TranscriptRecord> history() { return runOnMain(controller->dataStore->history()); }

    // The general clipboard's text as another client reads it.
    std::optional<std::string> clipboardText() {
        const NativeClipboardSnapshotClient reader(kAppDirectory / "bin" / "VellNativeClipboardWorker",
                                                   {30.0, 25.0});
        const std::optional<ClipboardSnapshot> snapshot = runOnMain(reader.snapshot("CLIPBOARD"));
        // An empty clipboard and one without UTF-8 text both give no value, so a comparison with
        // an expected text fails instead of matching an empty string.
        if (!snapshot || snapshot->items.empty()) return std::nullopt;
        const auto& values = snapshot->items[0].values;
        const auto found = values.find("UTF8_STRING");
        if (found == values.end()) return std::nullopt;
        return std::string(found->second.begin(), found->second.end());
    }
};

// Delivers the same words under different settings and compares every place they end up: the
// clipboard, the page event, both logs and the saved record. In the two rows with blocked storage
// the words must still be delivered, with a warning in place of a history ID.
TEST_F(DeliveryStepTest, RecordAndPayloadFollowTheSettings) {
    namespace Pipeline = VellTranscriptPipeline;
    const std::string spoken = "so um we deploy the kubernetes cluster today";
    struct Case {
        const char* name;
        // Changes the snapshot that the dictation carries and not the controller's settings, since
        // the step has to follow the settings the recording began with.
        std::function<void(VellSettings&)> change;
        // History kept in a directory where its file belongs.
        bool historyBlocked = false;
        bool savedTerm = false;
        // A file where the data folder belongs.
        bool dataFolderIsAFile = false;
    };
    // The limit rows rely on the earlier entry saved below. With it the new record makes two, so a
    // limit of 1 leaves one of them, and both stay once automatic cleaning is off.
    const std::vector<Case> cases = {
        {"plain", [](VellSettings&) {}},
        {"a trailing space", [](VellSettings& s) { s.appendTrailingSpace = true; }},
        {"formatting on", [](VellSettings& s) { s.formatOutput = true; }},
        {"cleanup on but not accepted",
         [](VellSettings& s) { s.grammarLevel = VellSettings::GrammarLevel::gentle; }},
        {"a saved term", [](VellSettings& s) { s.personalVocabulary = {"Kubernetes"}; }, false, true},
        {"auto-paste on with no destination", [](VellSettings& s) { s.autoPaste = true; }},
        {"history cleaned to its limit", [](VellSettings& s) { s.historyLimit = 1; }},
        {"automatic cleaning off",
         [](VellSettings& s) {
             s.historyLimit = 1;
             s.automaticallyCleanHistory = false;
         }},
        {"history cannot be saved", [](VellSettings&) {}, true},
        {"the data folder is a file", [](VellSettings&) {}, false, false, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        fresh();
        VellSettings snapshot = controller->settings;
        snapshot.selectedQualityID = kParakeet;
        each.change(snapshot);
        controller->recordingDeviceName = "Desk Mic";

        const Uuid earlierID = Uuid::random();
        if (each.historyBlocked) {
            // A directory in the place of the history file makes reading it fail with the system's
            // message, which the warning must then quote.
            fs::create_directories(controller->dataStore->historyURL());
        } else if (each.dataFolderIsAFile) {
            fs::remove_all(dataDirectory());
            test::writeFile(dataDirectory(), "not a folder");
        } else {
            TranscriptRecord::Fields earlier;
            earlier.id = earlierID;
            earlier.text = "an earlier entry";
            // Far older than a record made now, so when the limit is 1 this is the entry that has
            // to go.
            earlier.createdAt = 100;
            earlier.qualityID = kParakeet;
            runOnMain(controller->dataStore->appendTranscript(TranscriptRecord(earlier), std::nullopt));
        }
        const std::size_t deliveredLines = logRecords("dictation_delivered").size();
        const std::size_t failedLines = logRecords("history_save_failed").size();
        const std::size_t copiedLines = systemLines("dictation delivery=copied").size();
        const std::size_t timingLines = systemLines("dictation capture_ms=").size();

        // The landed pipeline with the same settings gives the expected texts.
        const TranscriptPipelineResult pipeline =
            Pipeline::process(spoken, spoken, snapshot.wordReplacements, snapshot.personalVocabulary,
                              snapshot.spellModeArmed, snapshot.removeFillerWords);
        // Checks the table itself: the lower-case word must really be matched by the saved term,
        // or the later expectations on the vocabulary would say nothing.
        ASSERT_EQ(pipeline.savedTermApplied, each.savedTerm);
        const std::string cleaned = Pipeline::normalizedText(pipeline.text);
        // The two texts are used differently: the record and the event's text hold the cleaned
        // one, while the clipboard and formatted_text hold this one. The trailing space is added
        // on the clipboard alone.
        const std::string finalText =
            snapshot.formatOutput ? VellParagraphFormatter::format(cleaned) : cleaned;
        const bool cleanupOn = snapshot.grammarLevel != VellSettings::GrammarLevel::off;

        const Uuid generation = recognizing(snapshot);
        // The third argument has blanks around the words, while the event and the record must show
        // the raw text trimmed. The last two numbers are the recognition and vocabulary times that
        // come back as 640 and 25 below.
        const RecognitionResult result(spoken, true, "  " + spoken + "\n",
                                       VocabularyCorrection{spoken, VocabularyCorrectionOutcome::unchanged},
                                       640, 25);
        ASSERT_EQ(deliver(dictation(generation, snapshot, result)), nullptr);
        EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
        EXPECT_TRUE(controller->sessionCoordinator().deliveryCommitted());

        EXPECT_EQ(clipboardText(), finalText + (snapshot.appendTrailingSpace ? " " : ""));
        const std::string reason = snapshot.autoPaste ? "noDestination" : "disabled";

        const json transcripts = eventsNamed("transcript");
        ASSERT_EQ(transcripts.size(), 1u);
        const json& payload = transcripts[0];
        // Checks the event against the page's own rules. The field count after it catches a field
        // that was added or lost without a matching change here.
        EXPECT_EQ(PageEvent::payloadProblem(PageEvent::transcript, payload), std::nullopt) << payload.dump();
        EXPECT_EQ(payload.size(), 19u) << payload.dump();
        EXPECT_EQ(payload["clipboard_warning"], nullptr) << "nothing was pasted";
        EXPECT_EQ(payload["text"], cleaned);
        EXPECT_EQ(payload["raw_text"], spoken);
        EXPECT_EQ(payload["formatted_text"], finalText);
        EXPECT_EQ(payload["rewritten"], false);
        EXPECT_EQ(payload["correction"], cleanupOn ? "unavailable" : "off");
        EXPECT_EQ(payload["language"], "en");
        EXPECT_EQ(payload["transcribe_ms"], 640);
        EXPECT_EQ(payload["vocabulary_ms"], 25);
        EXPECT_EQ(payload["vocabulary_correction"], each.savedTerm ? "applied" : "unchanged");
        const std::int64_t grammarMs = payload["grammar_ms"];
        // With a cleanup time of 0 ms the total is 640 + 25 = 665, although the capture alone took
        // at least 2500 ms.
        EXPECT_EQ(payload["total_ms"], 640 + 25 + grammarMs) << "capture and delivery are not counted";
        const std::int64_t durationMs = payload["duration_ms"];
        EXPECT_GE(durationMs, 2500);
        EXPECT_LT(durationMs, 60'000);
        EXPECT_EQ(payload["replacement_applied"], false);
        // Stays false even in the row that asks for pasting: it tells what happened, and with no
        // destination the text was only copied.
        EXPECT_EQ(payload["auto_paste"], false);
        EXPECT_EQ(payload["delivery_reason"], reason);
        // The chosen model is named although it never ran, so a cleanup that was wanted but not
        // possible can be told from one that was switched off.
        EXPECT_EQ(payload["grammar_model"], cleanupOn ? json("light-cleanup") : json(nullptr));
        EXPECT_TRUE(eventsNamed("recording-error").empty());

        EXPECT_EQ(logRecords("dictation_delivered").size(), deliveredLines + 1);
        EXPECT_EQ(logRecords("dictation_delivered").back()["fields"],
                  json({{"delivery", "copied"}, {"reason", reason}}));
        EXPECT_EQ(systemLines("dictation delivery=copied").size(), copiedLines + 1);
        EXPECT_EQ(systemLines("dictation delivery=copied").back(),
                  "dictation delivery=copied reason=" + reason);
        const auto timing = systemLines("dictation capture_ms=");
        ASSERT_EQ(timing.size(), timingLines + 1);
        EXPECT_NE(timing.back().find(" model_ready_ms=-1 final_ms=640 vocabulary_ms=25 vocabulary=" +
                                     std::string(each.savedTerm ? "applied" : "unchanged") + " grammar_ms="),
                  std::string::npos)
            << timing.back();
        const json completed = logRecords("dictation_completed").back()["fields"];
        EXPECT_EQ(completed["model"], kParakeet);
        EXPECT_EQ(completed["duration_ms"], std::to_string(durationMs));
        EXPECT_EQ(completed["transcription_ms"], "640");
        EXPECT_EQ(completed["delivery"], "copied");

        if (each.historyBlocked || each.dataFolderIsAFile) {
            EXPECT_EQ(payload["history_id"], nullptr);
            // The store's sentence says why: what stands in the history's or the folder's place.
            EXPECT_EQ(payload["history_warning"],
                      PageEvent::historyUnsavedWarningBecause(
                          each.historyBlocked
                              ? "Couldn\u2019t read " + controller->dataStore->historyURL().string() +
                                    ": Is a directory."
                              : std::string(VellDataStoreError().what())));
            // The entry is not lost with the failed write; it waits in memory until a later save
            // can take it along.
            EXPECT_EQ(controller->unsavedHistory.size(), 1u) << "kept for the next save";
            ASSERT_EQ(logRecords("history_save_failed").size(), failedLines + 1);
            EXPECT_EQ(logRecords("history_save_failed").back()["fields"],
                      json({{"reason", "storage_unavailable"}}));
            // The checks after this read the stored history, which these two rows have made
            // unusable.
            continue;
        }
        EXPECT_EQ(logRecords("history_save_failed").size(), failedLines);
        EXPECT_EQ(payload["history_warning"], nullptr);
        const std::vector<TranscriptRecord> records = history();
        const bool pruned = snapshot.automaticallyCleanHistory && snapshot.historyLimit == 1;
        ASSERT_EQ(records.size(), pruned ? 1u : 2u);
        const TranscriptRecord& record = records.front();
        EXPECT_EQ(payload["history_id"], record.id().string());
        EXPECT_NE(record.id(), earlierID);
        EXPECT_EQ(record.text(), cleaned);
        // Records count their seconds from a reference date and not from the Unix epoch, so the
        // wall clock is shifted before the comparison. A minute of slack covers a slow run.
        EXPECT_NEAR(record.createdAt(), SystemClock::shared().wall() - kReferenceDateUnixSeconds, 60);
        EXPECT_EQ(record.qualityID(), kParakeet);
        EXPECT_EQ(record.durationMilliseconds(), durationMs);
        EXPECT_EQ(record.transcriptionMilliseconds(), 640);
        EXPECT_FALSE(record.wasAutoPasted());
        EXPECT_EQ(record.application(), "the active app");
        EXPECT_EQ(record.language(), "en");
        EXPECT_EQ(record.deviceName(), "Desk Mic");
        EXPECT_EQ(record.rawText(), spoken);
        // The record keeps a formatted text only if formatting was on, unlike the event, which
        // carries one in every case.
        EXPECT_EQ(record.formattedText(), snapshot.formatOutput ? std::optional(finalText) : std::nullopt);
        EXPECT_EQ(record.vocabularyMilliseconds(), 25);
        EXPECT_EQ(record.vocabularyCorrection(), each.savedTerm ? VocabularyCorrectionOutcome::applied
                                                                : VocabularyCorrectionOutcome::unchanged);
        EXPECT_FALSE(record.replacementApplied());
        EXPECT_EQ(record.grammarMilliseconds(), grammarMs);
        EXPECT_EQ(record.grammarModelID(),
                  cleanupOn ? std::optional<std::string>("light-cleanup") : std::nullopt);
        EXPECT_EQ(record.correction(), cleanupOn ? Outcome::unavailable : Outcome::off);
        EXPECT_FALSE(record.wasManuallyEdited());
    }
}

// The dictation remembers the ID of the spell mode request that was current when it began.
// Delivery disarms spell mode if that ID is still the controller's; a new ID means the user armed
// it again for the next dictation, and that must survive.
TEST_F(DeliveryStepTest, SpellModeIsDisarmedOnlyWhenThisDictationConsumedTheRequest) {
    for (const bool armedAgain : {false, true}) {
        SCOPED_TRACE(armedAgain ? "armed again meanwhile" : "consumed");
        fresh();
        controller->settings.spellModeArmed = true;
        controller->sessionSpellModeRequest = controller->spellModeRequest;
        VellSettings snapshot = controller->settings;
        const Uuid generation = recognizing(snapshot);
        if (armedAgain) controller->spellModeRequest = Uuid::random();
        ASSERT_EQ(deliver(dictation(generation, snapshot, RecognitionResult("a b c", true))), nullptr);
        EXPECT_EQ(eventsNamed("transcript").size(), 1u);
        EXPECT_EQ(controller->settings.spellModeArmed, armedAgain);
        // The disarmed state has to reach the stored settings too, or spell mode would be armed
        // again after a restart.
        if (!armedAgain) {
            EXPECT_EQ(storedSettings()["spellModeArmed"], false);
        }
    }
}

// The recognised text is just a marker for blank audio, which the pipeline removes, so nothing is
// left to deliver. The step must throw before it writes a record or sends a transcript.
TEST_F(DeliveryStepTest, TextWithNothingToDeliverFailsWithoutARecord) {
    fresh();
    const VellSettings snapshot = controller->settings;
    const Uuid generation = recognizing(snapshot);
    const std::exception_ptr failure =
        deliver(dictation(generation, snapshot, RecognitionResult("[BLANK_AUDIO]", true)));
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(Controller::finalizationFailureMessage(failure), Controller::noClearPhraseText);
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::recognizing) << "the failure path ends it";
    EXPECT_TRUE(eventsNamed("transcript").empty());
}

TEST_F(DeliveryStepTest, AnInterruptedCaptureIsDeliveredThenReported) {
    fresh();
    const VellSettings snapshot = controller->settings;
    const Uuid generation = recognizing(snapshot);
    Controller::RecognizedDictation recognized =
        dictation(generation, snapshot, RecognitionResult("what we heard", true));
    // Marks the capture as cut short. The step still has words to deliver, so this must lead to a
    // notice after the text and not to a failure in its place.
    recognized.captureFailure = "The microphone stopped.";
    ASSERT_EQ(deliver(std::move(recognized)), nullptr);
    pumpFor(std::chrono::milliseconds(300));
    json order = json::array();
    // Each received entry starts with its event name. Collecting the two names in order of arrival
    // proves that the words come first, which separate counts could not show.
    for (const json& each : received())
        if (each[0] == "transcript" || each[0] == "recording-error") order.push_back(each[0]);
    EXPECT_EQ(order, json::array({"transcript", "recording-error"}));
    EXPECT_EQ(eventsNamed("recording-error"), json::array({Controller::captureInterruptedText}));
    EXPECT_EQ(logRecords("recording_partial_delivered").back()["fields"],
              json({{"reason", "capture_interrupted"}}));
    EXPECT_EQ(history().size(), 1u);
}

// The whole way from a stop to a saved record, with the step the application uses.
TEST_F(DeliveryStepTest, AStoppedDictationIsDeliveredAndRecorded) {
    const std::string name = "whole_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "WholeMic");
    script({step("ready"), step("result", {{"text", "um the build is green"}})});
    startListening(name);
    // startListening put in a step that merely collects the recognised text. Clearing it lets the
    // controller run its own delivery.
    controller->deliverRecognizedText = nullptr;
    waitForPreparedSession();
    const VellSettings snapshot = controller->sessionSettings();
    // Calls the pipeline with the settings this recording took at its start, so the expected text
    // follows the default for filler words instead of assuming whether \"um\" is removed.
    const std::string expected =
        VellTranscriptPipeline::process("um the build is green", "um the build is green", {}, {}, false,
                                        snapshot.removeFillerWords)
            .text;

    stopAndWait();
    const json transcripts = eventsNamed("transcript");
    ASSERT_EQ(transcripts.size(), 1u) << test::readFile(folder / "logs" / "vell.log");
    EXPECT_EQ(transcripts[0]["text"], expected);
    EXPECT_TRUE(eventsNamed("recording-error").empty());
    const std::vector<TranscriptRecord> records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(transcripts[0]["history_id"], records[0].id().string());
    EXPECT_EQ(records[0].text(), expected);
    EXPECT_EQ(records[0].deviceName(), "WholeMic");
    // waitForPreparedSession let the capture run for another 400 ms once the session was ready, so
    // the recording cannot be shorter than that.
    EXPECT_GE(records[0].durationMilliseconds(), 400);
    EXPECT_EQ(clipboardText(), expected);
    EXPECT_EQ(logRecords("dictation_completed").back()["fields"]["delivery"], "copied");
    EXPECT_FALSE(controller->sessionModelLease);
    EXPECT_FALSE(controller->usingLiveDictation);
}

// The cleanup worker killed while a dictation waits on its correction (the real worker on a
// generated model): the dictation is delivered and saved as the pipeline left it, the page is
// told the cleanup did not run, and no error is shown.
TEST_F(DeliveryStepTest, ACleanupWorkerKilledDuringTheCorrectionStillDeliversAndSaves) {
    const fs::path modelFile = folder / "grammar" / "light-cleanup.gguf";
    test::writeCleanupModel(modelFile, {" I", " have", " a", " red", " car."});
    for (const fs::path& records : {folder / "accepted", test::workerLegalRecords()})
        test::acceptCleanupTerms(records);
    const fs::path pressure = folder / "pressure";
    const fs::path meminfo = folder / "meminfo";
    test::writeFile(meminfo, "MemTotal: 1000000 kB\nMemAvailable: 900000 kB\n");
    test::writeFile(pressure, "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    const std::string name = "cleanup_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "CleanupMic");
    script({step("ready"), step("result", {{"text", "um the build is green"}})});
    // Written to the settings file before the start and not set on the controller later, because
    // the recording takes its own copy of the settings when it begins.
    writeSettings(
        {{"preferredInputDeviceUID", name}, {"grammarLevel", "gentle"}, {"grammarModelID", "light-cleanup"}});
    Controller::Options given = scriptedOptions();
    given.legalStore = VellLegalStore(kAppDirectory / "share" / "Legal", folder / "accepted");
    given.physicalMemoryBytes = [] { return std::uint64_t{32} << 30; };
    given.memoryPressureFiles = std::pair(pressure.string(), meminfo.string());
    given.grammarWorker = [modelFile](std::shared_ptr<NativeRecognitionWorkerClient> speech) {
        NativeGrammarWorkerClient::Environment environment;
        environment.releaseSpeechIdle = NativeGrammarWorkerClient::releasingIdleWorker(speech);
        return std::make_unique<NativeGrammarWorkerClient>(test::cleanupWorkerConfiguration(modelFile, false),
                                                           std::move(environment));
    };
    start(std::move(given));
    controller->requestOnboarding = acceptedOnboarding;
    openPage();
    listen();
    waitForPreparedSession();
    const VellSettings snapshot = controller->sessionSettings();
    ASSERT_EQ(snapshot.grammarLevel, VellSettings::GrammarLevel::gentle);
    const std::string expected =
        VellTranscriptPipeline::process("um the build is green", "um the build is green", {}, {}, false,
                                        snapshot.removeFillerWords)
            .text;

    // The recording shut the worker down; the cleanup starts one, which loads the model, answers
    // and waits (in poll) for the correction. Held still right then, it gets the correction and
    // dies with it unanswered.
    controller->toggleRecording();
    std::vector<int> workers;
    // Looks for one narrow moment. The model file in the process's memory map shows that loading
    // has begun, and a wait channel naming poll shows that the worker sleeps until input comes.
    // The worker is stopped inside the condition itself, so the loop does not turn between seeing
    // that moment and freezing it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            workers = test::childProcesses("VellNativeEnhan");
            // The count is checked before the first entry is used, since the list is empty until
            // the worker has started.
            if (controller->sessionCoordinator().stage() != Stage::cleaning || workers.size() != 1)
                return false;
            const std::string proc = "/proc/" + std::to_string(workers.front());
            if (test::readFile(proc + "/maps").find(modelFile.native()) == std::string::npos ||
                test::readFile(proc + "/wchan").find("poll") == std::string::npos)
                return false;
            ::kill(workers.front(), SIGSTOP);
            return true;
        },
        std::chrono::seconds(60)))
        << test::readFile(folder / "logs" / "vell.log");
    // Gives the controller time to send the correction to the frozen worker. The stage must still
    // be cleaning afterwards, which shows that the step is waiting for an answer when the worker
    // is killed.
    pumpFor(std::chrono::milliseconds(500));
    ASSERT_EQ(controller->sessionCoordinator().stage(), Stage::cleaning);
    ::kill(workers.front(), SIGKILL);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return controller->sessionCoordinator().stage() == Stage::idle && !controller->transcriptionTask;
        },
        std::chrono::seconds(60)));

    const json transcripts = eventsNamed("transcript");
    ASSERT_EQ(transcripts.size(), 1u) << test::readFile(folder / "logs" / "vell.log");
    EXPECT_EQ(transcripts[0]["text"], expected);
    EXPECT_EQ(transcripts[0]["rewritten"], false);
    // Failed, and not unavailable: the cleanup was started and then lost, while unavailable stands
    // for one that could not be tried.
    EXPECT_EQ(transcripts[0]["correction"], "failed");
    EXPECT_EQ(transcripts[0]["history_warning"], nullptr);
    EXPECT_TRUE(eventsNamed("recording-error").empty());
    const std::vector<TranscriptRecord> records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(transcripts[0]["history_id"], records[0].id().string());
    EXPECT_EQ(records[0].text(), expected);
    EXPECT_EQ(clipboardText(), expected);
    EXPECT_EQ(logRecords("dictation_completed").size(), 1u);
    EXPECT_EQ(records[0].correction(), GrammarCorrectionOutcome::failed);
    // The next cleanup runs on a fresh worker.
    const NativeEnhancementResponse next = runOnMain(controller->grammarCorrection("i has a red car", true));
    EXPECT_EQ(next.outcome, GrammarCorrectionOutcome::applied) << rawValue(next.outcome);
    EXPECT_EQ(next.text, "I have a red car.");
    runOnMain(controller->grammarWorker->shutdown());
}

// A cleanup worker that never answers keeps the step in cleaning until the user cancels.
TEST_F(DeliveryStepTest, ACancelDuringCleanupLeavesNothingBehind) {
    const fs::path modelFile = folder / "grammar" / "light-cleanup.gguf";
    test::writeFile(modelFile, "not read");
    const fs::path pressure = folder / "pressure";
    const fs::path meminfo = folder / "meminfo";
    test::writeFile(meminfo, "MemTotal: 1000000 kB\nMemAvailable: 900000 kB\n");
    test::writeFile(pressure, "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    const fs::path cleanupScript = folder / "cleanup-script.json";
    const fs::path cleanupPIDs = folder / "cleanup-pids";
    // The scripted worker logs its process ID to this file. The file's appearance is the sign that
    // the cleanup worker has started, and its one step then never answers.
    test::writeFile(cleanupScript, json{{"steps", {stallStep()}}, {"pidLog", cleanupPIDs.native()}}.dump());
    test::acceptCleanupTerms(folder / "accepted");
    Controller::Options given = options();
    given.legalStore = VellLegalStore(kAppDirectory / "share" / "Legal", folder / "accepted");
    given.physicalMemoryBytes = [] { return std::uint64_t{32} << 30; };
    given.memoryPressureFiles = std::pair(pressure.string(), meminfo.string());
    // Leaves the speech client unused and passes an empty environment, since this test has no
    // parked speech worker to free.
    given.grammarWorker = [cleanupScript, modelFile](std::shared_ptr<NativeRecognitionWorkerClient>) {
        NativeGrammarWorkerClient::Configuration configuration;
        configuration.workerURL = test::kScriptedWorker;
        configuration.arguments = {cleanupScript.native()};
        configuration.modelLocation = [modelFile](const NativeGrammarModel&) { return modelFile; };
        configuration.requireInstallation = false;
        // Far longer than the 30 seconds the test waits for anything, so the cleanup cannot end by
        // its own time limit and the cancel has to be what ends it.
        configuration.timeoutOverride = 120;
        return std::make_unique<NativeGrammarWorkerClient>(std::move(configuration),
                                                           NativeGrammarWorkerClient::Environment{});
    };
    fresh(std::move(given));
    VellSettings snapshot = controller->settings;
    snapshot.grammarLevel = VellSettings::GrammarLevel::gentle;
    snapshot.grammarModelID = "light-cleanup";
    // The clipboard may hold text from before this test, so it is compared with its earlier
    // content and not expected to be empty.
    const std::optional<std::string> clipboardBefore = clipboardText();

    const Uuid generation = recognizing(snapshot);
    Task<void> task = begin(dictation(generation, snapshot, RecognitionResult("keep this private", true)));
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(cleanupPIDs); }, std::chrono::seconds(30)))
        << "the cleanup worker never started";
    ASSERT_EQ(controller->sessionCoordinator().stage(), Stage::cleaning);
    controller->cancelRecording();
    // The step and the cancel are separate tasks, and both have to end before the checks can tell
    // that nothing more will follow.
    ASSERT_TRUE(
        pumpUntil([&] { return task.isDone() && !controller->cancellationTask; }, std::chrono::seconds(30)));

    EXPECT_EQ(eventsNamed("recording-cancelled").size(), 1u);
    EXPECT_TRUE(eventsNamed("transcript").empty());
    EXPECT_TRUE(eventsNamed("recording-error").empty());
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(clipboardText(), clipboardBefore) << "nothing was written";
    EXPECT_TRUE(logRecords("dictation_delivered").empty());
    EXPECT_TRUE(logRecords("dictation_completed").empty());
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
}

// Quitting right after the text reached the clipboard still leaves its history entry, and the
// termination clean-up waits for it.
// History on a disk that is full: the words are delivered and the page says why the entry was not
// saved; the entry is kept and saved with the next dictation once there is room again, and one
// still waiting when the application quits is saved then.
TEST_F(DeliveryStepTest, AnEntryAFullDiskKeptOutIsSavedWithTheNextOneOrAtQuit) {
    test::PrivateMounts mounts;
    // Mounting needs rights that not every machine grants, so the test is skipped with the reason
    // instead of failing there.
    if (const auto reason = mounts.enter()) GTEST_SKIP() << *reason;
    fresh();
    // Mounted after fresh(), which removes the data folder and could not do so with a file system
    // mounted on it. The small size lets the test fill it quickly without touching the real disk.
    ASSERT_TRUE(mounts.mountSmallFileSystem(dataDirectory(), 256 * 1024)) << std::strerror(errno);
    const fs::path filler = dataDirectory() / "filler";
    // Appends blocks of 4096 bytes until a write fails. The flush after each block is needed
    // because a buffered stream could report success before the disk has refused the data. Opening
    // for append lets a later call top up a filler that is still there.
    const auto fill = [&] {
        std::ofstream out(filler, std::ios::binary | std::ios::app);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    };
    // Runs one dictation and returns its transcript event, the last one because earlier dictations
    // in this test have sent theirs to the same page. The clipboard check sits in here because a
    // full disk must not hold up any of the deliveries.
    const auto dictate = [&](const std::string& text) -> json {
        const VellSettings snapshot = controller->settings;
        const Uuid generation = recognizing(snapshot);
        EXPECT_EQ(deliver(dictation(generation, snapshot, RecognitionResult(text, true))), nullptr);
        EXPECT_EQ(clipboardText(), text) << "delivered whatever the history";
        const json transcripts = eventsNamed("transcript");
        return transcripts.empty() ? json() : transcripts.back();
    };

    fill();
    const std::size_t failedLines = logRecords("history_save_failed").size();
    const json first = dictate("written on a full disk");
    EXPECT_EQ(PageEvent::payloadProblem(PageEvent::transcript, first), std::nullopt) << first.dump();
    EXPECT_EQ(first["history_id"], nullptr);
    const std::string warning =
        first["history_warning"].is_string() ? first["history_warning"].get<std::string>() : "";
    // The start and the end of the warning are compared separately, as the part between them names
    // what could not be saved and is left open.
    EXPECT_TRUE(warning.starts_with(std::string(PageEvent::historyUnsavedWarning) + " Couldn\u2019t save "))
        << warning;
    EXPECT_TRUE(warning.ends_with(": No space left on device. " + std::string(PageEvent::historyRetryText)))
        << warning;
    EXPECT_EQ(logRecords("history_save_failed").size(), failedLines + 1);
    ASSERT_EQ(controller->unsavedHistory.size(), 1u);
    EXPECT_TRUE(history().empty());
    // History lists it all the same, marked as not saved yet.
    const auto listed = [&] {
        const json payload = test::runOnMain(controller->nativeRequest("/history", "GET", json::object()));
        std::vector<std::pair<std::string, bool>> rows;
        for (const json& row : payload.at("items"))
            rows.emplace_back(row.at("transcript").get<std::string>(), row.value("unsaved", false));
        EXPECT_EQ(payload.at("total"), rows.size());
        return rows;
    };
    using Rows = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(listed(), (Rows{{"written on a full disk", true}}));
    // Edited while it waits: the edit waits with it, still on the full disk.
    const std::string keptID = controller->unsavedHistory[0].id().string();
    // The entry exists only in memory at this point, so the edit has to find it there. It must
    // answer like an edit of a saved entry, apart from the mark that it is still unsaved.
    const json edited = test::runOnMain(
        controller->nativeRequest("/history/" + keptID, "PUT", {{"transcript", "edited on a full disk"}}));
    EXPECT_EQ(edited.at("transcript"), "edited on a full disk");
    EXPECT_EQ(edited.at("manually_edited"), true);
    EXPECT_EQ(edited.at("unsaved"), true);
    EXPECT_EQ(listed(), (Rows{{"edited on a full disk", true}}));

    // Space freed: the next dictation saves both, the kept one first, and the marks go.
    fs::remove(filler);
    const json second = dictate("written after space was freed");
    EXPECT_EQ(second["history_warning"], nullptr);
    std::vector<TranscriptRecord> records = history();
    ASSERT_EQ(records.size(), 2u);
    // Two entries were written by this save, and the event must name the new one. It stands first
    // although it was written last.
    EXPECT_EQ(second["history_id"], records[0].id().string());
    EXPECT_EQ(records[0].text(), "written after space was freed");
    EXPECT_EQ(records[1].text(), "edited on a full disk");
    EXPECT_TRUE(records[1].wasManuallyEdited());
    EXPECT_TRUE(controller->unsavedHistory.empty());
    EXPECT_EQ(listed(), (Rows{{"written after space was freed", false}, {"edited on a full disk", false}}));

    // One kept back and deleted while it waits is gone for good: no later save writes it.
    fill();
    dictate("deleted while it waits");
    // There must be exactly one waiting entry, since the delete below takes its ID from the front
    // of the list.
    ASSERT_EQ(controller->unsavedHistory.size(), 1u);
    EXPECT_EQ(listed().front(), (std::pair<std::string, bool>("deleted while it waits", true)));
    test::runOnMain(controller->nativeRequest("/history/" + controller->unsavedHistory[0].id().string(),
                                              "DELETE", json::object()));
    EXPECT_TRUE(controller->unsavedHistory.empty());
    EXPECT_EQ(listed(), (Rows{{"written after space was freed", false}, {"edited on a full disk", false}}));

    // Full again, freed only before the quit: the quit saves it.
    fill();
    const json third = dictate("kept until the quit");
    EXPECT_EQ(third["history_id"], nullptr);
    ASSERT_EQ(controller->unsavedHistory.size(), 1u);
    fs::remove(filler);
    // No dictation follows this one, so the quit is the last chance to write the entry that is
    // still waiting.
    const Task<void> cleanup = controller->beginTerminationCleanup();
    ASSERT_TRUE(pumpUntil([&] { return cleanup.isDone(); }, std::chrono::seconds(30)));
    records = history();
    // Three and not four: the entry deleted while it waited was not written by this save either.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text(), "kept until the quit");
    EXPECT_EQ(records[1].text(), "written after space was freed");
    EXPECT_TRUE(controller->unsavedHistory.empty());
}

TEST_F(DeliveryStepTest, ATerminationJustAfterTheCommitStillSavesTheRecord) {
    fresh();
    const VellSettings snapshot = controller->settings;
    std::optional<Task<void>> termination;
    bool historyWhenTerminated = true;
    // The controller holds the observer, so a strong pointer in it would make the controller keep
    // itself alive.
    const std::weak_ptr<Controller> weak = controller;
    const auto observer = controller->addObserver([&, weak] {
        const auto owner = weak.lock();
        // Persisting is the stage after the text has been delivered and before the record is
        // saved. The test for an existing termination keeps later changes from starting the
        // clean-up over again.
        if (!owner || termination || owner->sessionCoordinator().stage() != Stage::persisting) return;
        // The next turn of the loop, as a quit arriving then would.
        test::processExecutor().post([&, weak] {
            if (const auto again = weak.lock()) termination = again->beginTerminationCleanup();
        });
    });
    const Uuid generation = recognizing(snapshot);
    Task<void> task =
        begin(dictation(generation, snapshot, RecognitionResult("saved before quitting", true)));
    ASSERT_TRUE(pumpUntil([&] { return termination && termination->isDone(); }, std::chrono::seconds(30)));
    // Read right after the clean-up ends and before the delivery task is awaited. The other way
    // round the record would be there in any case, and the test would not show that the clean-up
    // waited for it.
    historyWhenTerminated = !history().empty();
    ASSERT_TRUE(pumpUntil([&] { return task.isDone(); }));
    // The observer refers to local variables of this test, so it is removed before they go out of
    // scope.
    controller->removeObserver(observer);

    EXPECT_NO_THROW(task.result());
    EXPECT_TRUE(historyWhenTerminated) << "the clean-up ended before the record was saved";
    const std::vector<TranscriptRecord> records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text(), "saved before quitting");
    EXPECT_EQ(clipboardText(), "saved before quitting");
}

} // namespace
} // namespace vell
