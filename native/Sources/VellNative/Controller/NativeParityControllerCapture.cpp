/*
 * Carries a dictation from the start request to a running capture, and closes it or reports why it
 * failed. startLiveRecording checks access and the model, opens an input through
 * openAvailableInput, moves the session to listening, then spawns either live captions or a model
 * warm-up beside the input monitor. Code that resumes after a wait compares the session generation
 * it took at its start with the present one, so work of an ended session does not touch the next.
 * captureGeneration does the same for a single attempt at a microphone. Audio passes from the
 * recorder straight to liveAudioFeeder, while levels and caption text hop to the main executor
 * first.
 */
#include "Controller/NativeParityController.hpp"
#include "Page/NativeParityPageEvents.hpp"

#include "Base/CancellationError.hpp"
#include "Recognition/RecognitionWorkerFailure.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Speech/SpeechEngineError.hpp"

#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Capture/AudioInputDevice.hpp"
#include "Capture/MicrophoneCaptureStartup.hpp"
#include "Capture/MicrophoneRouteRecovery.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Engines/ParakeetLiveSpeechEngine.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/VellLiveTranscriptHUD.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Support/VellSupportLog.hpp"

#include <cxxabi.h>
#include <glib.h>

#include <cmath>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace vell {
namespace {

using Stage = NativeParityController::SessionCoordinator::Stage;

const char* const kStartMicrophoneText =
    "Quendle couldn't start the microphone. Another app or the system may be using that audio route. "
    "Close any active call, check the input in Settings, then try again.";
const char* const kStartGenericText =
    "Quendle couldn't finish starting its local voice tools. Please try again. If it keeps happening, "
    "restart Quendle and check your microphone in Settings.";
const char* const kFinalizationMicrophoneText =
    "Quendle couldn't finish that recording because the microphone audio changed. Choose an available "
    "microphone in Settings, then try again.";
const char* const kFinalizationGenericText =
    "Quendle couldn't complete that recording. Try again, and if it happens again, choose a microphone "
    "in Settings or reopen Quendle.";

std::string asciiLowercase(std::string text) {
    // The parameter is unsigned char so that bytes above 127 stay positive. They pass unchanged,
    // which leaves UTF-8 text intact, and the result does not depend on the locale: 'M' is 77 - 65
    // + 97 = 109, 'm'.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// The error's own sentence for the three kinds that carry one; the fallback by its wording
// otherwise.
std::string failureMessage(std::exception_ptr error, const char* microphoneText, const char* genericText) {
    try {
        // A null error skips the throw and ends at the generic text. The three specific handlers
        // stand before std::exception because C++ takes the first handler that matches.
        if (error) std::rethrow_exception(error);
    } catch (const RecognitionWorkerFailure& failure) {
        return failure.what();
    } catch (const NativeMicrophoneRecorder::RecorderError& failure) {
        return failure.what();
    } catch (const SpeechEngineError& failure) {
        return failure.what();
    } catch (const std::exception& failure) {
        const std::string lowered = asciiLowercase(failure.what());
        // This is a plain substring search: "Audio stream closed" gives the microphone text,
        // "Timed out" the generic one.
        if (lowered.find("microphone") != std::string::npos || lowered.find("audio") != std::string::npos) {
            return microphoneText;
        }
        return genericText;
    } catch (...) {
    }
    return genericText;
}

} // namespace

std::string NativeParityController::startFailureMessage(std::exception_ptr error) {
    return failureMessage(error, kStartMicrophoneText, kStartGenericText);
}

std::string NativeParityController::finalizationFailureMessage(std::exception_ptr error) {
    return failureMessage(error, kFinalizationMicrophoneText, kFinalizationGenericText);
}

// Gives a short type name for the support log, such as CancellationError for
// vell::CancellationError. It also works for thrown values that do not derive from std::exception.
std::string NativeParityController::errorTypeName(std::exception_ptr error) {
    if (!error) return "Error";
    const std::type_info* type = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // The current exception type can be read only inside a handler. The type_info itself lives
        // as long as the program, so the pointer stays valid below.
        type = abi::__cxa_current_exception_type();
    }
    if (!type) return "Error";
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence the std::free after the copy. On
    // failure it returns null, which free accepts, and the mangled name is used.
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    // Template arguments would hide the last scope separator.
    if (const auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
    // For a type such as vell::Holder<std::string>, the cut above leaves vell::Holder and this
    // leaves Holder. Searching the full text would have found the separator inside the brackets.
    if (const auto scope = name.rfind("::"); scope != std::string::npos) name.erase(0, scope + 2);
    return name;
}

// Recorder and worker failures name their own kind, which says more than the type they share.
// Other errors fall through to the type name, and a null error gives "Error".
std::string NativeParityController::startFailureKind(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const NativeMicrophoneRecorder::RecorderError& failure) {
        return std::string(failure.kindText());
    } catch (const RecognitionWorkerFailure& failure) {
        return std::string(failure.name());
    } catch (...) {
    }
    return errorTypeName(error);
}

// A capture that was interrupted (route change, sleep) leaves audio that the final pass still
// transcribes. A piece that would take the buffer past the cap is dropped whole and the loss marked:
// the recording keeps what was already held.
void NativeParityController::keepRecoveredAudio(const PCM16Audio& audio) {
    // The held size is clamped to the limit because the subtraction below is unsigned and would
    // wrap round to a huge free space. With a limit of 100 and 90 held, a piece of 10 still fits
    // and one of 11 is dropped.
    const std::size_t used = std::min(recoveredCapture.size(), recoveredCaptureLimitBytes);
    if (audio.samples.size() > recoveredCaptureLimitBytes - used) {
        captureExceededLimit = true;
        return;
    }
    recoveredCapture.insert(recoveredCapture.end(), audio.samples.begin(), audio.samples.end());
}

// Hands the recorder's stop to captureRetirement under the present generation, with a test whether
// that session still runs and a sink for the audio it left. The recorder is held strongly, so the
// stop can finish even if the controller goes away.
Task<void> NativeParityController::closeCapture(bool preserveInterrupted) {
    const Uuid generation = sessionCoordinator().generation();
    std::weak_ptr<NativeParityController> weak = weak_from_this();
    std::shared_ptr<NativeMicrophoneRecorder> capturing = recorder;
    Task<void> finishing = captureRetirement.finish(
        generation,
        [capturing, preserveInterrupted]() -> Task<std::optional<PCM16Audio>> {
            std::optional<PCM16Audio> audio = co_await capturing->stop(preserveInterrupted);
            // When the stop itself returns nothing, an earlier interruption may have set audio
            // aside, and that is taken instead.
            if (!audio) audio = capturing->takeInterruptedAudio();
            co_return audio;
        },
        [weak, generation] {
            auto self = weak.lock();
            return self && self->sessionCoordinator().generation() == generation;
        },
        [weak](PCM16Audio audio) {
            if (auto self = weak.lock()) self->keepRecoveredAudio(audio);
        });
    co_await finishing;
}

void NativeParityController::reportMicrophone(const std::string& message) {
    microphoneStatus = message;
    emit(PageEvent::recordingInputStatus, message);
}

// Tries inputs through MicrophoneCaptureStartup until one delivers audio, then records which
// device it was. It ends with the recordingDevice fields set or with an exception:
// CancellationError when the session or the attempt was replaced, a RecorderError when no usable
// input was found.
Task<void> NativeParityController::openAvailableInput() {
    const Uuid generation = sessionCoordinator().generation();
    const double openedAt = clock().uptime();
    // The ID of the latest attempt, shared by the callbacks: start writes it, retire and the test
    // after the open read it. Its first random value matches no capture.
    auto token = std::make_shared<Uuid>(Uuid::random());
    auto snapshots = std::make_shared<int>(0);
    std::weak_ptr<NativeParityController> weak = weak_from_this();
    const VellSettings current = sessionSettings();

    MicrophoneCaptureStartup::Options options;
    options.preferredName = current.preferredInputDeviceID;
    options.preferredUID = current.preferredInputDeviceUID;
    options.excluding = failedInputIDs;
    options.budget = openBudgetSeconds;
    options.retryDelay = openRetrySeconds;
    options.bluetoothWindow = bluetoothWindowSeconds;
    // Starting, listening and recovering all permit an open, so a move between these stages does
    // not end it. Another generation, another stage or a shutdown does.
    options.isCurrent = [weak, generation] {
        auto self = weak.lock();
        if (!self || self->sessionCoordinator().generation() != generation || self->terminationPrepared)
            return false;
        const Stage stage = self->sessionCoordinator().stage();
        return stage == Stage::starting || stage == Stage::listening || stage == Stage::recovering;
    };
    options.snapshot = [weak, snapshots](double secondsLeft) -> Task<std::vector<MicrophoneRoute>> {
        // Counted before the refresh reads it: the first call sees 1 and accepts a cached list,
        // the second sees 2 and asks for a fresh one.
        ++*snapshots;
        auto self = weak.lock();
        if (!self) co_return std::vector<MicrophoneRoute>{};
        // Only the first list of an open may be a recent cached one.
        co_await self->deviceCache_.refresh(secondsLeft, *snapshots > 1);
        std::vector<MicrophoneRoute> routes;
        for (const AudioInputDevice& device : self->deviceCache_.snapshot())
            routes.push_back(device.route());
        co_return routes;
    };
    options.start = [weak, token](MicrophoneRoute route, double timeout) -> Task<void> {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        // A fresh ID is published before the recorder starts. Levels still queued from the
        // previous attempt then carry an old ID and are dropped on the main thread.
        const Uuid capture = Uuid::random();
        *token = capture;
        self->captureGeneration = capture;
        std::shared_ptr<OrderedAudioFeeder> feeder = self->liveAudioFeeder;
        // The feeder's session is read once here, so chunks from this attempt stay tagged with it
        // even if the feeder moves on to another session.
        const Uuid feederSession = feeder->sessionID();
        Executor& main = self->mainExecutor();
        // Recorder threads: audio goes only to the feeder; levels hop to the main thread.
        auto onAudio = [feeder, feederSession](const PCM16Audio& chunk) {
            feeder->enqueue(chunk, feederSession);
        };
        auto onLevel = [weak, capture, &main](double level) {
            // The coroutine gets its values as parameters, not as captures. The closure is a
            // temporary that is gone before the coroutine finishes, while parameters are stored in
            // the coroutine's own frame.
            spawn(main,
                  [](std::weak_ptr<NativeParityController> weak, Uuid capture, double level) -> Task<void> {
                      auto self = weak.lock();
                      if (!self || self->captureGeneration != capture) co_return;
                      self->registerLevel(level);
                  }(weak, capture, level));
        };
        std::shared_ptr<NativeMicrophoneRecorder> recorder = self->recorder;
        // The controller is let go before the long wait. The local recorder reference is enough to
        // keep the start running.
        self.reset();
        co_await recorder->start(route.id, route.uid, timeout, capture, std::move(onAudio),
                                 std::move(onLevel));
    };
    options.retire = [weak, token] {
        auto self = weak.lock();
        if (!self) return;
        // The ID is replaced only if it still belongs to this attempt; a newer capture keeps its
        // own. The recorder likewise gets the token, which names the attempt to cancel.
        if (self->captureGeneration == *token) self->captureGeneration = Uuid::random();
        self->recorder->cancel(*token);
    };
    options.isRetryable = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const NativeMicrophoneRecorder::RecorderError& failure) {
            using Case = NativeMicrophoneRecorder::RecorderErrorCase;
            // Only these three route errors justify another try. Other errors, CancellationError
            // included, answer false.
            return failure.errorCase() == Case::noInputDevice ||
                   failure.errorCase() == Case::selectedInputUnavailable ||
                   failure.errorCase() == Case::routeUnresponsive;
        } catch (...) {
        }
        return false;
    };
    options.onUnavailable = [weak](const MicrophoneRoute& route) {
        // The input stays excluded from later opens, a recovery's included, until a device change
        // or the next recording clears the set.
        if (auto self = weak.lock()) self->failedInputIDs.insert(route.id);
    };
    options.onRetry = [weak](int attempt) {
        auto self = weak.lock();
        if (!self) return;
        // The page shows its connecting text only during a first start, so a retry in a recovery
        // does not make the recording look as if it were beginning anew.
        if (self->sessionCoordinator().stage() == Stage::starting)
            self->emit(PageEvent::recordingPreparing, connectingMicrophoneText);
        self->supportLog()->record(
            "audio_start_retry", "notice",
            {{"phase", "starting"}, {"reason", "transient_route"}, {"attempt", std::to_string(attempt)}});
    };

    std::optional<MicrophoneRoute> opened;
    try {
        opened = co_await MicrophoneCaptureStartup::open(std::move(options), clock(), timers());
    } catch (const MicrophoneCaptureStartup::Failure&) {
        // Converted to a RecorderError so that startFailureMessage shows that error's own sentence
        // and the support log gets its kind.
        throw NativeMicrophoneRecorder::RecorderError(
            NativeMicrophoneRecorder::RecorderErrorCase::noInputDevice);
    }
    // The open may succeed after its session has ended or after another attempt has taken over.
    // That capture belongs to nobody, so it counts as cancelled.
    if (sessionCoordinator().generation() != generation || captureGeneration != *token)
        throw CancellationError();
    // An open that returned is not yet enough: the recorder must confirm a route and have received
    // audio. The IDs come from the confirmed route, the display name from the route that was
    // chosen.
    const std::optional<AudioCaptureRoute> confirmed = recorder->confirmedRoute();
    if (!confirmed || !recorder->hasReceivedAudio())
        throw NativeMicrophoneRecorder::RecorderError(
            NativeMicrophoneRecorder::RecorderErrorCase::selectedInputUnavailable);
    recordingDeviceID = confirmed->deviceID;
    recordingDeviceUID = confirmed->deviceUID;
    recordingDeviceName = opened->name;
    supportLog()->record("audio_start_completed", "notice", {{"duration_ms", wholeMilliseconds(openedAt)}});
}

void NativeParityController::registerLevel(double level) {
    const double now = clock().uptime();
    // Two tests work side by side. A level at the fixed threshold marks speech as heard, while the
    // detector below also moves lastSpeechAt. The finite test matters for positive infinity, which
    // would pass the comparison.
    if (std::isfinite(level) && level >= heardSpeechLevel) heardSpeechInCurrentRecording = true;
    if (silenceDetector.registersSpeech(level, now)) {
        lastSpeechAt = now;
        heardSpeechInCurrentRecording = true;
    }
    actionHUD->updateLevel(level);
    // The page's meter reads a number; a level the meter could not measure reads as silence.
    emit(PageEvent::micLevel, std::isfinite(level) ? level : 0.0);
}

// Replaces a running monitor with one for the present session. The task is stored before it is
// spawned, so a later call can cancel it.
void NativeParityController::monitorInput() {
    if (inputMonitor) inputMonitor->cancel();
    const Uuid generation = sessionCoordinator().generation();
    std::weak_ptr<NativeParityController> weak = weak_from_this();
    // The lambda captures nothing and takes its values as parameters, because the closure is
    // destroyed while the coroutine is still running. The timer service is passed by reference and
    // has to outlive the task.
    inputMonitor = [](std::weak_ptr<NativeParityController> weak, Uuid generation,
                      TimerService& pauses) -> Task<void> {
        // The task is made first: GCC 12 destroys temporaries of a co_await operand twice.
        Task<void> monitoring = MicrophoneRouteRecovery::monitor(
            monitorIntervalSeconds,
            [weak, generation] {
                auto self = weak.lock();
                if (!self || self->sessionCoordinator().generation() != generation) return false;
                const Stage stage = self->sessionCoordinator().stage();
                // Recovery counts here but not in the next test: the monitor outlasts a recovery,
                // while inputs are checked only when the session is listening.
                return stage == Stage::listening || stage == Stage::recovering;
            },
            [weak] {
                auto self = weak.lock();
                return self && self->sessionCoordinator().stage() == Stage::listening;
            },
            [weak, generation]() -> Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                if (self->checkRecordingInput) co_await self->checkRecordingInput();
                // The route check may have waited long enough for the session to end or go into
                // recovery, so both are read again before silence may stop the recording.
                if (self->sessionCoordinator().generation() == generation &&
                    self->sessionCoordinator().stage() == Stage::listening && self->checkSilenceAutoStop)
                    co_await self->checkSilenceAutoStop();
            },
            pauses);
        co_await monitoring;
    }(weak, generation, timers());
    spawn(mainExecutor(), *inputMonitor);
}

// A session that has its own configuration uses it throughout, so a change in the settings does
// not alter a dictation under way. Without one, the present settings apply.
VellSettings NativeParityController::sessionSettings() const {
    const std::optional<VellSettings>& configuration = sessionCoordinator().configuration();
    return configuration ? *configuration : settings;
}

std::string NativeParityController::wholeMilliseconds(double since) const {
    // Clamped at zero, then rounded down: 1.2349 seconds gives "1234".
    const double elapsed = std::max(0.0, clock().uptime() - since);
    return std::to_string(static_cast<std::int64_t>(std::floor(elapsed * 1000)));
}

namespace {

bool isParakeet(const std::string& id) {
    return id == NativeParityController::bestQualityID;
}

const char* const kDownloadThisQuality = "Download this speech quality before you start dictating.";

} // namespace

// Returns true only when the session reached listening with its tasks spawned. Up to the try block
// an early exit just returns false; from there on failures are thrown, so that they share the
// cleanup at the end. A session replaced meanwhile returns false without a message, since the page
// then belongs to its successor.
Task<bool> NativeParityController::startLiveRecording() {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const Uuid generation = sessionCoordinator().generation();
    const double startedAt = clock().uptime();
    auto current = [&] { return sessionCoordinator().generation() == generation; };
    const std::stop_token stop = co_await currentStopToken();
    // This is separate from current(): the task can be stopped while the generation is still the
    // same.
    auto cancelled = [&] { return stop.stop_requested(); };

    co_await loadSettingsIfNeeded();
    if (!current()) co_return false;
    configureRecordingOverlays();

    const auto access = co_await permissions.requestMicrophoneAccessIfNeeded();
    if (!current()) co_return false;
    using Access = NativePermissionCoordinator::MicrophoneAccess;
    // Sent for a grant as well, so the page does not keep showing an earlier refusal. A value
    // outside the three named ones reads as denied.
    emit(PageEvent::microphonePermission, access == Access::notDetermined ? "not_determined"
                                          : access == Access::restricted  ? "restricted"
                                          : access == Access::granted     ? "granted"
                                                                          : "denied");
    if (access != Access::granted) {
        emitRecordingError(access == Access::denied       ? microphoneDeniedText
                           : access == Access::restricted ? microphoneRestrictedText
                                                          : microphoneUndecidedText);
        co_return false;
    }

    // The cleanup worker is stopped before a speech model loads, as in prepareSpeech. With the
    // prepared ID cleared, the cleanup model can be prepared again after the dictation.
    if (grammarPreparationTask) grammarPreparationTask->cancel();
    grammarPreparationTask.reset();
    grammarPreparedModelID.reset();
    co_await grammarWorker->shutdown();
    if (!current() || cancelled()) co_return false;

    // Live captions need the best quality engine and a display that is switched on. The choice is
    // made once here and later decides between captionTask and warmupTask.
    const bool captions = isParakeet(sessionSettings().selectedQualityID) &&
                          sessionSettings().liveTranscriptDisplay != VellSettings::LiveTranscriptDisplay::off;
    emitLivePartials = captions;

    // The error is carried out of the handler because C++ forbids co_await inside a catch block,
    // and the cleanup has to await cancelLiveSession.
    std::exception_ptr failure;
    try {
        const std::string selected = sessionSettings().selectedQualityID;
        std::filesystem::path directory;
        if (isParakeet(selected)) {
            directory = NativeModelLocation::bestQualityDirectory();
        } else if (const std::shared_ptr<WhisperModelInstaller> installer = whisperInstaller(selected)) {
            // Only a generation folder of the installer's own counts, never a path the receipt
            // could point anywhere.
            const std::optional<std::filesystem::path> found = installer->installedDirectory();
            if (!found) throw SpeechEngineError::unavailable(kDownloadThisQuality);
            directory = *found;
        } else {
            throw SpeechEngineError::unavailable(kDownloadThisQuality);
        }

        // The lease is taken before the readiness tests below, so the model's state is judged with
        // the lease already held.
        sessionModelLease = ModelAssetAccess::shared().acquire(directory, false);
        // These belong to one recording. Without the reset, inputs that failed earlier would stay
        // excluded and recovered audio of the last dictation would run into this one.
        failedInputIDs.clear();
        recoveredCapture.clear();
        captureExceededLimit = false;
        recoveryAttempts = 0;

        if (isParakeet(sessionSettings().selectedQualityID)) {
            const SpeechEngineAvailability availability = bestQualityEngine->availability();
            if (!current() || cancelled()) throw CancellationError();
            if (!availability.isReady()) {
                throw SpeechEngineError::unavailable(
                    isParakeet(sessionSettings().selectedQualityID)
                        ? "Download Best Quality before you start dictating."
                        : "Download a speech quality before you start recording.");
            }
        } else {
            const std::shared_ptr<WhisperModelInstaller> installer =
                whisperInstaller(sessionSettings().selectedQualityID);
            // Finding the folder was not enough: the installer must also report ready.
            if (!installer || installer->state().kind != WhisperModelInstaller::State::Case::ready)
                throw SpeechEngineError::unavailable(kDownloadThisQuality);
        }

        // Buffering begins before the microphone opens, because the start callback reads the
        // feeder's session ID and chunks may arrive at once. captionTask connects the engine
        // later, when its session is ready.
        if (captions) liveAudioFeeder->beginBuffering();
        supportLog()->record("audio_preflight_completed", "notice",
                             {{"duration_ms", wholeMilliseconds(startedAt)}});

        co_await openAvailableInput();
        // Opening may take a while, so the ways to withdraw are tested together: the task's stop,
        // a newer session, a cancel request during the start and a shutdown.
        if (cancelled() || !current() || cancelRequestedWhileStarting || terminationPrepared)
            throw CancellationError();

        // The start time also seeds lastSpeechAt and the silence detector, so silence is counted
        // from the start of listening and not from the last recording.
        recordingStartedAt = clock().uptime();
        localSessionReadyAt.reset();
        lastSpeechAt = recordingStartedAt;
        heardSpeechInCurrentRecording = false;
        silenceDetector = SilenceAutoStopDetector(clock());
        silenceDetector.reset(*recordingStartedAt);
        usingLiveDictation = true;

        {
            // This is a copy: the new stage takes effect only when it is set back. It has to be in
            // place before the tasks below are spawned, since caption text and the monitor depend
            // on the listening stage.
            SessionCoordinator session = sessionCoordinator();
            session.advance(generation, Stage::listening);
            setSessionCoordinator(std::move(session));
        }
        if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::listening);
        liveTranscriptHUD->begin();
        playRecordingFeedback(RecordingFeedbackKind::start);
        emit(PageEvent::recordingStarted, nullptr);
        reportMicrophone("Listening through " + recordingDeviceName + ".");

        // The stage is read again, in case one of the calls since the change has already ended the
        // listening.
        if (sessionCoordinator().stage() == Stage::listening) {
            const bool stillParakeet = isParakeet(sessionSettings().selectedQualityID);
            if (captions && stillParakeet) {
                emit(PageEvent::recordingCaptionPreparing, captionPreparingText);
                // The task is stored before it is spawned, because captionTask clears this member
                // when it ends.
                modelPreparationTask = captionTask(weak_from_this(), generation, bestQualityEngine, timers());
                spawn(mainExecutor(), *modelPreparationTask);
            } else if (!captions) {
                // Without captions no live session readies the model, so the recognition worker
                // loads it while the user speaks. This covers best quality with the captions
                // switched off too.
                modelPreparationTask = warmupTask(weak_from_this(), generation, directory);
                spawn(mainExecutor(), *modelPreparationTask);
            }
        }
        if (!current() || cancelled()) throw CancellationError();
        if (sessionCoordinator().stage() == Stage::listening) monitorInput();
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }

    // A newer session may already use the recorder and the feeder, so nothing below may run for an
    // old one.
    if (!current()) co_return false;
    // A new ID turns away levels of the failed capture that are still queued for the main thread.
    captureGeneration = Uuid::random();
    // When the user cancelled during the start, the cleanup is the same, but nothing is logged or
    // shown as an error.
    const bool quiet = cancelRequestedWhileStarting;
    if (!quiet) {
        // sessionSettings returns by value. Binding a reference to a member of that temporary
        // keeps the whole object alive until the end of this block.
        const std::optional<std::string>& preferred = sessionSettings().preferredInputDeviceID;
        std::string reason = "unknown";
        try {
            // Thrown again only to read its text. An error that is not a std::exception leaves the
            // reason at "unknown".
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            reason = error.what();
        } catch (...) {
        }
        systemLogError("DictationPerformance", "dictation start failed preferred_input=" +
                                                   (preferred ? *preferred : std::string("automatic")) +
                                                   " reason=" + reason);
        supportLog()->record("recording_start_failed", "error", {{"error_kind", startFailureKind(failure)}});
    }
    recorder->cancel();
    liveAudioFeeder->cancel();
    if (activeLiveEngine) co_await activeLiveEngine->cancelLiveSession();
    // The wait above may have let another session begin, so the shared fields are reset only if
    // this one still holds. The test before the message does the same for endFailedSession.
    if (current()) {
        activeLiveEngine.reset();
        localSessionReadyAt.reset();
        usingLiveDictation = false;
        endFailedSession(generation);
        if (!quiet && current()) {
            emitRecordingError(startFailureMessage(failure));
            if (speechModelMissing() && presentMainWindow) presentMainWindow();
        }
    }
    co_return false;
}

void NativeParityController::systemLogError(const char* category, const std::string& message) {
    // A length of -1 tells GLib that the value is a null-terminated string. PRIORITY 3 is the
    // syslog level for errors, while the GLib level stays at warning because G_LOG_LEVEL_ERROR
    // would abort the program.
    const GLogField fields[] = {
        {"MESSAGE", message.c_str(), -1},
        {"PRIORITY", "3", -1},
        {"GLIB_DOMAIN", "com.vell.native", -1},
        {"CATEGORY", category, -1},
    };
    g_log_structured_array(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields));
}

void NativeParityController::performanceNotice(const std::string& message) {
    // Built like the fields of systemLogError, but with PRIORITY 5, the syslog level for a notice.
    const GLogField fields[] = {
        {"MESSAGE", message.c_str(), -1},
        {"PRIORITY", "5", -1},
        {"GLIB_DOMAIN", "com.vell.native", -1},
        {"CATEGORY", "DictationPerformance", -1},
    };
    g_log_structured_array(G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS(fields));
}

// Begins the engine's live session within a time limit and then connects the feeder to it. If that
// fails, only the preview is lost: the recorder is not touched and the recording goes on. The
// controller is not held while the engine begins, just the engine itself.
Task<void> NativeParityController::captionTask(std::weak_ptr<NativeParityController> weak, Uuid generation,
                                               std::shared_ptr<ParakeetLiveSpeechEngine> engine,
                                               TimerService& limit) {
    if (!weak.lock()) co_return;
    Executor& main = co_await currentExecutor();
    // Called on the engine's side: the partial hops to the main thread and shows only while current.
    auto onPartial = [weak, generation, &main](const RecognitionResult& result) {
        spawn(
            main,
            [](std::weak_ptr<NativeParityController> weak, Uuid generation, std::string text) -> Task<void> {
                auto self = weak.lock();
                // emitLivePartials is part of the test because a fallback switches it off, and
                // text already on its way must not appear after that.
                if (!self || self->sessionCoordinator().generation() != generation ||
                    self->sessionCoordinator().stage() != Stage::listening || !self->emitLivePartials)
                    co_return;
                self->liveTranscriptHUD->update(text);
                self->actionHUD->updateCaption(text);
                self->emit(PageEvent::liveTranscript, text);
            }(weak, generation, result.text()));
    };
    std::exception_ptr failure;
    try {
        // An error from the engine or the time limit is kept and handled below, since
        // cancelLiveSession has to be awaited outside the handler.
        Task<void> beginning = BoundedAsyncOperation::run(
            captionBeginSeconds,
            [engine, generation, onPartial] { return engine->beginLiveSession(generation, onPartial); },
            limit);
        co_await beginning;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool taskCancelled = (co_await currentStopToken()).stop_requested();
    // Locked again after the wait. The controller may be gone, which current() treats like an
    // ended session.
    auto self = weak.lock();
    auto current = [&] { return self && self->sessionCoordinator().generation() == generation; };
    if (!failure) {
        if (current() && !taskCancelled) {
            // The engine is recorded as active even when listening has ended meanwhile; just the
            // feeder and the page's notice depend on the stage.
            self->activeLiveEngine = engine;
            self->localSessionReadyAt = self->clock().uptime();
            if (self->sessionCoordinator().stage() == Stage::listening) {
                self->liveAudioFeeder->start(engine->blocking());
                self->emit(PageEvent::recordingCaptionReady, nullptr);
            }
        } else if (engine->revision() == generation) {
            co_await engine->cancelLiveSession();
        }
    } else {
        if (engine->revision() == generation) co_await engine->cancelLiveSession();
        if (current() && !taskCancelled) {
            self->liveAudioFeeder->cancel();
            if (current()) {
                self->activeLiveEngine.reset();
                // Switched off so that partials still queued are dropped once the page has been
                // told of the fallback.
                self->emitLivePartials = false;
                self->liveTranscriptHUD->cancel();
                self->supportLog()->record("live_preview_unavailable", "notice",
                                           {{"error_kind", errorTypeName(failure)}});
                self->emit(PageEvent::recordingCaptionFallback,
                           self->sessionCoordinator().stage() == Stage::listening
                               ? captionFallbackListeningText
                               : captionFallbackStoppingText);
            }
        }
    }
    // A newer session may have stored its own task here, so only the current session clears the
    // member.
    if (current()) self->modelPreparationTask.reset();
}

// Loads the model in the recognition worker during the recording. The profile and the client are
// taken out in a short scope, so the controller is not held while the model loads.
Task<void> NativeParityController::warmupTask(std::weak_ptr<NativeParityController> weak, Uuid generation,
                                              std::filesystem::path directory) {
    std::string profile;
    std::shared_ptr<NativeRecognitionWorkerClient> client;
    {
        auto self = weak.lock();
        if (!self) co_return;
        profile = self->sessionSettings().selectedQualityID;
        client = self->recognitionClient;
    }
    std::optional<Uuid> prepared;
    std::exception_ptr failure;
    try {
        prepared = co_await client->prepare(profile, directory);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool taskCancelled = (co_await currentStopToken()).stop_requested();
    auto self = weak.lock();
    auto current = [&] { return self && self->sessionCoordinator().generation() == generation; };
    if (prepared) {
        if (!current() || taskCancelled) {
            // The worker is ready but the session no longer needs it, so this one preparation is
            // cancelled by its ID.
            co_await client->cancel(*prepared);
        } else {
            self->preparedRecognitionID = *prepared;
            self->localSessionReadyAt = self->clock().uptime();
        }
    } else if (current() && !taskCancelled) {
        // A failed warm-up goes to the support log alone; the recording continues and the user
        // sees no error. A cancelled one is not logged.
        self->supportLog()->record("recognition_preparation_failed", "notice",
                                   {{"error_kind", errorTypeName(failure)}});
    }
    if (current()) self->modelPreparationTask.reset();
}

} // namespace vell
