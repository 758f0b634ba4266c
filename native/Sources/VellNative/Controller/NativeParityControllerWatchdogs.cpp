/*
 * Watches a recording while it runs and steps in when the input fails or the speaker falls silent.
 * The input check confirms a problem, closes the capture, opens another input and returns the
 * session to listening; when that cannot help, it ends the recording through the normal stop, so
 * what was captured can still be transcribed. recoveryAttempts and failedInputIDs carry over from
 * one check to the next and decide when to avoid an input or give up. Since the stage and
 * generation can change during a wait, they are tested again before the code goes on.
 */
#include "Controller/NativeParityController.hpp"
#include "Page/NativeParityPageEvents.hpp"

#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"
#include "Capture/AudioInputDevice.hpp"
#include "Capture/MicrophoneRoute.hpp"
#include "Capture/MicrophoneRouteRecovery.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/VellLiveTranscriptHUD.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Support/VellSupportLog.hpp"
#include "Updates/VellUpdateController.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace vell {
namespace {

using Stage = NativeParityController::SessionCoordinator::Stage;
using Access = NativePermissionCoordinator::MicrophoneAccess;
using Reason = MicrophoneRouteRecovery::Reason;

// The hooks hold the controller weakly; a check of a controller that is gone does nothing.
Task<void> inputCheck(std::weak_ptr<NativeParityController> weak) {
    // The locked pointer stays in the coroutine's frame, so the controller lives until the check
    // has finished.
    if (auto self = weak.lock()) {
        Task<void> checking = self->watchRecordingInput();
        co_await checking;
    }
}

Task<void> silenceCheck(std::weak_ptr<NativeParityController> weak) {
    if (auto self = weak.lock()) {
        Task<void> checking = self->watchSilence();
        co_await checking;
    }
}

// Only the end of a task that may have been cancelled or failed matters here.
Task<void> watchdogAwaitEnd(Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

} // namespace

void NativeParityController::installWatchdogs() {
    const std::weak_ptr<NativeParityController> weak = weak_from_this();
    // The controller stores these hooks, so a strong pointer in them would keep it alive forever.
    // Each call hands the coroutine its own copy of the weak pointer.
    checkRecordingInput = [weak] { return inputCheck(weak); };
    checkSilenceAutoStop = [weak] { return silenceCheck(weak); };
}

Task<void> NativeParityController::watchRecordingInput() {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    // The flag is set before the first suspension, so a second check that starts while this one
    // waits returns at once. Nothing runs during a toggle or outside the listening stage.
    if (toggling || inputRecoveryInProgress || sessionCoordinator().stage() != Stage::listening) co_return;
    const Uuid generation = sessionCoordinator().generation();
    inputRecoveryInProgress = true;
    // Set by recoverInput through a reference. It lives in this frame, so it still tells that a
    // recovery had begun even when recoverInput ended with an exception.
    bool recovering = false;
    try {
        Task<void> checking = recoverInput(generation, recovering);
        co_await checking;
    } catch (...) {
        // The watchdog never fails: a cancelled or failed step just ends this check.
    }
    // A stop requested meanwhile moved the session on; only a recovery still in place goes back.
    if (recovering && sessionCoordinator().generation() == generation &&
        sessionCoordinator().stage() == Stage::recovering) {
        SessionCoordinator session = sessionCoordinator();
        try {
            session.advance(generation, Stage::listening);
            setSessionCoordinator(std::move(session));
        } catch (const std::exception&) {
        }
    }
    inputRecoveryInProgress = false;
}

// Goes from the certain to the doubtful: a recorder failure that cannot be recovered, then lost
// permission, then a suspected route problem that has to be confirmed. Only a confirmed reason
// closes the capture. The caller must own inputRecoveryInProgress and keep the recovering flag
// alive until this ends.
Task<void> NativeParityController::recoverInput(Uuid generation, bool& recovering) {
    auto current = [this, generation] { return sessionCoordinator().generation() == generation; };
    auto listening = [this, current] {
        return current() && sessionCoordinator().stage() == Stage::listening;
    };

    // Captions that could not keep up are given up once; the recording itself goes on.
    if (liveAudioFeeder->safetyFailureMessage()) {
        liveAudioFeeder->cancel();
        emitLivePartials = false;
        liveTranscriptHUD->cancel();
        emit(PageEvent::recordingCaptionFallback, captionFallbackListeningText);
    }

    // A recoverable failure is let through here, because the route recovery below may cure it.
    if (const std::optional<std::string> failure = recorder->lastFailure();
        failure && !recorder->recoverableFailure()) {
        Task<void> finishing = finishInterruptedRecording(*failure, true);
        co_await finishing;
        co_return;
    }

    if (const Access access = NativePermissionCoordinator::microphoneAuthorization();
        access != Access::granted) {
        Task<void> finishing =
            finishInterruptedRecording(access == Access::notDetermined ? microphoneUndecidedText
                                       : access == Access::restricted  ? microphoneRestrictedText
                                                                       : microphoneDeniedText,
                                       false);
        co_await finishing;
        // Asked again after the stop has been waited for, so the page gets the permission as it is
        // now and not as it was before.
        emit(PageEvent::microphonePermission, NativePermissionCoordinator::microphoneWord(
                                                  NativePermissionCoordinator::microphoneAuthorization()));
        co_return;
    }

    const VellSettings chosen = sessionSettings();
    const std::optional<std::string> preferredName = chosen.preferredInputDeviceID;
    const std::optional<std::string> preferredUID = chosen.preferredInputDeviceUID;
    std::optional<MicrophoneRoute> selected;
    if (const std::optional<AudioInputDevice> best = application::NativeAudioDeviceCatalog::bestInputDevice(
            deviceCache(), preferredName, preferredUID, failedInputIDs))
        selected = best->route();

    const std::weak_ptr<NativeParityController> weak = weak_from_this();
    MicrophoneRouteRecovery::ConfirmOptions confirming;
    confirming.activeID = recordingDeviceID;
    confirming.activeUID = recordingDeviceUID;
    confirming.selected = std::move(selected);
    confirming.settleDelay = routeSettleSeconds;
    // Stricter than the local current(): it also requires the listening stage and no prepared
    // termination, so a confirmation in progress can notice a stop or a quit.
    confirming.isCurrent = [weak, generation] {
        auto controller = weak.lock();
        return controller && controller->sessionCoordinator().generation() == generation &&
               controller->sessionCoordinator().stage() == Stage::listening &&
               !controller->terminationPrepared;
    };
    confirming.needsRecovery = [weak] {
        auto controller = weak.lock();
        if (!controller) return false;
        // The recorder's clock: buffers are stamped on the system's uptime.
        const std::optional<double> lastBuffer = controller->recorder->lastBufferAt();
        // No buffer at all counts as needing recovery, the same as a last buffer older than
        // captureStallSeconds.
        return !lastBuffer || uptimeNow() - *lastBuffer > captureStallSeconds;
    };
    confirming.refreshSelection = [weak]() -> Task<std::optional<std::vector<MicrophoneRoute>>> {
        auto controller = weak.lock();
        // Nothing means that the devices could not be read, which differs from an empty list,
        // where the refresh worked and found no input.
        if (!controller) co_return std::nullopt;
        Task<bool> refreshing = controller->deviceCache().refresh(routeRefreshSeconds, true);
        const bool refreshed = co_await refreshing;
        if (!refreshed) co_return std::nullopt;
        std::vector<MicrophoneRoute> routes;
        for (const AudioInputDevice& device : controller->deviceCache().snapshot())
            routes.push_back(device.route());
        co_return routes;
    };
    confirming.select = [weak, preferredName, preferredUID](const std::vector<MicrophoneRoute>& routes) {
        auto controller = weak.lock();
        return MicrophoneRoute::select(routes, preferredName, preferredUID,
                                       controller ? controller->failedInputIDs : std::set<std::uint32_t>{});
    };
    Task<std::optional<Reason>> confirmation =
        MicrophoneRouteRecovery::confirm(std::move(confirming), timers());
    const std::optional<Reason> reason = co_await confirmation;

    // The confirmation can take a while, so the stage is tested again, and so is the recorder,
    // which may have failed for good in the meantime.
    if (!listening()) co_return;
    if (const std::optional<std::string> failure = recorder->lastFailure();
        failure && !recorder->recoverableFailure()) {
        Task<void> finishing = finishInterruptedRecording(*failure, true);
        co_await finishing;
        co_return;
    }
    if (!reason) {
        // The count starts over only once audio has really arrived. An input that opens but stays
        // silent therefore does not earn fresh attempts.
        if (recorder->hasReceivedAudio()) recoveryAttempts = 0;
        co_return;
    }

    supportLog()->record("audio_route_recovery", "notice",
                         {{"reason", std::string(MicrophoneRouteRecovery::rawValue(*reason))},
                          {"backend", std::string(recorder->backend().rawValue())}});
    {
        SessionCoordinator session = sessionCoordinator();
        try {
            session.advance(generation, Stage::recovering);
            setSessionCoordinator(std::move(session));
        } catch (const std::exception&) {
        }
    }
    recovering = true;
    if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::recovering);

    ++recoveryAttempts;
    // The count is raised before it is compared, so maximumRouteRecoveries attempts go on to
    // reopen an input and the next one ends the recording.
    if (recoveryAttempts > maximumRouteRecoveries) {
        Task<void> finishing = finishInterruptedRecording(microphoneStoppedText, false);
        co_await finishing;
        co_return;
    }

    Task<void> closing = closeCapture(true);
    co_await closing;

    if (!current()) co_return;
    const Stage stage = sessionCoordinator().stage();
    // A stop may have begun while the capture was closing. Stopping is let through this far only
    // so that the size limit below is still reported; the later test ends the check in that case.
    if (stage != Stage::listening && stage != Stage::recovering && stage != Stage::stopping) co_return;
    if (captureExceededLimit) {
        // The stop this starts must not show the limit a second time.
        recordingLimitReportedByWatchdog = true;
        Task<void> finishing = finishInterruptedRecording(recordingLimitText, true);
        co_await finishing;
        co_return;
    }
    // Opening a microphone now would be wrong: only a session still in recovery wants a new
    // capture.
    if (stage != Stage::recovering) co_return;

    // Where the audio kept so far ends; the new capture's audio begins after a gap.
    const std::optional<double> keptAudioEndsAt = recorder->lastChunkAt();
    captureGeneration = Uuid::random();
    actionHUD->resetLevels();
    emit(PageEvent::micLevel, 0.0);
    reportMicrophone(reconnectingMicrophoneText);
    // The first stall may try the same input again. From the second attempt without a good check
    // in between, the stalled input is put on the failed list, which the input choice takes into
    // account.
    if (*reason == Reason::captureStalled && recoveryAttempts >= 2 && recordingDeviceID)
        failedInputIDs.insert(*recordingDeviceID);

    bool opened = false;
    try {
        Task<void> opening = openAvailableInput();
        co_await opening;
        opened = true;
    } catch (...) {
        // The next check finds no capture and counts it as a stall.
    }
    // A session that was stopped or replaced while the input was opening gets neither the message
    // nor the listening signal.
    if (!current() || sessionCoordinator().stage() != Stage::recovering) co_return;
    if (opened) {
        if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::listening);
        std::string message = "Switched to " + recordingDeviceName + ". Keep speaking.";
        const std::optional<double> resumedAt = recorder->audioBeganAt();
        // The loss is reported only for a stall with both times known. Audio kept up to 12.0 s and
        // resumed at 14.5 s gives 2.5 s: the message says about 3 seconds, the log 2500 ms. A
        // negative gap becomes 0 and says nothing.
        if (*reason == Reason::captureStalled && keptAudioEndsAt && resumedAt) {
            const double lost = std::max(0.0, *resumedAt - *keptAudioEndsAt);
            if (const std::optional<std::string> said = lostAudioText(lost)) {
                message += " " + *said;
                supportLog()->record(
                    "audio_lost", "notice",
                    {{"reason", std::string(MicrophoneRouteRecovery::rawValue(*reason))},
                     {"duration_ms", std::to_string(static_cast<std::int64_t>(std::floor(lost * 1000)))}});
            }
        }
        reportMicrophone(message);
    } else {
        // With no input opened, the failed list is emptied, so the next check may try all inputs
        // again instead of running out of choices.
        failedInputIDs.clear();
    }
}

// Below one second, or for a value that is not finite, there is no sentence; the finite test also
// keeps llround within defined input. Halves round up: 1.4 gives "About 1 second", 1.5 gives
// "About 2 seconds".
std::optional<std::string> NativeParityController::lostAudioText(double seconds) {
    if (!std::isfinite(seconds) || seconds < 1.0) return std::nullopt;
    const long long whole = std::llround(seconds);
    if (whole == 1) return "About 1 second of audio was lost while the microphone stalled.";
    return "About " + std::to_string(whole) + " seconds of audio were lost while the microphone stalled.";
}

// Fires once the time since the last speech reaches silenceStopSeconds. With no lastSpeechAt there
// is nothing to measure from and the check does nothing. A recording with speech is transcribed,
// one without is discarded.
Task<void> NativeParityController::watchSilence() {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const Uuid generation = sessionCoordinator().generation();
    if (sessionCoordinator().stage() != Stage::listening || !sessionSettings().autoStopAfterSilence ||
        !lastSpeechAt || clock().uptime() - *lastSpeechAt < silenceStopSeconds)
        co_return;
    // The monitor runs this check: dropped, not cancelled.
    inputMonitor.reset();

    if (heardSpeechInCurrentRecording) {
        Task<void> stopping = stopAndTranscribe(false);
        co_await stopping;
        if (sessionCoordinator().generation() == generation)
            emit(PageEvent::recordingSilenceTimeout, silenceStopText);
        co_return;
    }

    cancelRecording();
    // Read again after the cancel, which may itself change the generation. The test below then
    // detects only a session started later, during the wait for the cleanup.
    const Uuid cancelled = sessionCoordinator().generation();
    if (cancellationTask) {
        Task<void> cleanup = watchdogAwaitEnd(*cancellationTask);
        co_await cleanup;
    }
    if (sessionCoordinator().generation() != cancelled) co_return;
    if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::error);
    emit(PageEvent::recordingSilenceTimeout, silenceDiscardText);
}

// Ends a recording that cannot go on, but still through stopAndTranscribe, so the audio so far is
// not thrown away. The message is shown after that stop, and only if no other session has taken
// over. With isSafetyLimit the page also gets a safety stop event.
Task<void> NativeParityController::finishInterruptedRecording(std::string message, bool isSafetyLimit) {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const Uuid generation = sessionCoordinator().generation();
    // Held during the stop so that another input check returns at its first test.
    toggling = true;
    notifyInstallGate();
    // Usually called from inside the monitor's own check: dropped, not cancelled.
    inputMonitor.reset();

    try {
        Task<void> stopping = stopAndTranscribe(false);
        co_await stopping;
    } catch (...) {
    }
    if (sessionCoordinator().generation() == generation) {
        liveTranscriptHUD->cancel();
        emitRecordingError(message);
        if (isSafetyLimit) emit(PageEvent::recordingSafetyStop, message);
    }
    // Tested again because the events above ran in between. A newer session owns toggling by then,
    // and clearing it here would unlock that session's own start or stop.
    if (sessionCoordinator().generation() == generation) {
        toggling = false;
        notifyInstallGate();
        scheduleSpeechPreparationIfRequested();
    }
}

} // namespace vell
