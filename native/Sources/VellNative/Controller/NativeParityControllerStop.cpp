/*
 * Turns a stopped recording into delivered text, or into an error the user sees. The stop waits
 * for the last audio, closes the capture, moves the kept samples into one buffer, then ends early
 * when nothing was recorded or no signal is found. Otherwise a live engine, a prepared worker
 * session or a whole-recording pass recognizes it, and the result goes on to delivery. Long waits
 * let a cancel or a newer dictation in, so the code compares the session generation again after
 * them before touching shared members. Grammar cleanup is a separate step that answers with an
 * outcome when it cannot run.
 */
#include "Controller/NativeParityController.hpp"
#include "Page/NativeParityPageEvents.hpp"

#include "Base/Async/Sleep.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/CancellationError.hpp"
#include "Base/UnicodeText.hpp"
#include "Cleanup/CleanupResourcePolicy.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Engines/ParakeetLiveSpeechEngine.hpp"
#include "Engines/WhisperSpeechEngine.hpp"
#include "Models/GrammarModelInstaller.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/VellLiveTranscriptHUD.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Speech/SpeechDetectionPolicy.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Support/VellSupportLog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vell {
namespace {

using Stage = NativeParityController::SessionCoordinator::Stage;
using Outcome = GrammarCorrectionOutcome;

// Rethrowing is the only way to look inside an exception_ptr. A null pointer, or a thrown type not
// derived from std::exception, falls through to "unknown", so log lines can be built without a
// further check.
std::string stopDescribe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return "unknown";
}

// True only for a SpeechEngineError whose case is emptyRecognition. Null and other errors give
// false, which makes the caller rethrow them instead of retrying.
bool stopIsEmptyRecognition(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SpeechEngineError& failure) {
        return failure.errorCase() == SpeechEngineErrorCase::emptyRecognition;
    } catch (...) {
    }
    return false;
}

// Only the end of a task that may have been cancelled or failed matters here.
Task<void> stopAwaitEnd(Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

// A live session is given up on every ending; its engine never fails a cancel.
Task<void> cancelLive(std::shared_ptr<ParakeetLiveSpeechEngine> engine) {
    if (!engine) co_return;
    try {
        Task<void> cancelling = engine->cancelLiveSession();
        co_await cancelling;
    } catch (...) {
    }
}

// A prepared recognition session that the final pass will not use is handed back.
Task<void> handBack(std::shared_ptr<NativeRecognitionWorkerClient> client, std::optional<Uuid> session) {
    try {
        Task<void> cancelling = client->cancel(session);
        co_await cancelling;
    } catch (...) {
    }
}

bool stopIsParakeet(const std::string& id) {
    return id == NativeParityController::bestQualityID;
}

// Two quality ids share the Whisper path. An id that matches neither this test nor the Parakeet
// one gets no engine and no model directory below, and ends as an "unavailable" error.
bool stopIsWhisper(const std::string& id) {
    return id == NativeParityController::balancedQualityID || id == NativeParityController::fastQualityID;
}

} // namespace

// Runs only for a session already in the stopping stage; in another stage it returns without
// touching the recording. Failures during recognition and delivery are caught inside and turned
// into a page error, so the caller learns nothing from the task's end.
Task<void> NativeParityController::stopLiveAndFinalize() {
    // Holds the controller alive across the suspensions below, where the caller's own reference
    // may go away.
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const Uuid generation = sessionCoordinator().generation();
    // One copy of the settings serves the entire stop, so the engine choice and the settings
    // handed on with the text agree.
    const VellSettings snapshot = sessionSettings();
    if (sessionCoordinator().stage() != Stage::stopping) co_return;
    // Read once per stop: the watchdog sets it for the stop it starts.
    const bool watchdogReportsLimit = std::exchange(recordingLimitReportedByWatchdog, false);
    const std::stop_token stop = co_await currentStopToken();
    // Two tests with different jobs: current() asks only whether this is still the same session,
    // while check() also fails on a stop request. Cleanup that has begun uses current(), so a
    // cancel does not leave it half done.
    auto current = [&] { return sessionCoordinator().generation() == generation; };
    auto check = [&] { return current() && !stop.stop_requested(); };
    // Whole milliseconds, rounded down, and not below zero: 1.5 s gives 1500, and a start later
    // than now gives 0.
    auto elapsedSince = [&](double start) {
        const double elapsed = std::max(0.0, clock().uptime() - start);
        return static_cast<std::int64_t>(std::floor(elapsed * 1000));
    };

    if (inputMonitor) inputMonitor->cancel();
    inputMonitor.reset();

    // The last audio still on its way from the worker; a cancelled wait counts as done.
    try {
        Task<void> tail = vell::sleep(SystemTimerService::continuous(), stopTailSeconds);
        co_await tail;
    } catch (...) {
    }
    // The sleep's exception was swallowed above, so this test is what ends the stop when the wait
    // broke off because of a cancel.
    if (!check()) co_return;

    captureGeneration = Uuid::random();
    emit(PageEvent::micLevel, 0.0);
    // A failed close does not lose the dictation: the stop goes on with whatever recoveredCapture
    // holds.
    try {
        Task<void> closing = closeCapture(false);
        co_await closing;
    } catch (...) {
    }
    if (!check()) co_return;

    const std::optional<std::string> captureFailure = recorder->lastFailure();
    supportLog()->record("recording_capture_stopped", "notice");
    emit(PageEvent::recordingTranscribing, nullptr);

    // What was kept counts even when the buffer reached its cap: the cap only cut what came later.
    const bool exceededLimit = captureExceededLimit;
    std::optional<PCM16Audio> audio;
    // An empty capture leaves audio unset rather than making an empty clip, and the later steps
    // accept the unset value. The move avoids copying the recording; clear() and shrink_to_fit()
    // then bring the moved-from buffer to a known empty state.
    if (!recoveredCapture.empty()) audio = PCM16Audio(std::move(recoveredCapture), 16'000, 1);
    recoveredCapture.clear();
    recoveredCapture.shrink_to_fit();
    recordingDeviceID.reset();
    recordingDeviceUID.reset();
    if (stop.stop_requested()) co_return;

    if (!usingLiveDictation) {
        // Nothing was ever recorded in this session.
        liveAudioFeeder->cancel();
        // The local reference keeps the engine alive while it is cancelled. The member is cleared
        // only after the generation test, so that a newer session's engine is not dropped by
        // mistake.
        std::shared_ptr<ParakeetLiveSpeechEngine> engine = activeLiveEngine;
        co_await cancelLive(engine);
        if (!current()) co_return;
        activeLiveEngine.reset();
        usingLiveDictation = false;
        endFailedSession(generation);
        if (current()) emitRecordingError(noRecordingText);
        co_return;
    }

    // Without a signal no recognizer runs. The order matters: end the model preparation, hand back
    // the worker session, cancel the live engine, and only then fail the session and show the
    // message.
    if (!SpeechDetectionPolicy::hasSignal(audio)) {
        if (modelPreparationTask) {
            Task<void> preparation = *modelPreparationTask;
            // Emptied before the wait, so other code running meanwhile does not find a task that
            // is already being ended.
            modelPreparationTask.reset();
            preparation.cancel();
            co_await stopAwaitEnd(preparation);
        }
        if (!check()) co_return;
        // Read after the preparation has ended, so an id it stored late is still picked up.
        // Clearing the member before the wait keeps the same session from being handed back twice.
        const std::optional<Uuid> prepared = preparedRecognitionID;
        preparedRecognitionID.reset();
        co_await handBack(recognitionClient, prepared);
        if (!current()) co_return;
        // With no recorded start, the current time stands in, and the logged duration comes out
        // near zero.
        const double captureStart = recordingStartedAt.value_or(clock().uptime());
        recordingStartedAt.reset();
        localSessionReadyAt.reset();
        lastSpeechAt.reset();
        usingLiveDictation = false;
        emitLivePartials = false;
        liveAudioFeeder->cancel();
        std::shared_ptr<ParakeetLiveSpeechEngine> engine = activeLiveEngine;
        co_await cancelLive(engine);
        if (!current()) co_return;
        activeLiveEngine.reset();
        endFailedSession(generation);
        if (!current()) co_return;
        performanceNotice("dictation discarded reason=no-audible-speech capture_ms=" +
                          std::to_string(elapsedSince(captureStart)));
        supportLog()->record(
            "recording_discarded", "notice",
            {{"reason", "no_audible_speech"}, {"duration_ms", std::to_string(elapsedSince(captureStart))}});
        const std::optional<std::string> failure = recorder->lastFailure();
        // A failure the recorder reported explains the silence better than the general text, so it
        // is shown first.
        emitRecordingError(failure ? *failure : std::string(noClearPhraseText));
        co_return;
    }

    if (modelPreparationTask) {
        // A caption session still beginning at the stop is no longer wanted; the stop request has
        // already cleared emitLivePartials, so the session's caption decision tells which task it is.
        const bool captions = stopIsParakeet(snapshot.selectedQualityID) &&
                              snapshot.liveTranscriptDisplay != VellSettings::LiveTranscriptDisplay::off;
        if ((emitLivePartials || captions) && !activeLiveEngine) modelPreparationTask->cancel();
        // Without live captions the user has no other sign of progress, so the page says that the
        // speech model is still being prepared while the wait lasts.
        if (!emitLivePartials) {
            if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::processing);
            emit(PageEvent::recordingTranscribing, preparingSpeechModelText);
        }
        // The task is waited for whether or not it was cancelled. It may still set up the engine
        // or prepared session that the choice below depends on; its own failure is ignored, and a
        // missing engine shows up there instead.
        co_await stopAwaitEnd(*modelPreparationTask);
    }
    if (!check()) co_return;

    // Taken into locals before the members are cleared, because the delivery record and the
    // failure log need them later.
    const double captureStart = recordingStartedAt.value_or(clock().uptime());
    const std::optional<double> readyAt = localSessionReadyAt;
    recordingStartedAt.reset();
    localSessionReadyAt.reset();
    lastSpeechAt.reset();

    std::exception_ptr failure;
    try {
        {
            // The advance happens on a copy that is stored only if it succeeds. If it throws, the
            // stored coordinator keeps its stage and the error takes the failure path below.
            SessionCoordinator session = sessionCoordinator();
            session.advance(generation, Stage::recognizing);
            setSessionCoordinator(std::move(session));
        }
        if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::processing);
        emit(PageEvent::recordingTranscribing, nullptr);

        // Each branch below either fills this or throws, which is what makes the later dereference
        // valid.
        std::optional<RecognitionResult> result;
        const std::string profile = snapshot.selectedQualityID;
        // Without a prepared session the order is: a live engine that already heard the audio,
        // then the best-quality engine over the whole recording, then a Whisper engine. So a
        // Parakeet profile with captions running finishes its live session instead of starting
        // over.
        if (!preparedRecognitionID) {
            if (activeLiveEngine) {
                Task<RecognitionResult> finishing = finishLiveTranscription(audio);
                result = co_await finishing;
            } else if (stopIsParakeet(profile)) {
                Task<RecognitionResult> pass = bestQualityEngine->transcribeFinalAudio(audio);
                result = co_await pass;
            } else {
                const std::shared_ptr<WhisperSpeechEngine> engine =
                    stopIsWhisper(profile) ? whisperEngine(profile) : nullptr;
                if (!engine) throw SpeechEngineError::unavailable(qualityStillPreparingText);
                Task<RecognitionResult> pass = engine->transcribeFinalAudio(audio);
                result = co_await pass;
            }
        } else {
            const Uuid prepared = *preparedRecognitionID;
            // From here this block owns the session. With the member empty, the failure path at
            // the end does not hand it back again.
            preparedRecognitionID.reset();
            std::optional<std::filesystem::path> directory;
            if (stopIsParakeet(profile)) {
                directory = NativeModelLocation::bestQualityDirectory();
            } else if (stopIsWhisper(profile)) {
                // A set whisperInstalledDirectory hook wins even when it returns nothing; the
                // installer is asked only when there is no hook.
                if (whisperInstalledDirectory)
                    directory = whisperInstalledDirectory(profile);
                else if (const std::shared_ptr<WhisperModelInstaller> installer = whisperInstaller(profile))
                    directory = installer->installedDirectory();
            }
            if (!directory) {
                // Must happen before the throw: the member is already empty, so the failure path
                // could not find this session.
                co_await handBack(recognitionClient, prepared);
                throw SpeechEngineError::unavailable(downloadQualityText);
            }
            // C++ does not allow co_await inside a catch block, so the error is stored and the
            // retry decision is made after it.
            std::exception_ptr first;
            try {
                Task<RecognitionResult> pass =
                    recognitionClient->transcribeOnce(audio, profile, *directory, prepared);
                result = co_await pass;
            } catch (...) {
                first = std::current_exception();
            }
            if (first) {
                // One retry at most, and only when a Parakeet pass came back empty although the
                // audio has a signal. Other errors go straight out, an empty Whisper pass stays an
                // empty recognition, and a cancel stops the retry.
                if (!stopIsEmptyRecognition(first)) std::rethrow_exception(first);
                if ((co_await currentStopToken()).stop_requested()) throw CancellationError();
                if (!stopIsParakeet(profile) || !SpeechDetectionPolicy::hasSignal(audio))
                    throw SpeechEngineError::emptyRecognition();
                supportLog()->record("recognition_empty_retry", "notice", {{"model", profile}});
                // The prepared session went to the first pass, so this one names none. A second
                // empty result is not caught here and ends the dictation as a failure.
                Task<RecognitionResult> retry =
                    recognitionClient->transcribeOnce(audio, profile, *directory, std::nullopt);
                result = co_await retry;
            }
        }

        // A result that arrives after a cancel or a newer dictation is dropped.
        if (!current() || (co_await currentStopToken()).stop_requested()) throw CancellationError();
        // The text, cleanup, delivery and history step takes it from here.
        RecognizedDictation recognized{generation,   snapshot, captureFailure,    audio,
                                       captureStart, readyAt,  std::move(*result)};
        // A set deliverRecognizedText hook replaces the built-in delivery. Either way an exception
        // from delivery lands in the same failure path as one from recognition.
        Task<void> delivering = deliverRecognizedText ? deliverRecognizedText(std::move(recognized))
                                                      : deliverDictation(std::move(recognized));
        co_await delivering;
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // What was kept went through; the user still learns that the rest was cut.
        if (exceededLimit && !watchdogReportsLimit && current()) emitRecordingError(recordingLimitText);
        co_return;
    }

    // A cancel or a newer session ends quietly: no log line, no error text and no reset of members
    // that may by now belong to someone else.
    if (isCancellation(failure) || !current()) co_return;
    // The buffer counts bytes and a 16-bit sample takes two, so 32,000 bytes are logged as 16,000
    // samples, one second at 16 kHz.
    const std::int64_t samples = audio ? static_cast<std::int64_t>(audio->samples.size() / 2) : 0;
    systemLogError("DictationPerformance",
                   "dictation failed capture_ms=" + std::to_string(elapsedSince(captureStart)) +
                       " audio_samples=" + std::to_string(samples) + " reason=" + stopDescribe(failure));
    // A prepared session that the failure left unused is handed back too.
    if (const std::optional<Uuid> prepared = preparedRecognitionID) {
        // This happens, for example, when the advance to recognizing threw before the id was
        // taken.
        preparedRecognitionID.reset();
        co_await handBack(recognitionClient, prepared);
        if (!current()) co_return;
    }
    liveAudioFeeder->cancel();
    std::shared_ptr<ParakeetLiveSpeechEngine> engine = activeLiveEngine;
    co_await cancelLive(engine);
    if (!current()) co_return;
    activeLiveEngine.reset();
    localSessionReadyAt.reset();
    usingLiveDictation = false;
    emitLivePartials = false;
    endFailedSession(generation);
    if (current()) emitRecordingError(finalizationFailureMessage(failure));
}

// Shared by the failing endings above. It fails the session, gives back the model lease and takes
// down the transcript display; showing the error text stays with the caller, which first checks
// that the session is still its own.
void NativeParityController::endFailedSession(const Uuid& generation) {
    failSession(generation);
    if (sessionModelLease) sessionModelLease->release();
    sessionModelLease.reset();
    liveTranscriptHUD->cancel();
}

// Needs an active live engine and throws if there is none. Apart from cancellation,
// activeLiveEngine is empty on return or throw, so the caller's failure path has no live session
// left to cancel. A cancel or a changed generation is reported as CancellationError.
Task<RecognitionResult>
NativeParityController::finishLiveTranscription(std::optional<PCM16Audio> capturedAudio) {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const Uuid generation = sessionCoordinator().generation();
    const std::stop_token stop = co_await currentStopToken();
    auto current = [&] { return sessionCoordinator().generation() == generation && !stop.stop_requested(); };

    const std::shared_ptr<ParakeetLiveSpeechEngine> engine = activeLiveEngine;
    if (!engine) throw SpeechEngineError::unavailable(std::string(ParakeetLiveSpeechEngine::notReadyMessage));

    std::exception_ptr feederFailure;
    try {
        // The feeder is drained before the live session is finished, so that audio still queued
        // reaches the engine first.
        Task<void> draining = liveAudioFeeder->finish();
        co_await draining;
    } catch (...) {
        feederFailure = std::current_exception();
    }

    if (feederFailure) {
        // The live session fell behind or never got its audio: the whole recording gets one pass.
        if (!current()) throw CancellationError();
        // The same engine runs the full pass next, so its live session has to be ended before
        // that.
        co_await cancelLive(engine);
        if (!current()) throw CancellationError();
        activeLiveEngine.reset();
        liveAudioFeeder->cancel();
        performanceNotice("caption fallback=final-audio reason=" + stopDescribe(feederFailure));
        emit(PageEvent::recordingCaptionFallback, captionFallbackFinalText);
        Task<RecognitionResult> pass = engine->transcribeFinalAudio(std::move(capturedAudio));
        RecognitionResult result = co_await pass;
        co_return result;
    }

    std::exception_ptr kept;
    std::optional<RecognitionResult> result;
    try {
        Task<RecognitionResult> finishing = engine->finishLiveSession(std::move(capturedAudio));
        result = co_await finishing;
    } catch (...) {
        kept = std::current_exception();
    }
    // Text that is only whitespace counts as no words: a result of two spaces is dropped and
    // replaced by an error. After this step exactly one of result and kept is set, so the rethrow
    // at the end has an exception to throw.
    if (result && UnicodeText::trimmed(result->text()).empty()) {
        kept = std::make_exception_ptr(SpeechEngineError::unrecognized(liveNoWordsText));
        result.reset();
    }
    if (result) {
        if (!current()) throw CancellationError();
        activeLiveEngine.reset();
        co_return std::move(*result);
    }

    if (!current()) throw CancellationError();
    co_await cancelLive(engine);
    if (!current()) throw CancellationError();
    activeLiveEngine.reset();
    std::rethrow_exception(kept);
}

// A refusal is a normal response built from the input text and an outcome, not an exception. The
// cheap tests come first, and speech memory is released only once they have passed, so a skipped
// cleanup costs the speech side nothing.
Task<NativeEnhancementResponse> NativeParityController::grammarCorrection(std::string text,
                                                                          bool cleanupEligible) {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const VellSettings current = sessionSettings();
    auto synthesized = [&](Outcome outcome) { return NativeGrammarWorkerClient::synthesized(text, outcome); };

    // Tested before consent, so a user who switched cleanup off gets "off" and not "unavailable".
    if (current.grammarLevel == VellSettings::GrammarLevel::off) co_return synthesized(Outcome::off);
    if (!legalStore().cleanupAccepted()) co_return synthesized(Outcome::unavailable);
    if (!cleanupEligible) co_return synthesized(Outcome::protected_);
    const std::optional<NativeGrammarModel> model = NativeGrammarCatalog::model(current.grammarModelID);
    if (!model) co_return synthesized(Outcome::unavailable);
    if (!CleanupResourcePolicy::isAllowed(model->id, physicalMemoryMB())) {
        performanceNotice("cleanup skipped reason=memory model=" + model->id);
        co_return synthesized(Outcome::unavailable);
    }
    if (currentMemoryPressure() != RuntimeMemoryPressure::normal) {
        performanceNotice("cleanup skipped reason=memory-pressure state=" +
                          std::string(currentMemoryPressure().rawValue()));
        co_return synthesized(Outcome::unavailable);
    }

    // The speech model's memory goes before the cleanup model loads.
    const std::string profile = current.selectedQualityID;
    if (stopIsParakeet(profile)) {
        // The best-quality engine is held by the controller itself, so its live session is ended
        // here in addition to the worker's idle release; Whisper profiles need only the latter.
        // Another profile id releases nothing.
        co_await cancelLive(bestQualityEngine);
        Task<void> releasing = recognitionClient->releaseIdle();
        co_await releasing;
    } else if (stopIsWhisper(profile)) {
        Task<void> releasing = recognitionClient->releaseIdle();
        co_await releasing;
    }

    const std::vector<std::string> vocabulary = current.personalVocabulary;
    if (grammarWorker->isReady(*model)) {
        Task<NativeEnhancementResponse> correcting = grammarWorker->correct(text, *model, vocabulary, true);
        NativeEnhancementResponse response = co_await correcting;
        co_return response;
    }

    Task<NativeEnhancementResponse> preparing = grammarWorker->prepare(*model);
    const NativeEnhancementResponse prepared = co_await preparing;

    // A model found invalid while preparing has its installed file rejected. An installer with a
    // task in progress is left alone, so a running job does not lose its file. As above, a set
    // hook wins over the installer map, even if it returns null.
    if (grammarWorker->isInvalidModel(*model)) {
        std::shared_ptr<GrammarModelInstaller> installer;
        if (grammarInstaller) {
            installer = grammarInstaller(model->id);
        } else if (const auto found = grammarInstallers().find(model->id);
                   found != grammarInstallers().end()) {
            installer = found->second;
        }
        if (installer && !installer->task()) installer->rejectInstalledFile();
    }

    // An "unchanged" outcome from prepare is taken as the sign that the model is loaded. Other
    // outcomes, or a stop request, give back the input text marked as preparing.
    if (prepared.outcome == Outcome::unchanged && !(co_await currentStopToken()).stop_requested()) {
        Task<NativeEnhancementResponse> correcting = grammarWorker->correct(text, *model, vocabulary, true);
        NativeEnhancementResponse response = co_await correcting;
        co_return response;
    }
    co_return synthesized(Outcome::preparing);
}

} // namespace vell
