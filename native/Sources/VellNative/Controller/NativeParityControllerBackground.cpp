/*
 * Prepares the speech or cleanup model while no dictation runs, and reacts to memory pressure,
 * audio device changes, sleep and wake. Speech goes first: a pending request or a running speech
 * task holds the cleanup preparation back, and the speech preparation stops the cleanup worker
 * before it loads its own model. Memory pressure undoes both, and the return to normal schedules
 * them again in that order. The event handlers and schedulers return early once
 * terminationPrepared is set. Background work starts from a weak reference and looks at the
 * controller's state again after it has waited.
 */
#include "Controller/NativeParityController.hpp"
#include "Page/NativeParityPageEvents.hpp"

#include "Base/CancellationError.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Models/GrammarModelInstaller.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Support/VellSupportLog.hpp"


#include <chrono>
#include <utility>

namespace vell {
namespace {

using Stage = NativeParityController::SessionCoordinator::Stage;
using Availability = SpeechPreparationCoordinator::Availability;

// The normal level leaves the switch and shares the last return with a value outside the enum, so
// an unknown level counts as no pressure.
RuntimeMemoryPressure runtimeLevel(MemoryPressureLevel level) {
    switch (level) {
    case MemoryPressureLevel::warning:
        return RuntimeMemoryPressure::warning;
    case MemoryPressureLevel::critical:
        return RuntimeMemoryPressure::critical;
    case MemoryPressureLevel::normal:
        break;
    }
    return RuntimeMemoryPressure::normal;
}

bool idlePhase(const NativeParityController& controller) {
    return controller.sessionCoordinator().lifecycle().phase() == DictationPhase::idle;
}

// The owner is taken by value: the coroutine frame then keeps the controller alive until the
// shutdown ends, although the caller spawns this and moves on.
Task<void> stopGrammarWorker(std::shared_ptr<NativeParityController> owner) {
    co_await owner->grammarWorker->shutdown();
}

Task<void> releaseIdleRecognition(std::shared_ptr<NativeRecognitionWorkerClient> client) {
    co_await client->releaseIdle();
}

// The background speech preparation: the cleanup worker goes first, so that the two models never
// hold memory together, then the recognition worker loads the model.
Task<void> prepareSpeech(std::weak_ptr<NativeParityController> weak, std::string profile,
                         std::filesystem::path directory) {
    const std::shared_ptr<NativeParityController> self = weak.lock();
    if (!self) throw CancellationError();
    // The cleanup state is cleared before the shutdown is awaited. A leftover
    // grammarPreparedModelID would make scheduleGrammarPreparationIfReady believe that the stopped
    // worker still had its model.
    if (self->grammarPreparationTask) self->grammarPreparationTask->cancel();
    self->grammarPreparationTask.reset();
    self->grammarPreparedModelID.reset();
    Task<void> stopping = self->grammarWorker->shutdown();
    co_await stopping;
    // A cancellation may arrive while the cleanup worker stops. It is tested here so that a
    // withdrawn request does not go on to load the speech model.
    if ((co_await currentStopToken()).stop_requested()) throw CancellationError();
    Task<void> prewarming = self->recognitionClient->prewarm(std::move(profile), std::move(directory));
    co_await prewarming;
}

// The order of the tests decides the answer. A lost controller, a shutdown or another selected
// profile comes first, since waiting would not help those. A dictation under warning pressure
// reports recording, not memory.
Availability speechAvailability(const std::weak_ptr<NativeParityController>& weak, const std::string& profile,
                                RuntimeMemoryPressure current) {
    const std::shared_ptr<NativeParityController> self = weak.lock();
    if (!self || self->terminationPrepared || self->settings.selectedQualityID != profile)
        return Availability::unavailable;
    if (!idlePhase(*self) || self->toggling || self->cancellationTask) return Availability::recording;
    if (current != RuntimeMemoryPressure::normal) return Availability::memory;
    return Availability::available;
}

// The background cleanup preparation. It leaves grammarPreparationTask set when the selection
// changed or a dictation began meanwhile: whatever changed it clears the task.
Task<void> prepareGrammar(std::weak_ptr<NativeParityController> weak, NativeGrammarModel model,
                          std::shared_ptr<GrammarModelInstaller> installer) {
    const std::shared_ptr<NativeParityController> self = weak.lock();
    if (!self) co_return;
    Task<NativeEnhancementResponse> preparing = self->grammarWorker->prepare(model);
    const NativeEnhancementResponse response = co_await preparing;
    // This stands before the cancellation test, so a file that the worker found invalid is
    // rejected even if the preparation was cancelled meanwhile. While the installer has a task of
    // its own, the file is left to that task.
    if (self->grammarWorker->isInvalidModel(model) && !installer->task()) installer->rejectInstalledFile();
    // The cancelling code drops the task handle itself and a newer preparation may already occupy
    // the member, so a cancelled run changes nothing more.
    if ((co_await currentStopToken()).stop_requested()) co_return;
    if (self->settings.grammarModelID == model.id && idlePhase(*self)) {
        self->grammarPreparationTask.reset();
        // Only the outcome unchanged marks the model as prepared. After another outcome the task
        // is cleared but the ID stays empty, so a later call of scheduleGrammarPreparationIfReady
        // may try again.
        if (response.outcome == GrammarCorrectionOutcome::unchanged) self->grammarPreparedModelID = model.id;
    }
}

Task<void> checkInputOnce(std::weak_ptr<NativeParityController> weak) {
    // The strong reference lasts for the whole check. While inputRouteCheckQueued is set,
    // audioDevicesDidChange queues no further check, so a flag left behind would end these checks
    // for good.
    const std::shared_ptr<NativeParityController> self = weak.lock();
    if (!self) co_return;
    if (self->checkRecordingInput) {
        try {
            co_await self->checkRecordingInput();
        } catch (...) {
            // The check reports its own failures; the flag must still clear.
        }
    }
    self->inputRouteCheckQueued = false;
}

} // namespace

void NativeParityController::observeMemoryPressure() {
    MemoryPressureSource* source = &MemoryPressureSource::system();
    // The old subscription goes before ownMemoryPressureSource can be replaced, so that it does
    // not outlive the source it came from.
    memoryPressureSource.reset();
    if (options_.memoryPressureFiles) {
        ownMemoryPressureSource = std::make_unique<MemoryPressureSource>(options_.memoryPressureFiles->first,
                                                                         options_.memoryPressureFiles->second,
                                                                         std::chrono::seconds(1));
        source = ownMemoryPressureSource.get();
    }
    // The source reads on its own thread; the level is handled on the main thread.
    Executor& executor = executor_;
    // The weak reference is tested twice: on the source's thread to spare a useless post, and on
    // the main thread because the controller may be gone by then. The executor is held by
    // reference and has to outlive the subscription.
    memoryPressureSource = std::make_unique<MemoryPressureSource::Subscription>(
        source->onLevelChange([weak = weak_from_this(), &executor](MemoryPressureLevel level) {
            if (weak.expired()) return;
            executor.post([weak, level] {
                if (auto self = weak.lock()) self->handleMemoryPressure(runtimeLevel(level));
            });
        }));
}

void NativeParityController::handleMemoryPressure(RuntimeMemoryPressure level) {
    if (terminationPrepared) return;
    // A repeated level does nothing, but a step from warning to critical runs the whole release
    // again.
    if (level == lastMemoryPressureEvent) return;
    lastMemoryPressureEvent = level;
    const std::string word(level.rawValue());
    performanceNotice("memory-pressure state=" + word);
    supportLog_->record("memory_pressure_changed", "notice", {{"memory_pressure", word}});

    if (level == RuntimeMemoryPressure::normal) {
        // Speech is scheduled first because the cleanup scheduler returns while a speech task
        // exists.
        scheduleSpeechPreparationIfRequested();
        scheduleGrammarPreparationIfReady();
        return;
    }
    // Queued again: the coordinator waits while the level is not normal.
    if (speechPreparation->task()) {
        (void)speechPreparation->cancel();
        // The scheduler acts only when this flag is set. If the selected model is no longer
        // installed, the scheduler clears the flag and the request ends there.
        pendingSpeechPreparation = true;
        scheduleSpeechPreparationIfRequested();
    }
    // The shutdown below is spawned, not awaited, so the prepared state is dropped now and nothing
    // relies on a worker that is about to stop.
    grammarPreparedModelID.reset();
    if (grammarPreparationTask) grammarPreparationTask->cancel();
    grammarPreparationTask.reset();
    spawn(executor_, stopGrammarWorker(shared_from_this()));
    // During a dictation the recognition worker holds the user's words: it stays.
    if (idlePhase(*this)) spawn(executor_, releaseIdleRecognition(recognitionClient));
}

double NativeParityController::speechLoadingTimeout(const std::string& profile) {
    return profile == balancedQualityID || profile == fastQualityID ? 340 : 130;
}

// An empty result means that the profile is unknown or its installer is not ready; the scheduler
// then gives the request up. The installer's state is asked first, so a folder that merely exists
// is not enough.
std::optional<std::filesystem::path>
NativeParityController::installedSpeechDirectory(const std::string& profile) {
    if (profile == bestQualityID) {
        if (bestQualityInstaller->state().kind != ParakeetModelInstaller::State::Case::ready)
            return std::nullopt;
        return NativeModelLocation::bestQualityDirectory();
    }
    if (profile != balancedQualityID && profile != fastQualityID) return std::nullopt;
    const std::shared_ptr<WhisperModelInstaller> installer = whisperInstaller(profile);
    if (!installer || installer->state().kind != WhisperModelInstaller::State::Case::ready)
        return std::nullopt;
    // Only a generation folder of the installer's own counts, as for a dictation.
    return whisperInstalledDirectory ? whisperInstalledDirectory(profile) : installer->installedDirectory();
}

void NativeParityController::scheduleSpeechPreparationIfRequested() {
    if (!pendingSpeechPreparation || terminationPrepared) return;
    const std::string profile = settings.selectedQualityID;
    const std::optional<std::filesystem::path> directory = installedSpeechDirectory(profile);
    // Without an installed model the request is dropped and the coordinator cancelled too, so that
    // it does not go on preparing a profile selected earlier.
    if (!directory) {
        pendingSpeechPreparation = false;
        (void)speechPreparation->cancel();
        return;
    }
    pendingSpeechPreparation = false;
    const std::weak_ptr<NativeParityController> weak = weak_from_this();
    // Both callbacks hold the controller weakly, so a waiting request does not keep it alive. The
    // normal level passed for a lost controller has no effect: speechAvailability answers
    // unavailable before it looks at the level.
    speechPreparation->request(
        profile, speechLoadingTimeout(profile),
        [weak, profile] {
            const std::shared_ptr<NativeParityController> self = weak.lock();
            return speechAvailability(weak, profile,
                                      self ? self->currentMemoryPressure()
                                           : RuntimeMemoryPressure(RuntimeMemoryPressure::normal));
        },
        [weak, profile, directory = *directory] { return prepareSpeech(weak, profile, directory); });
}

void NativeParityController::scheduleGrammarPreparationIfReady() {
    if (terminationPrepared) return;
    if (!idlePhase(*this) || toggling || speechPreparation->task() || pendingSpeechPreparation) return;
    if (settings.grammarLevel == VellSettings::GrammarLevel::off || !legalStore().cleanupAccepted()) return;
    if (currentMemoryPressure() != RuntimeMemoryPressure::normal) return;
    const std::optional<NativeGrammarModel> model = NativeGrammarCatalog::model(settings.grammarModelID);
    if (!model) return;
    std::shared_ptr<GrammarModelInstaller> installer;
    // When the grammarInstaller hook is set, its answer is final: a null result is not looked up
    // in the map.
    if (grammarInstaller) {
        installer = grammarInstaller(model->id);
    } else if (const auto found = grammarInstallers().find(model->id); found != grammarInstallers().end()) {
        installer = found->second;
    }
    if (!installer || installer->state().kind() != GrammarModelInstaller::State::Case::ready) return;
    // This makes repeated calls harmless: a prepared model or a task still held by the member
    // stops a second start.
    if (grammarPreparedModelID == model->id || grammarPreparationTask) return;
    grammarPreparationTask = prepareGrammar(weak_from_this(), *model, std::move(installer));
    spawn(executor_, *grammarPreparationTask);
}

void NativeParityController::audioDevicesDidChange() {
    if (terminationPrepared) return;
    recorder->retirePreparedIfIdle();
    // openAvailableInput excludes these inputs. After a device change an input that failed before
    // may work, so it gets another chance.
    failedInputIDs.clear();
    emit(PageEvent::inputDevicesChanged, inputDevicesPayload());
    // One check covers any number of changes that arrive before it ends.
    if (sessionCoordinator_.lifecycle().phase() == DictationPhase::listening && !inputRouteCheckQueued) {
        inputRouteCheckQueued = true;
        spawn(executor_, checkInputOnce(weak_from_this()));
    }
}

void NativeParityController::audioSystemWillSleep(double at) {
    // Sleep and wake share one timestamp, and only a strictly newer event passes. With 50
    // recorded, events at 49 or 50 are ignored and one at 51 is handled.
    if (terminationPrepared || at <= lastAudioEnvironmentEventAt) return;
    lastAudioEnvironmentEventAt = at;
    deviceCache_.invalidate();
    // The device cache is already invalid at this point, even when the recorder had nothing to
    // interrupt and the user need not be told.
    if (!recorder->interruptForSystemChange(at)) return;
    if (sessionCoordinator_.stage() == Stage::listening) {
        if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::recovering);
        reportMicrophone(PageEvent::sleepingInputText);
    }
}

Task<void> NativeParityController::audioSystemDidWake(double at) {
    if (terminationPrepared || at <= lastAudioEnvironmentEventAt) co_return;
    lastAudioEnvironmentEventAt = at;
    (void)recorder->interruptForSystemChange(at);
    deviceCache_.invalidate();
    // The refresh below suspends, so this reference keeps the controller alive until its members
    // are read again.
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    Task<bool> refreshing = deviceCache_.refresh(2, true);
    (void)co_await refreshing;
    // A newer sleep or wake owns the device list now.
    if (!terminationPrepared && lastAudioEnvironmentEventAt == at) audioDevicesDidChange();
}

} // namespace vell
