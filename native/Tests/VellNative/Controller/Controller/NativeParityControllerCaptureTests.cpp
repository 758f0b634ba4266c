/*
 * Checks how the controller deals with a capture that goes wrong. The first case hands exceptions
 * to its static functions and compares the message for the user and the short kind, so it needs no
 * controller. The second starts one through the fixture and fills its buffer of recovered audio
 * directly, which lets it test the size limit to the byte.
 */
#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/CancellationError.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Recognition/RecognitionWorkerFailure.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Speech/SpeechEngineError.hpp"

#include "ControllerTestSupport.hpp"

#include <stdexcept>

namespace vell {
namespace {

using Recorder = NativeMicrophoneRecorder;

// The error's type decides first: speech engine, recorder and worker errors in the table keep
// their own text. For the others the wording decides, with "audio" or "microphone" in any case
// leading to the microphone text and the rest to the generic one.
TEST(CaptureFailureTextTest, StartAndFinalizationTextsAndKindsFollowTheErrorsTypeThenItsWording) {
    const std::string startMicrophone =
        "Quendle couldn't start the microphone. Another app or the system may be using that audio route. "
        "Close any active call, check the input in Settings, then try again.";
    const std::string startGeneric =
        "Quendle couldn't finish starting its local voice tools. Please try again. If it keeps happening, "
        "restart Quendle and check your microphone in Settings.";
    const std::string finishMicrophone =
        "Quendle couldn't finish that recording because the microphone audio changed. Choose an available "
        "microphone in Settings, then try again.";
    const std::string finishGeneric =
        "Quendle couldn't complete that recording. Try again, and if it happens again, choose a microphone "
        "in Settings or reopen Quendle.";
    // Named because the table needs both the exception and its text. Expected texts are read from
    // the error itself, so rewording one doesn't break the case.
    const Recorder::RecorderError workerMissing(Recorder::RecorderErrorCase::workerMissing);
    const RecognitionWorkerFailure busy(RecognitionWorkerFailureCase::busy);

    struct Case {
        const char* label;
        std::exception_ptr error;
        std::string start;
        std::string finish;
        // Either a name for the error's case, such as "busy" or "no_input", or the bare type name
        // without its namespace, such as "runtime_error" or even "int".
        std::string kind;
    };
    // "The microphone model is gone." contains the word but comes as a SpeechEngineError, so it is
    // passed on unchanged. "The AUDIO route vanished" comes as a runtime_error and gives way to
    // the microphone texts.
    const std::vector<Case> cases = {
        {"engine unavailable keeps its text",
         std::make_exception_ptr(
             SpeechEngineError::unavailable("Download Best Quality before you start dictating.")),
         "Download Best Quality before you start dictating.",
         "Download Best Quality before you start dictating.", "SpeechEngineError"},
        {"engine text naming the microphone is still its own",
         std::make_exception_ptr(SpeechEngineError::unavailable("The microphone model is gone.")),
         "The microphone model is gone.", "The microphone model is gone.", "SpeechEngineError"},
        {"recorder error without either word keeps its text", std::make_exception_ptr(workerMissing),
         workerMissing.what(), workerMissing.what(), "worker_missing"},
        {"recorder no input",
         std::make_exception_ptr(Recorder::RecorderError(Recorder::RecorderErrorCase::noInputDevice)),
         Recorder::RecorderError(Recorder::RecorderErrorCase::noInputDevice).what(),
         Recorder::RecorderError(Recorder::RecorderErrorCase::noInputDevice).what(), "no_input"},
        {"worker failure keeps its text, kind is the case", std::make_exception_ptr(busy), busy.what(),
         busy.what(), "busy"},
        {"preempted",
         std::make_exception_ptr(RecognitionWorkerFailure(RecognitionWorkerFailureCase::preempted)),
         RecognitionWorkerFailure(RecognitionWorkerFailureCase::preempted).what(),
         RecognitionWorkerFailure(RecognitionWorkerFailureCase::preempted).what(), "preempted"},
        {"other error mentioning AUDIO in capitals",
         std::make_exception_ptr(std::runtime_error("The AUDIO route vanished")), startMicrophone,
         finishMicrophone, "runtime_error"},
        {"other error mentioning the Microphone",
         std::make_exception_ptr(std::runtime_error("Microphone busy")), startMicrophone, finishMicrophone,
         "runtime_error"},
        {"lease held exclusively", std::make_exception_ptr(ModelAssetAccess::Failure::inUse()), startGeneric,
         finishGeneric, "Failure"},
        {"cancellation", std::make_exception_ptr(CancellationError()), startGeneric, finishGeneric,
         "CancellationError"},
        {"time-out", std::make_exception_ptr(BoundedAsyncOperation::Timeout()), startGeneric, finishGeneric,
         "Timeout"},
        {"not an exception class", std::make_exception_ptr(42), startGeneric, finishGeneric, "int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(NativeParityController::startFailureMessage(c.error), c.start);
        EXPECT_EQ(NativeParityController::finalizationFailureMessage(c.error), c.finish);
        EXPECT_EQ(NativeParityController::startFailureKind(c.error), c.kind);
    }
}

using CaptureTest = test::ControllerFixture;

// The size is in bytes, not samples: pcm(4, 2) holds two mono samples and pcm(64, 4, 2) sixteen
// stereo frames.
PCM16Audio pcm(std::size_t bytes, std::uint8_t value, int channels = 1) {
    return PCM16Audio(std::vector<std::uint8_t>(bytes, value), 16'000, channels);
}

TEST_F(CaptureTest, InterruptedAudioThatWouldPassTheCapIsDroppedWholeAndTheLossMarked) {
    start();
    const std::size_t cap = NativeParityController::recoveredCaptureLimitBytes;
    // A reference to the controller's own buffer, so filling it here sets what
    // keepRecoveredAudio() finds.
    auto& kept = controller->recoveredCapture;
    struct Case {
        const char* name;
        std::size_t held;
        PCM16Audio piece;
        std::size_t keptAfter;
        bool exceeded;
    };
    // The limit itself is allowed: cap - 4 plus 4 bytes fits, plus 6 is two bytes over. With 5 or
    // 7 bytes free a part of the piece would fit, yet none of it may be taken.
    const std::vector<Case> cases{
        {"fits exactly", cap - 4, pcm(4, 2), cap, false},
        {"one sample over", cap - 4, pcm(6, 3), cap - 4, true},
        {"far larger than the room left", cap - 5, pcm(64, 3), cap - 5, true},
        {"stereo frames that would pass it", cap - 7, pcm(64, 4, 2), cap - 7, true},
        {"a full buffer", cap, pcm(2, 5), cap, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // keepRecoveredAudio() doesn't take the mark back, so it is cleared for each row.
        controller->captureExceededLimit = false;
        kept.assign(c.held, 1);
        controller->keepRecoveredAudio(c.piece);
        EXPECT_EQ(kept.size(), c.keptAfter);
        EXPECT_EQ(controller->captureExceededLimit, c.exceeded);
        // The buffer is filled with 1 and the pieces use other values, so the last byte tells
        // whether anything was appended. In the first row it is 2, in the rest it stays 1.
        EXPECT_EQ(kept.back(), c.keptAfter > c.held ? c.piece.samples.back() : 1) << "nothing partial";
    }
    // Once marked, a later piece that fits is still kept: the mark only records the loss.
    kept.assign(cap - 8, 1);
    // The mark is still set from the last row. The 4 bytes go into 8 free ones, which leaves cap -
    // 4.
    controller->keepRecoveredAudio(pcm(4, 6));
    EXPECT_EQ(kept.size(), cap - 4);
    EXPECT_TRUE(controller->captureExceededLimit);
    kept.clear();
    // clear() keeps the capacity, so this asks for the memory of a buffer that had grown to the
    // cap to be given back.
    kept.shrink_to_fit();
}

} // namespace
} // namespace vell
