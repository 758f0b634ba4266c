// A dictation start with the real audio worker recording a pipe source that the test feeds at the
// pace of a microphone.

#include "Models/WhisperModelInstaller.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"

#include "VellNative/Controller/ControllerCapture/FedPipeSource.hpp"
#include "VellNative/Controller/ControllerTestSupport/DictationFixture.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

namespace vell {
namespace {

using Stage = NativeParityController::SessionCoordinator::Stage;
using test::acceptedOnboarding;
using test::FedPipeSource;
using test::pumpFor;
using test::pumpUntil;

// The recognition client is the controller's own, on the placeholder model files.
class DictationStartTest : public test::DictationFixture {
  protected:
    // The sound server check stands before the base set-up. A fatal assertion returns from SetUp
    // at once and the test body is then skipped, so a run without PULSE_SERVER ends with this
    // message and not with a start that times out.
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "no sound server: run under scripts/test";
        DictationFixture::SetUp();
    }
    // Takes away the Whisper generation and receipt a test may have written, once the base fixture
    // is down. For a test that wrote none, remove_all on a missing folder does nothing and reports
    // no error.
    void TearDown() override {
        DictationFixture::TearDown();
        std::filesystem::remove_all(NativeModelLocation::whisperDirectory());
    }

    // Builds on the fixture's options and points the recorder and the device side at the same
    // worker executable. The device worker is given as a callable returning an optional path, the
    // recorder's as a plain path.
    NativeParityController::Options captureOptions() {
        NativeParityController::Options given = options();
        given.recorderWorker = test::kAudioWorker;
        given.deviceWorker = [] { return std::optional<std::filesystem::path>(test::kAudioWorker); };
        return given;
    }
};

TEST_F(DictationStartTest, AStartListensOnlyAfterTheFirstChunkOfThePreferredInput) {
    // The process id keeps test processes that share one sound server apart. Process 4711 gets the
    // source capture_4711 and the pipe capture_4711.fifo.
    const std::string name = "capture_" + std::to_string(::getpid());
    // The source is loaded before the controller starts, so the preferred input exists when it is
    // looked for. As a local it is unloaded, and its feeder thread joined, when the test body
    // ends, which is before TearDown.
    FedPipeSource source(folder.path(), name, "CaptureMic");
    writeSettings({{"preferredInputDeviceUID", name}, {"preferredInputDeviceID", "CaptureMic"}});
    start(captureOptions());
    controller->requestOnboarding = acceptedOnboarding;

    controller->toggleRecording();
    // A start that fails also ends its task, so this wait ends early on failure too. The stage may
    // change while the task still runs, which is why the task gets a wait of its own below.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return controller->sessionCoordinator().stage() != Stage::starting || !controller->startingTask;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(pumpUntil([&] { return !controller->startingTask; }, std::chrono::seconds(30)));
    ASSERT_EQ(controller->sessionCoordinator().stage(), Stage::listening)
        << "start failed: " << test::readFile(folder / "logs" / "vell.log");
    // Read with no pumping since the listening stage was seen: audio has to be there already at
    // that point, not arrive some time later.
    EXPECT_TRUE(controller->recorder->hasReceivedAudio());
    EXPECT_EQ(controller->microphoneStatus, "Listening through " + controller->recordingDeviceName + ".");
    // The UID is the source name given to the sound server, so this shows that the preferred input
    // was opened and not some default.
    EXPECT_EQ(controller->recordingDeviceUID, name);
    EXPECT_TRUE(controller->usingLiveDictation);
    EXPECT_TRUE(controller->sessionModelLease);
    EXPECT_TRUE(controller->inputMonitor);
    EXPECT_FALSE(controller->emitLivePartials) << "captions are off by default";
    EXPECT_EQ(logRecords("audio_preflight_completed").size(), 1u);
    EXPECT_EQ(logRecords("audio_start_completed").size(), 1u);
    EXPECT_TRUE(logRecords("recording_start_failed").empty());

    // Levels of the running capture reach the controller.
    ASSERT_TRUE(
        pumpUntil([&] { return controller->heardSpeechInCurrentRecording || !controller->lastSpeechAt; },
                  std::chrono::seconds(5)));
}

TEST_F(DictationStartTest, WithCaptionsOnALiveSessionThatCannotBeginFallsBackAndTheRecordingGoesOn) {
    const std::string name = "captions_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "CaptionMic");
    // The model files here are placeholders, so the live session cannot begin.
    writeSettings({{"preferredInputDeviceUID", name}, {"liveTranscriptDisplay", "compact"}});
    start(captureOptions());
    controller->requestOnboarding = acceptedOnboarding;

    controller->toggleRecording();
    ASSERT_TRUE(pumpUntil([&] { return !controller->startingTask; }, std::chrono::seconds(30)));
    ASSERT_EQ(controller->sessionCoordinator().stage(), Stage::listening);
    // Must be read before the next pump. The fallback clears the flag while the main loop runs.
    EXPECT_TRUE(controller->emitLivePartials);
    ASSERT_TRUE(
        pumpUntil([&] { return !logRecords("live_preview_unavailable").empty(); }, std::chrono::seconds(30)));
    // After the fallback no trace of the live session may remain: no partials, no engine and no
    // preparation task. The stage is checked apart from these because the capture must survive.
    EXPECT_FALSE(controller->emitLivePartials);
    EXPECT_FALSE(controller->activeLiveEngine);
    EXPECT_FALSE(controller->modelPreparationTask);
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::listening) << "the recording goes on";
    EXPECT_TRUE(logRecords("recognition_preparation_failed").empty()) << "no warm-up beside captions";
}

TEST_F(DictationStartTest, AnExclusiveLeaseOnTheModelFailsTheStartBeforeAnyCaptureAndReleasesNothingElse) {
    start(captureOptions());
    controller->requestOnboarding = acceptedOnboarding;
    // The lease is held in a local until the test body ends, so the start meets it however long it
    // takes. No pipe source is made, since the start must fail before it needs one.
    auto held = ModelAssetAccess::shared().acquire(NativeModelLocation::bestQualityDirectory(), true);

    controller->toggleRecording();
    ASSERT_TRUE(pumpUntil([&] { return !controller->startingTask; }, std::chrono::seconds(30)));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    EXPECT_FALSE(controller->sessionModelLease);
    EXPECT_FALSE(controller->recorder->hasReceivedAudio());
    const auto failed = logRecords("recording_start_failed");
    // Fatal, because the next line indexes the first record.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fields"]["error_kind"], "Failure");
    EXPECT_TRUE(logRecords("audio_preflight_completed").empty());
}

TEST_F(DictationStartTest, AWhisperQualityStartsFromItsInstallersGenerationAndNeverFromADeletedOne) {
    const std::string name = "whisper_" + std::to_string(::getpid());
    FedPipeSource source(folder.path(), name, "WhisperMic");
    // A generation is a folder with a random suffix, and the receipt beside it names the folder in
    // use. Both are written before the controller starts, so the installer finds a finished
    // installation.
    const std::filesystem::path generation =
        NativeModelLocation::whisperDirectory() / ("whisper-small-" + Uuid::random().string());
    test::writeFile(generation / "model.bin", "weights");
    test::writeFile(NativeModelLocation::whisperDirectory() / "whisper-small.json",
                    WhisperModelInstaller::Receipt{generation.string()}.encoded());
    writeSettings({{"preferredInputDeviceUID", name}, {"selectedQualityID", "whisper-small"}});
    start(captureOptions());
    controller->requestOnboarding = acceptedOnboarding;

    controller->toggleRecording();
    ASSERT_TRUE(pumpUntil([&] { return !controller->startingTask; }, std::chrono::seconds(30)));
    ASSERT_EQ(controller->sessionCoordinator().stage(), Stage::listening)
        << "start failed: " << test::readFile(folder / "logs" / "vell.log");
    EXPECT_EQ(controller->fastInstaller()->state(), WhisperModelInstaller::State::ready());
    EXPECT_FALSE(controller->emitLivePartials) << "no live captions for a Whisper quality";
    EXPECT_TRUE(logRecords("recording_start_failed").empty());
    controller->cancelRecording();
    // The toggle below must begin a new recording, so the first one has to be over completely: the
    // stage is idle and the cancellation task is gone.
    ASSERT_TRUE(pumpUntil([&] {
        return controller->sessionCoordinator().stage() == Stage::idle && !controller->cancellationTask;
    }));

    // The generation is gone: the next start fails before any audio work.
    std::filesystem::remove_all(generation);
    // Counted before the second start. An unchanged count afterwards shows that this start never
    // reached the audio preflight, whatever the first one logged.
    const std::size_t preflights = logRecords("audio_preflight_completed").size();
    controller->toggleRecording();
    ASSERT_TRUE(
        pumpUntil([&] { return !logRecords("recording_start_failed").empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(pumpUntil([&] { return !controller->startingTask; }, std::chrono::seconds(30)));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    // Index 0 is the second start's record, because the first start was shown above to have logged
    // no failure.
    EXPECT_EQ(logRecords("recording_start_failed")[0]["fields"]["error_kind"], "SpeechEngineError");
    EXPECT_EQ(logRecords("audio_preflight_completed").size(), preflights);
    EXPECT_FALSE(controller->sessionModelLease);
}

} // namespace
} // namespace vell
