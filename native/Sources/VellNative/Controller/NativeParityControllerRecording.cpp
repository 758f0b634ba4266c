/*
 * Drives one dictation from request to start, stop, cancel or quit. A press goes through
 * toggleRecording, which picks the start, stop or cancel path from the coordinator's stage and
 * phase; the slow part of each path then runs as a task on the executor. Changes to the session
 * are made on a copy of the coordinator and put back with setSessionCoordinator. The session's
 * generation ties the tasks together: after a wait they compare it with the one they began with,
 * and leave shared state alone if it has moved on. The toggling flag marks a start, stop or cancel
 * in progress.
 */
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Controller/NativeParityController.hpp"
#include "Delivery/NativeAutoPasteController.hpp"
#include "Engines/ParakeetLiveSpeechEngine.hpp"
#include "Legal/NativeWindowPresentation.hpp"
#include "Legal/VellLegalController.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/VellLiveTranscriptHUD.hpp"
#include "Page/NativeParityPageEvents.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Recording/NativeAudioDeviceObserver.hpp"
#include "Recording/NativeAudioEnvironmentObserver.hpp"
#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Support/VellSupportLog.hpp"
#include "Updates/VellUpdateController.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"

#include "Base/Async/BoundedAsyncOperation.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <exception>

namespace vell {

namespace {

using Stage = NativeParityController::SessionCoordinator::Stage;

// Awaits a task that may have been cancelled or failed: only its end matters here.
Task<void> awaitEnd(std::optional<Task<void>> task) {
    // The task comes in by value, so the wait goes on with its own handle even if the member it
    // came from is reset meanwhile. An empty optional ends at once.
    if (!task) co_return;
    try {
        co_await *task;
    } catch (...) {
    }
}

// The task that yields once before going on: it starts on a later turn of the loop.
Task<void> scheduleSpeechPreparationLater(std::weak_ptr<NativeParityController> weak) {
    if (auto self = weak.lock()) self->scheduleSpeechPreparationIfRequested();
    co_return;
}

// Ends cancelled work in a fixed order: the preparations first, then the recognition session they
// may have set up, then the finalization, and the live engine last. The arguments are copies or
// shared pointers, so nothing here needs the controller to be alive.
Task<void> awaitCancelledWork(std::optional<Task<void>> cancelledPreparation,
                              std::optional<Task<void>> warmup, std::optional<Task<void>> modelPreparation,
                              std::shared_ptr<NativeRecognitionWorkerClient> recognition,
                              std::optional<Uuid> preparedSession, std::optional<Task<void>> finalization,
                              std::shared_ptr<ParakeetLiveSpeechEngine> liveEngine) {
    co_await awaitEnd(cancelledPreparation);
    co_await awaitEnd(warmup);
    co_await awaitEnd(modelPreparation);
    try {
        co_await recognition->cancel(preparedSession);
    } catch (const CancellationError&) {
        // A CancellationError from the recognition client ends the chain here, while another
        // failure only moves on to the next step.
        throw;
    } catch (...) {
    }
    co_await awaitEnd(finalization);
    if (liveEngine) {
        try {
            co_await liveEngine->cancelLiveSession();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
        }
    }
}

// The lock is held for the length of the await, so the controller cannot go away while its worker
// shuts down.
Task<void> shutDownCleanup(std::weak_ptr<NativeParityController> weak) {
    if (auto self = weak.lock()) co_await self->grammarWorker->shutdown();
}

} // namespace

// Sent by startPath when an update is already installing; the press then changes no session state.
const char* const NativeParityController::updateInstallingText =
    "Quendle is restarting to install an update. Start your next recording after it reopens.";
// Used twice on the way to a recording: by startPath at the press and by startTask after the terms
// have been answered.
const char* const NativeParityController::criticalMemoryText =
    "Dictation is temporarily unavailable while this computer is under critical memory pressure. Try "
    "again when memory pressure eases.";
const char* const NativeParityController::setupIncompleteText =
    "Quendle setup was not completed. Finish setup in the Quendle window, then try again.";
// The two preparing texts follow each other: startPath sends this one before its task runs, and
// startRecording replaces it with the next once the checks have passed.
const char* const NativeParityController::checkingAccessText = "Checking Quendle access\u2026";
const char* const NativeParityController::startingDictationText = "Starting dictation\u2026";

// Called after each change of toggling in this code, and after cancellationTask is set or cleared.
// A new place that changes either needs the call too, or the update controller is not told of the
// change.
void NativeParityController::notifyInstallGate() {
    updates->activityChanged();
}

// Reads from the pair of files in the options when one is given, otherwise from the system's
// current state. Both ways also take the last pressure event into account.
RuntimeMemoryPressure NativeParityController::currentMemoryPressure() const {
    if (options_.memoryPressureFiles)
        return RuntimeMemoryPressure::read(lastMemoryPressureEvent, options_.memoryPressureFiles->first,
                                           options_.memoryPressureFiles->second);
    return RuntimeMemoryPressure::current(lastMemoryPressureEvent);
}

void NativeParityController::disarmCancelShortcut() {
    cancelShortcutMonitor->setActive(false);
}

// Notes the application that is to receive the text. A start passes false, so a target left from
// an earlier dictation is dropped when no external application is found; a stop passes true, so in
// that case the one noted at the start is kept.
void NativeParityController::captureDestination(bool keepPrevious) {
    std::optional<RunningApplication> current = autoPaste->currentExternalApp(std::nullopt);
    autoPaste->observeExternalApplication(current);
    // The move comes last because observeExternalApplication still needs the value above.
    if (current || !keepPrevious) targetApplication = std::move(current);
}

// One entry point for four outcomes. For example, a first press while idle starts, a second during
// starting cancels, a second while listening stops, and a further one during transcribing cancels
// the transcription. The order matters: the stage is tested before the phase, so a session that is
// stopping is left to finish.
void NativeParityController::toggleRecording() {
    const Stage stage = sessionCoordinator_.stage();
    // cancellationTask stays set until cancelCleanup is done, so a press in that time cannot begin
    // a session among tasks that are still ending.
    if (cancellationTask || stage == Stage::stopping) {
        supportLog_->record("recording_request_ignored", "notice",
                            {{"phase", std::string(stage.rawValue())}});
        return;
    }
    if (stage == Stage::starting) {
        cancelRecording();
        return;
    }
    const DictationPhase phase = sessionCoordinator_.lifecycle().phase();
    if (phase == DictationPhase::listening) {
        stopPath();
    } else if (phase == DictationPhase::transcribing) {
        supportLog_->record("recording_cancel_requested", "notice", {{"source", "toggle"}});
        cancelRecording();
    } else {
        startPath();
    }
}

void NativeParityController::shortcutPressed() {
    // Terms not yet accepted: the page shows them (the window comes forward with them), and this
    // press starts nothing, so no widget waits at "starting" over the terms for the user's answer.
    // Our own window's start (the page, the menu) still asks for them on its way to a dictation.
    if (sessionCoordinator_.stage() == Stage::idle && !legalStore().onboardingAccepted()) {
        // Already shown (asked by an earlier press, or by the welcome): the legal controller shows
        // one request at a time and would answer this one with nothing, so the press brings the
        // shown one forward instead, from behind another window or from the tray.
        if (VellLegalReader* reader = legal_->reader()) {
            NativeWindowPresentation::present(GTK_WIDGET(reader->window()));
            return;
        }
        // A request is waiting but has no reader window of its own, so the main window is brought
        // forward instead.
        if (!legal_->pendingPayload().is_null()) {
            if (presentMainWindow) presentMainWindow();
            return;
        }
        if (!requestOnboarding) return;
        // The callback is passed as an argument and not captured: a coroutine keeps its parameters
        // in its frame, while captures would go away with the temporary lambda.
        spawn(executor_, [](std::function<Task<bool>()> askForTerms) -> Task<void> {
            try {
                // The answer is not used: accepting the terms here does not begin a dictation, and
                // it takes another press to do so.
                const bool accepted = co_await askForTerms();
                (void)accepted;
            } catch (const std::exception&) {
            }
        }(requestOnboarding));
        return;
    }
    toggleRecording();
}

// Waits for the settings and then calls the same handler as a shortcut press, so a launch that
// asks for recording meets the same check of the terms. Without a shortcut controller or a handler
// it does nothing.
void NativeParityController::toggleRecordingAtLaunch() {
    spawn(executor_, [](std::weak_ptr<NativeParityController> weak) -> Task<void> {
        if (auto self = weak.lock()) co_await self->loadSettingsIfNeeded();
        if (const auto self = weak.lock(); self && self->shortcuts && self->shortcuts->onPressed)
            self->shortcuts->onPressed();
    }(weak_from_this()));
}

// The stop is claimed here, before the task is spawned, so the widget and the page change at the
// press. If the claim is refused, toggling and the target stay as they were.
void NativeParityController::stopPath() {
    supportLog_->record("recording_stop_requested", "notice", {{"source", "toggle"}});
    if (!requestRecordingStop()) return;
    toggling = true;
    notifyInstallGate();
    captureDestination(true);
    spawn(executor_, stopTask(weak_from_this(), sessionCoordinator_.generation()));
}

// Passes true because stopPath has already claimed the stop. If the generation changed during the
// wait, a cancel or a newer session owns toggling, and clearing it here would break that owner's
// hold.
Task<void> NativeParityController::stopTask(std::weak_ptr<NativeParityController> weak, Uuid generation) {
    std::shared_ptr<NativeParityController> self = weak.lock();
    if (!self || self->sessionCoordinator_.generation() != generation) co_return;
    co_await self->stopAndTranscribe(true);
    if (self->sessionCoordinator_.generation() != generation) co_return;
    self->toggling = false;
    self->notifyInstallGate();
    self->scheduleSpeechPreparationIfRequested();
}

// Does the part of a start that must happen at the press: refusals, the new session, the cancel
// shortcut and the target. Loading settings and asking for the terms may take long and are left to
// startTask.
void NativeParityController::startPath() {
    if (updates->installGate && updates->installGate->installing()) {
        emitRecordingError(updateInstallingText);
        return;
    }
    supportLog_->record("recording_requested", "notice", {{"source", "toggle"}});
    if (toggling) return;
    if (currentMemoryPressure() == RuntimeMemoryPressure::critical) {
        emitRecordingError(criticalMemoryText);
        return;
    }
    // Taken before any other work, so the duration logged in startTask covers the whole delay from
    // the press.
    const double pressedAt = clock_.uptime();
    toggling = true;
    notifyInstallGate();

    // begin works on a copy. If it throws, sessionCoordinator_ is untouched and only toggling has
    // to be undone.
    SessionCoordinator session = sessionCoordinator_;
    Uuid generation;
    try {
        generation = session.begin(settings);
    } catch (const std::exception&) {
        toggling = false;
        notifyInstallGate();
        return;
    }
    setSessionCoordinator(std::move(session));
    // Before the settings are loaded it is not known whether the widget is wanted; startTask shows
    // it after the load in that case.
    if (settingsLoaded && actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::starting);
    supportLog_->record("recording_request_admitted", "notice");

    cancelShortcutMonitor->setShortcut(settings.cancelShortcut);
    // Where the desktop's own binding runs our cancel command, that binding serves.
    if (!cancelShortcutMonitor->setActive(true) &&
        DesktopFacilities::shortcuts() != ShortcutFacility::secondStart)
        supportLog_->record("cancel_shortcut_unavailable", "notice",
                            {{"reason", DesktopFacilities::shortcuts() == ShortcutFacility::globalShortcutsPortal
                                            ? "the desktop gave the shortcut no key"
                                            : "input_monitoring_permission"}});
    // A cancel leaves this flag true. Without the reset the new startTask would take the old
    // cancel for its own and leave before recording.
    cancelRequestedWhileStarting = false;
    emit(PageEvent::recordingPreparing, checkingAccessText);
    captureDestination(false);

    // Stored as well as spawned, so that cancelRecording and the termination clean-up can cancel a
    // start that is still waiting.
    startingTask = startTask(weak_from_this(), generation, pressedAt);
    spawn(executor_, *startingTask);
}

// Each wait here can last long enough for the user to cancel or begin again, so stillCurrent is
// tested before shared state is changed. A refusal clears toggling, fails the session and tells
// the page why, in that order.
Task<void> NativeParityController::startTask(std::weak_ptr<NativeParityController> weak, Uuid generation,
                                             double pressedAt) {
    std::shared_ptr<NativeParityController> self = weak.lock();
    if (!self) co_return;
    auto stillCurrent = [&] { return self->sessionCoordinator_.generation() == generation; };
    auto exit = [&] {
        // Once the generation has changed, startingTask may belong to a newer start and must not
        // be reset from here.
        if (stillCurrent()) self->startingTask.reset();
    };

    co_await self->loadSettingsIfNeeded();
    if (!stillCurrent()) co_return exit();

    if (self->actionHUD->isEnabled()) self->actionHUD->enqueue(VellSignalState::starting);
    // Clamped at zero and rounded down to whole milliseconds: 0.2567 s gives 256.7 and is logged
    // as 256.
    const double elapsed = std::max(0.0, self->clock_.uptime() - pressedAt);
    self->supportLog_->record(
        "recording_widget_requested", "notice",
        {{"duration_ms", std::to_string(static_cast<std::int64_t>(std::floor(elapsed * 1000)))}});
    {
        // startPath began the session with the settings it had at the press, perhaps before they
        // were loaded. The session is given the loaded ones here, and the code below reads its
        // quality choice from them.
        SessionCoordinator session = self->sessionCoordinator_;
        try {
            session.configureStarting(generation, self->settings);
            self->setSessionCoordinator(std::move(session));
        } catch (const std::exception&) {
            self->setSessionCoordinator(self->sessionCoordinator_);
        }
    }
    self->sessionSpellModeRequest = self->spellModeRequest;

    bool accepted = true;
    if (self->requestOnboarding) {
        try {
            accepted = co_await self->requestOnboarding();
        } catch (const std::exception&) {
            // A failed request counts as a refusal, so recording does not begin without an answer.
            accepted = false;
        }
    }
    // Both tests are needed: the generation shows that the session was replaced, the stop token
    // that this task itself was cancelled.
    if (!stillCurrent() || (co_await currentStopToken()).stop_requested()) co_return exit();
    if (!accepted) {
        self->toggling = false;
        self->notifyInstallGate();
        self->failSession(generation);
        self->emitRecordingError(setupIncompleteText);
        co_return exit();
    }
    if (self->cancelRequestedWhileStarting) co_return exit();
    // Tested again because the terms may have been open for a long time since startPath looked.
    if (self->currentMemoryPressure() == RuntimeMemoryPressure::critical) {
        self->toggling = false;
        self->notifyInstallGate();
        self->failSession(generation);
        self->emitRecordingError(criticalMemoryText);
        co_return exit();
    }

    const std::optional<VellSettings>& configuration = self->sessionCoordinator_.configuration();
    // A warm-up already running for this quality is taken over by the session. Held in
    // foregroundWarmup, it can be cancelled by cancelRecording or failSession.
    self->foregroundWarmup = self->speechPreparation->takeForForeground(
        configuration ? configuration->selectedQualityID : self->settings.selectedQualityID);
    self->pendingSpeechPreparation = false;

    const bool started = co_await self->startRecording();
    if (stillCurrent()) {
        self->toggling = false;
        self->notifyInstallGate();
        if (started) {
            // A cancel request that was noted during startRecording, with the session still
            // current, is carried out now that there is a recording to cancel.
            if (self->cancelRequestedWhileStarting) {
                self->cancelRequestedWhileStarting = false;
                self->cancelRecording();
            }
        } else {
            self->failSession(generation);
            // A start that failed has no further use for the model, so its lease is given back
            // here; cancelRecording does the same on its own path.
            if (self->sessionModelLease) self->sessionModelLease->release();
            self->sessionModelLease.reset();
        }
    }
    exit();
}

// The local shared pointer keeps the controller alive across both waits.
Task<bool> NativeParityController::startRecording() {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    emit(PageEvent::recordingPreparing, startingDictationText);
    co_await loadSettingsIfNeeded();
    const bool started = co_await startLiveRecording();
    co_return started;
}

// Asks the coordinator for the stop and, only when it agrees, turns off live partials, switches
// the widget to processing and plays the stop sound. A false result means none of those effects
// took place.
bool NativeParityController::requestRecordingStop() {
    SessionCoordinator session = sessionCoordinator_;
    const bool accepted = session.requestStop(session.generation());
    setSessionCoordinator(std::move(session));
    if (!accepted) return false;
    emitLivePartials = false;
    liveTranscriptHUD->cancel();
    if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::processing);
    emit(PageEvent::recordingStopping, nullptr);
    supportLog_->record("recording_stopping", "notice");
    playRecordingFeedback(RecordingFeedbackKind::stop);
    return true;
}

// With alreadyClaimed true the caller must have had requestRecordingStop succeed, and only the
// stage is checked; with false the claim is made here. A transcription already under way makes the
// call return without a second one.
Task<void> NativeParityController::stopAndTranscribe(bool alreadyClaimed) {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const Uuid generation = sessionCoordinator_.generation();
    if (transcriptionTask) co_return;
    if (alreadyClaimed ? sessionCoordinator_.stage() != Stage::stopping : !requestRecordingStop()) co_return;
    transcriptionTask = [](std::weak_ptr<NativeParityController> weak) -> Task<void> {
        if (auto controller = weak.lock()) co_await controller->stopLiveAndFinalize();
    }(weak_from_this());
    spawn(executor_, *transcriptionTask);
    co_await awaitEnd(transcriptionTask);
    // A cancel during the wait takes the task out of the member and moves the session on, so only
    // an unchanged generation may clear it.
    if (sessionCoordinator_.generation() == generation) transcriptionTask.reset();
}

// Ends a start that could not go on. The warm-up and the coordinator are touched only when the
// given generation is still the current one.
void NativeParityController::failSession(const Uuid& generation) {
    if (sessionCoordinator_.generation() == generation && foregroundWarmup) {
        foregroundWarmup->cancel();
        foregroundWarmup.reset();
    }
    SessionCoordinator session = sessionCoordinator_;
    if (session.generation() == generation) session.fail(generation);
    setSessionCoordinator(std::move(session));
    disarmCancelShortcut();
    spawn(executor_, scheduleSpeechPreparationLater(weak_from_this()));
}

// Works in two halves. Here, without waiting, the session is cancelled, tasks are moved out of
// their members and told to stop, and capture state is cleared; cancelCleanup then waits for the
// moved tasks. When the coordinator has nothing to cancel, the rest is skipped.
void NativeParityController::cancelRecording() {
    SessionCoordinator session = sessionCoordinator_;
    const std::optional<Uuid> cancelled = session.cancelActiveOperation();
    setSessionCoordinator(std::move(session));
    if (!cancelled) return;

    disarmCancelShortcut();
    supportLog_->record("recording_cancelled", "notice", {{"reason", "user"}});
    playRecordingFeedback(RecordingFeedbackKind::cancel);
    if (startingTask) startingTask->cancel();
    startingTask.reset();

    // Read before the cancel below. A preparation that is interrupted is marked as still wanted,
    // and the last step of cancelCleanup asks for it again.
    if (speechPreparation->task()) pendingSpeechPreparation = true;
    std::optional<Task<void>> cancelledPreparation = speechPreparation->cancel();
    std::optional<Task<void>> warmup = std::move(foregroundWarmup);
    // Moving from an optional leaves it engaged, so the reset is what makes the member empty. The
    // same holds for the other tasks moved out below.
    foregroundWarmup.reset();
    if (warmup) warmup->cancel();
    const std::optional<Uuid> preparedSession = preparedRecognitionID;
    preparedRecognitionID.reset();
    std::optional<Task<void>> modelPreparation = std::move(modelPreparationTask);
    modelPreparationTask.reset();
    if (modelPreparation) modelPreparation->cancel();
    if (sessionModelLease) sessionModelLease->release();
    sessionModelLease.reset();
    cancelRequestedWhileStarting = true;

    if (grammarPreparationTask) grammarPreparationTask->cancel();
    grammarPreparationTask.reset();
    // The worker is being shut down, so the model prepared in it must not be taken as ready by the
    // next session.
    grammarPreparedModelID.reset();
    spawn(executor_, shutDownCleanup(weak_from_this()));

    std::optional<Task<void>> finalization = std::move(transcriptionTask);
    transcriptionTask.reset();
    if (finalization) finalization->cancel();
    if (inputMonitor) inputMonitor->cancel();
    inputMonitor.reset();

    // Changed before the recorder is cancelled, so that work holding the old value no longer
    // matches.
    captureGeneration = Uuid::random();
    recorder->cancel();
    captureRetirement.invalidate();
    captureExceededLimit = false;
    recoveredCapture.clear();
    recordingDeviceID.reset();
    recordingDeviceUID.reset();
    recordingStartedAt.reset();
    localSessionReadyAt.reset();
    lastSpeechAt.reset();
    heardSpeechInCurrentRecording = false;

    liveAudioFeeder->cancel();
    std::shared_ptr<ParakeetLiveSpeechEngine> liveEngine = std::move(activeLiveEngine);
    activeLiveEngine.reset();
    usingLiveDictation = false;
    emitLivePartials = false;

    toggling = false;
    notifyInstallGate();
    targetApplication.reset();
    if (actionHUD->isEnabled()) actionHUD->enqueue(std::nullopt);
    liveTranscriptHUD->cancel();
    emit(PageEvent::micLevel, 0);
    emit(PageEvent::recordingCancelling, nullptr);

    // Read after the coordinator was cancelled, so cancelCleanup compares against the state this
    // cancel left behind.
    const Uuid generation = sessionCoordinator_.generation();
    // Set again for the length of the clean-up; startPath refuses to start while it is true.
    toggling = true;
    notifyInstallGate();
    cancellationTask = cancelCleanup(weak_from_this(), generation, std::move(cancelledPreparation),
                                     std::move(warmup), preparedSession, std::move(modelPreparation),
                                     std::move(finalization), std::move(liveEngine));
    spawn(executor_, *cancellationTask);
    notifyInstallGate();
}

// Waits a limited time for the cancelled work, then opens the controller for the next recording
// and tells the page.
Task<void> NativeParityController::cancelCleanup(std::weak_ptr<NativeParityController> weak, Uuid generation,
                                                 std::optional<Task<void>> cancelledPreparation,
                                                 std::optional<Task<void>> warmup,
                                                 std::optional<Uuid> preparedSession,
                                                 std::optional<Task<void>> modelPreparation,
                                                 std::optional<Task<void>> finalization,
                                                 std::shared_ptr<ParakeetLiveSpeechEngine> liveEngine) {
    TimerService* timers = nullptr;
    std::shared_ptr<NativeRecognitionWorkerClient> recognition;
    {
        // The strong pointer lives only in this block, so the wait below does not keep the
        // controller alive.
        const auto self = weak.lock();
        if (!self) co_return;
        timers = &self->timers_;
        recognition = self->recognitionClient;
    }
    // The cancelled work is waited for at most this long; what is left goes on by itself, so the
    // operation holds copies of everything it awaits.
    auto operation = [=] {
        return awaitCancelledWork(cancelledPreparation, warmup, modelPreparation, recognition,
                                  preparedSession, finalization, liveEngine);
    };
    try {
        // Running out of time and failing are treated alike: either way the controller has to
        // leave the cancelling state.
        co_await BoundedAsyncOperation::run(cancelCleanupSeconds, operation, *timers);
    } catch (...) {
    }

    const auto self = weak.lock();
    if (!self || self->sessionCoordinator_.generation() != generation) co_return;
    // toggling and cancellationTask are cleared before the page hears of the end, so a start made
    // in answer to the event is not turned away by them.
    self->toggling = false;
    self->notifyInstallGate();
    self->cancellationTask.reset();
    self->notifyInstallGate();
    self->emit(PageEvent::recordingCancelled, nullptr);
    self->scheduleSpeechPreparationIfRequested();
}

// Safe to call more than once: the first call does the work and later ones return the same task.
// Members are emptied right away, and the returned task covers the waits.
Task<void> NativeParityController::beginTerminationCleanup() {
    if (terminationCleanupTask) return *terminationCleanupTask;
    terminationPrepared = true;
    if (audioDeviceObserver) audioDeviceObserver->stop();
    audioEnvironmentObserver.reset();
    (void)speechPreparation->cancel();
    // Text already on the clipboard still gets its history record: a committed finalization is
    // neither cancelled nor fenced out by a new generation, and the clean-up waits for it.
    const bool deliveryCommitted = sessionCoordinator_.deliveryCommitted();
    std::optional<Task<void>> committedFinalization;
    // Copied and not moved: the loop below skips the member, and the clean-up awaits this second
    // handle.
    if (deliveryCommitted) committedFinalization = transcriptionTask;
    for (std::optional<Task<void>>* task : {&foregroundWarmup, &startingTask, &modelPreparationTask,
                                            &transcriptionTask, &grammarPreparationTask}) {
        if (task == &transcriptionTask && deliveryCommitted) continue;
        if (*task) (*task)->cancel();
        task->reset();
    }
    // An empty coordinator takes the place of the session, so tasks that still compare generations
    // find theirs gone.
    if (!deliveryCommitted) setSessionCoordinator(SessionCoordinator());
    disarmCancelShortcut();
    if (sessionModelLease) sessionModelLease->release();
    sessionModelLease.reset();
    if (inputMonitor) inputMonitor->cancel();
    inputMonitor.reset();
    liveTranscriptHUD->cancel();
    captureGeneration = Uuid::random();
    recorder->cancel();
    liveAudioFeeder->cancel();
    std::shared_ptr<ParakeetLiveSpeechEngine> liveEngine = std::move(activeLiveEngine);
    activeLiveEngine.reset();
    localSessionReadyAt.reset();
    const std::optional<Uuid> preparedSession = preparedRecognitionID;
    preparedRecognitionID.reset();

    // Holds only what it ends, not the controller: the application may be going away around it.
    auto cleanup = [](std::shared_ptr<NativeRecognitionWorkerClient> recognition,
                      std::optional<Uuid> prepared, std::shared_ptr<ParakeetLiveSpeechEngine> engine,
                      std::weak_ptr<NativeParityController> weak,
                      std::optional<Task<void>> finalization) -> Task<void> {
        try {
            co_await recognition->cancel(prepared);
        } catch (...) {
        }
        try {
            co_await recognition->releaseIdle();
        } catch (...) {
        }
        if (engine) {
            try {
                co_await engine->cancelLiveSession();
            } catch (...) {
            }
        }
        // Locked only now, for the one step that needs the controller; if it is already gone, the
        // step is skipped.
        if (auto self = weak.lock()) {
            try {
                co_await self->grammarWorker->shutdown();
            } catch (...) {
            }
        }
        // Waited for before the last attempt at saving history, so the committed delivery has
        // finished its own work by then.
        co_await awaitEnd(std::move(finalization));
        // Entries a full or failing disk kept out of history get a last chance.
        try {
            Task<bool> saving = saveUnsavedHistory(weak);
            co_await saving;
        } catch (...) {
        }
    };
    terminationCleanupTask = cleanup(recognitionClient, preparedSession, std::move(liveEngine), weak_from_this(),
                                     std::move(committedFinalization));
    spawn(executor_, *terminationCleanupTask);
    return *terminationCleanupTask;
}

// Two things can ask for termination: the end of the clean-up, or the grace timer when the
// clean-up takes too long. Whichever comes first sends the request.
void NativeParityController::quit() {
    legal_->cancelInApp(std::nullopt);
    const Task<void> cleanup = beginTerminationCleanup();
    const std::weak_ptr<NativeParityController> weak = weak_from_this();
    auto terminateOnce = [weak] {
        const auto self = weak.lock();
        // The flag makes the later of the two do nothing, and the weak pointer covers a controller
        // that has already gone.
        if (!self || self->terminationRequestSent) return;
        self->terminationRequestSent = true;
        if (self->requestTermination) self->requestTermination();
    };
    spawn(executor_, [](Task<void> cleanup, std::function<void()> terminate) -> Task<void> {
        co_await awaitEnd(cleanup);
        terminate();
    }(cleanup, terminateOnce));
    Executor& executor = executor_;
    // A repeated quit replaces the timer, so the grace time counts from the latest call.
    if (quitGraceTimer) timers_.cancel(*quitGraceTimer);
    // The timer only posts to the executor, so terminateOnce runs there on this path too. The
    // callback holds no strong pointer to the controller.
    quitGraceTimer =
        timers_.schedule(quitGraceSeconds, [&executor, terminateOnce] { executor.post(terminateOnce); });
}

} // namespace vell
