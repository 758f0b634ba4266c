/*
 * Takes a recognized dictation through text processing, grammar cleanup, paste or clipboard
 * delivery and history saving, then reports the result to the page, the HUDs and the logs. The
 * session coordinator moves through cleaning, delivering and persisting before it is finished, and
 * its generation number tells a running delivery whether a newer session has replaced it. Records
 * wait in unsavedHistory until the store has accepted them, so a failed save is tried again with
 * the next dictation or by saveUnsavedHistory. Controller state can change at each co_await, which
 * is why generation and cancellation are checked again after the long steps.
 */
#include "Controller/NativeParityController.hpp"
#include "Page/NativeParityPageEvents.hpp"

#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"
#include "Delivery/NativeAutoPasteController.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/VellLiveTranscriptHUD.hpp"
#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Store/DeliveredTranscriptPersistence.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Store/VellDataStore.hpp"
#include "Support/VellSupportLog.hpp"
#include "Text/VellParagraphFormatter.hpp"
#include "Text/VellTranscriptPipeline.hpp"

#include <algorithm>
#include <cmath>

namespace vell {
namespace {

using Stage = NativeParityController::SessionCoordinator::Stage;
using PasteOutcome = NativeAutoPasteController::Outcome;
namespace Pipeline = VellTranscriptPipeline;

// The string goes to the page as delivery_reason and, when nothing was pasted, to the logs as
// well. The successful outcome leaves the switch and shares the final return, so every path yields
// a string.
const char* deliveryReason(PasteOutcome outcome) {
    switch (outcome) {
    case PasteOutcome::disabled:
        return "disabled";
    case PasteOutcome::accessibilityUnavailable:
        return "accessibilityUnavailable";
    case PasteOutcome::noDestination:
        return "noDestination";
    case PasteOutcome::focusChanged:
        return "focusChanged";
    case PasteOutcome::pasteNotRead:
        return "pasteNotRead";
    case PasteOutcome::pasteCommandSent:
        break;
    }
    return "pasteCommandSent";
}

} // namespace

// Throws CancellationError when the session is stopped or replaced, and SpeechEngineError when
// recognition or cleanup leaves no deliverable text. Three versions of the text are kept apart:
// rawText before any processing, cleanedText after grammar cleanup, and finalText after optional
// paragraph formatting.
Task<void> NativeParityController::deliverDictation(RecognizedDictation dictation) {
    // Keeps the controller alive across the suspensions below, since the coroutine uses its
    // members until the end.
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const Uuid generation = dictation.generation;
    // This reference and the next point into the by-value parameter, which lives in the coroutine
    // frame, so they stay valid after each co_await. Choices are read from this snapshot, so a
    // settings change made halfway does not affect this dictation.
    const VellSettings& snapshot = dictation.settings;
    const RecognitionResult& result = dictation.result;
    const std::stop_token stop = co_await currentStopToken();
    // Run after a suspension and before touching session state: it unwinds the coroutine if a stop
    // was requested or another generation has taken over.
    auto check = [&] {
        if (stop.stop_requested() || sessionCoordinator().generation() != generation)
            throw CancellationError();
    };
    // Whole milliseconds, rounded down and never negative: a start of 10.0 read at 10.2567 gives
    // 256, and a start later than now gives 0.
    auto elapsedSince = [&](double start) {
        return static_cast<std::int64_t>(std::floor(std::max(0.0, clock().uptime() - start) * 1000));
    };

    check();
    // Measured from the start of capture to this point, so it also covers whatever ran between the
    // end of recording and this call.
    const std::int64_t captureMilliseconds = elapsedSince(dictation.captureStartedAt);
    // The active application's name is only the fallback; a non-empty localized name of the paste
    // target wins.
    std::string applicationName = activeApplicationName;
    if (targetApplication && targetApplication->localizedName() &&
        !targetApplication->localizedName()->empty())
        applicationName = *targetApplication->localizedName();

    const std::string rawText = Pipeline::normalizedText(result.rawText());
    const std::string recognizedText = Pipeline::normalizedText(result.text());
    if (!Pipeline::isDeliverableText(recognizedText))
        throw SpeechEngineError::unrecognized(noClearPhraseText);
    // Only pipeline.text goes on to grammar cleanup. The pipeline's flags are used later, for
    // cleanup eligibility, the vocabulary outcome and the replacement marker in the record.
    const TranscriptPipelineResult pipeline =
        Pipeline::process(rawText, recognizedText, snapshot.wordReplacements, snapshot.personalVocabulary,
                          snapshot.spellModeArmed, snapshot.removeFillerWords);
    check();

    // Spell mode lasts one dictation, unless the user armed it again meanwhile.
    if (snapshot.spellModeArmed && sessionSpellModeRequest == spellModeRequest) {
        AsyncLock::Guard writing = co_await settingsLock.acquire();
        // Waiting for the lock may suspend, so both conditions are tested again; a request made
        // during the wait must keep spell mode armed.
        if (sessionSpellModeRequest == spellModeRequest && settings.spellModeArmed) {
            settings.spellModeArmed = false;
            co_await saveSettingsKeepingChange();
        }
    }

    {
        SessionCoordinator session = sessionCoordinator();
        // The stage is advanced on a copy and then stored. If advance throws, the controller keeps
        // its previous coordinator.
        session.advance(generation, Stage::cleaning);
        setSessionCoordinator(std::move(session));
    }
    const double cleanupStart = clock().uptime();
    Task<NativeEnhancementResponse> cleaning = grammarCorrection(pipeline.text, pipeline.cleanupEligible);
    const NativeEnhancementResponse response = co_await cleaning;
    const std::string cleanedText = Pipeline::normalizedText(response.text);
    check();
    // Cleanup can turn usable input into nothing deliverable, so the test made on the recognized
    // text is repeated on its result.
    if (!Pipeline::isDeliverableText(cleanedText)) throw SpeechEngineError::unrecognized(noClearPhraseText);

    std::string finalText = Pipeline::normalizedText(cleanedText);
    if (snapshot.formatOutput) finalText = VellParagraphFormatter::format(finalText);
    // A saved term applied by the text pipeline counts as an applied correction, whatever the
    // recognizer reported for its own vocabulary step.
    const VocabularyCorrectionOutcome vocabulary = pipeline.savedTermApplied
                                                       ? VocabularyCorrectionOutcome::applied
                                                       : result.vocabularyCorrection().outcome;
    // Covers grammar cleanup and paragraph formatting together, because the start was taken before
    // both.
    const std::int64_t cleanupMilliseconds = elapsedSince(cleanupStart);
    {
        SessionCoordinator session = sessionCoordinator();
        session.advance(generation, Stage::delivering);
        setSessionCoordinator(std::move(session));
    }
    if (!Pipeline::isDeliverableText(finalText)) {
        // Nothing to deliver: the state machine refuses to finish without a committed delivery,
        // which ends the dictation through the failure path.
        SessionCoordinator session = sessionCoordinator();
        session.finish(generation);
        setSessionCoordinator(std::move(session));
    }

    // The span started here ends after the history save, so delivery_ms in the log includes both
    // pasting and saving.
    const double deliveryStart = clock().uptime();
    std::string delivered = finalText;
    // The extra space goes only into the delivered copy; history, HUDs and page receive finalText
    // without it. Text already ending in a space gets no second one.
    if (snapshot.appendTrailingSpace && !delivered.ends_with(' ')) delivered += ' ';
    const std::weak_ptr<NativeParityController> weak = weak_from_this();
    // Holds the controller weakly, so the callback does not extend its life. A destroyed
    // controller counts as no longer current.
    auto isCurrentSession = [weak, generation] {
        const auto controller = weak.lock();
        return controller && controller->sessionCoordinator().generation() == generation;
    };
    // Marks the delivery as committed by entering the persisting stage, which the finish call
    // further down depends on.
    auto commit = [weak, generation] {
        const auto controller = weak.lock();
        if (!controller) return;
        SessionCoordinator session = controller->sessionCoordinator();
        try {
            session.advance(generation, Stage::persisting);
        } catch (const std::exception&) {
            // A refused transition leaves the stored coordinator untouched and keeps the exception
            // out of the paste controller that runs this callback.
            return;
        }
        controller->setSessionCoordinator(std::move(session));
    };
    // Starts as true and is cleared only by the callback passed to deliver. Shared ownership keeps
    // the flag valid for as long as either side holds it.
    const auto clipboardRestored = std::make_shared<bool>(true);
    Task<PasteOutcome> delivering =
        autoPaste->deliver(delivered, targetApplication, snapshot.autoPaste, snapshot.keepClipboardCopy,
                           isCurrentSession, commit, [clipboardRestored] { *clipboardRestored = false; });
    const PasteOutcome outcome = co_await delivering;
    check();

    const bool pasted = outcome == PasteOutcome::pasteCommandSent;
    // The warning applies only after a paste; for a copied result this stays null even if the flag
    // was cleared.
    const nlohmann::json clipboardWarning = pasted && !*clipboardRestored
                                                ? nlohmann::json(PageEvent::clipboardNotRestoredWarning)
                                                : nlohmann::json();
    const std::string reason = deliveryReason(outcome);
    const std::string deliveryWord = pasted ? "pasted" : "copied";
    if (!pasted) {
        performanceNotice("dictation delivery=copied reason=" + reason);
        supportLog()->record("dictation_delivered", "notice", {{"delivery", "copied"}, {"reason", reason}});
    }

    const bool cleanupOn = snapshot.grammarLevel != VellSettings::GrammarLevel::off;
    TranscriptRecord record({
        Uuid::random(),
        cleanedText,
        clock().wall() - kReferenceDateUnixSeconds,
        snapshot.selectedQualityID,
        captureMilliseconds,
        result.recognitionMilliseconds(),
        pasted,
        applicationName,
        std::string("en"),
        recordingDeviceName,
        rawText,
        snapshot.formatOutput ? std::optional<std::string>(finalText) : std::nullopt,
        result.vocabularyMilliseconds(),
        vocabulary,
        pipeline.replacementApplied,
        cleanupMilliseconds,
        cleanupOn ? std::optional<std::string>(snapshot.grammarModelID) : std::nullopt,
        response.outcome,
        false,
    });
    // Without automatic cleaning no limit is passed on, even if a history limit is set.
    const std::optional<std::int64_t> limit =
        snapshot.automaticallyCleanHistory ? snapshot.historyLimit : std::nullopt;
    Task<DeliveredTranscriptPersistence::Outcome> saving = saveHistoryEntry(std::move(record), limit);
    const DeliveredTranscriptPersistence::Outcome saved = co_await saving;
    // The record stays in history whatever happened meanwhile.
    if (sessionCoordinator().generation() != generation) co_return;

    nlohmann::json historyID = nullptr;
    nlohmann::json historyWarning = nullptr;
    if (saved.id()) historyID = saved.id()->string();
    using SaveKind = DeliveredTranscriptPersistence::Outcome::Kind;
    if (saved.kind() == SaveKind::recovered) historyWarning = PageEvent::historyRecoveredWarning;
    if (saved.kind() == SaveKind::unavailable) {
        historyWarning = PageEvent::historyUnsavedWarningBecause(saved.reason());
        supportLog()->record("history_save_failed", "notice", {{"reason", "storage_unavailable"}});
    }

    const std::int64_t deliveryMilliseconds = elapsedSince(deliveryStart);
    // -1 means there was no live session. Otherwise it is the time from capture start, so a start
    // at 5.0 and readiness at 5.75 give 750, and readiness before the start gives 0.
    const std::int64_t modelReadyMilliseconds =
        dictation.liveSessionReadyAt
            ? static_cast<std::int64_t>(std::floor(
                  std::max(0.0, *dictation.liveSessionReadyAt - dictation.captureStartedAt) * 1000))
            : -1;
    performanceNotice("dictation capture_ms=" + std::to_string(captureMilliseconds) +
                      " model_ready_ms=" + std::to_string(modelReadyMilliseconds) +
                      " final_ms=" + std::to_string(result.recognitionMilliseconds()) +
                      " vocabulary_ms=" + std::to_string(result.vocabularyMilliseconds()) +
                      " vocabulary=" + std::string(rawValue(vocabulary)) +
                      " grammar_ms=" + std::to_string(cleanupMilliseconds) +
                      " delivery_ms=" + std::to_string(deliveryMilliseconds));
    supportLog()->record("dictation_completed", "notice",
                         {{"model", snapshot.selectedQualityID},
                          {"duration_ms", std::to_string(captureMilliseconds)},
                          {"transcription_ms", std::to_string(result.recognitionMilliseconds())},
                          {"delivery", deliveryWord}});
    // Last point where a stop can end the dictation; by now the text is delivered and the save has
    // been attempted, so only the wrap-up below is skipped.
    check();

    {
        SessionCoordinator session = sessionCoordinator();
        // Finishing comes before the cleanup, so if it throws, the lease, the HUDs and the page
        // are left for the caller's failure path.
        session.finish(generation);
        setSessionCoordinator(std::move(session));
    }
    // Nothing below suspends.
    scheduleSpeechPreparationIfRequested();
    cancelShortcutMonitor->setActive(false);
    if (sessionModelLease) sessionModelLease->release();
    sessionModelLease.reset();
    usingLiveDictation = false;
    emitLivePartials = false;
    actionHUD->updateCaption(finalText);
    if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::done);
    liveTranscriptHUD->finish(finalText);
    foregroundWarmup.reset();

    // The total_ms value adds recognition, vocabulary and cleanup only: 400, 50 and 300 give 750.
    // Capture and delivery time are not part of it.
    emit(PageEvent::transcript,
         {
             {"text", cleanedText},
             {"raw_text", rawText},
             {"formatted_text", finalText},
             {"rewritten", response.outcome == GrammarCorrectionOutcome::applied},
             {"correction", rawValue(response.outcome)},
             {"language", "en"},
             {"transcribe_ms", result.recognitionMilliseconds()},
             {"vocabulary_ms", result.vocabularyMilliseconds()},
             {"vocabulary_correction", rawValue(vocabulary)},
             {"grammar_ms", cleanupMilliseconds},
             {"total_ms",
              result.recognitionMilliseconds() + result.vocabularyMilliseconds() + cleanupMilliseconds},
             {"duration_ms", captureMilliseconds},
             {"replacement_applied", pipeline.replacementApplied},
             {"auto_paste", pasted},
             {"delivery_reason", reason},
             {"grammar_model", cleanupOn ? nlohmann::json(snapshot.grammarModelID) : nullptr},
             {"history_id", historyID},
             {"history_warning", historyWarning},
             {"clipboard_warning", clipboardWarning},
         });

    // An interrupted capture still delivers what was recognized; the error follows the transcript
    // event, so the page gets the text first.
    if (dictation.captureFailure) {
        supportLog()->record("recording_partial_delivered", "notice", {{"reason", "capture_interrupted"}});
        emitRecordingError(captureInterruptedText);
    }
}

// Saves the new record together with those left from earlier failures, oldest first. With A still
// waiting and B new, A is written before B, and the result carries B's id.
Task<DeliveredTranscriptPersistence::Outcome>
NativeParityController::saveHistoryEntry(TranscriptRecord record, std::optional<std::int64_t> limit) {
    using Outcome = DeliveredTranscriptPersistence::Outcome;
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    const Uuid id = record.id();
    // Queued before the first save, so the record remains in memory if saving fails.
    unsavedHistory.push_back(std::move(record));
    // A copy: the quit's save may run meanwhile. Saving an entry twice writes it once.
    const std::vector<TranscriptRecord> waiting = unsavedHistory;
    bool recovered = false;
    for (const TranscriptRecord& entry : waiting) {
        Task<Outcome> saving = DeliveredTranscriptPersistence::save(entry, dataStore, limit, timers());
        const Outcome saved = co_await saving;
        // The first failure ends the loop. This entry and those after it stay queued, so the new
        // record can be reported as unavailable because an older one failed.
        if (saved.kind() == Outcome::Kind::unavailable) co_return Outcome::unavailable(saved.reason());
        // Matched by id rather than position, since the queue may have changed while the save was
        // suspended.
        std::erase_if(unsavedHistory, [&](const TranscriptRecord& kept) { return kept.id() == entry.id(); });
        // One recovered save marks the whole result as recovered, even if it concerned an older
        // entry.
        recovered = recovered || saved.kind() == Outcome::Kind::recovered;
    }
    co_return recovered ? Outcome::recovered(id) : Outcome::saved(id);
}

// Saves the queue without keeping the controller alive. Returns false at the first entry that
// cannot be stored, and true when the queue is empty or the controller is already gone.
Task<bool> NativeParityController::saveUnsavedHistory(std::weak_ptr<NativeParityController> weak) {
    using Outcome = DeliveredTranscriptPersistence::Outcome;
    std::shared_ptr<VellDataStore> store;
    std::shared_ptr<VellSupportLog> log;
    std::optional<std::int64_t> limit;
    std::vector<TranscriptRecord> waiting;
    // Everything needed is copied inside this scope, and the strong reference is dropped before
    // the first suspension. If the lock fails, waiting stays empty, so the null store and log are
    // never used.
    if (const auto self = weak.lock()) {
        store = self->dataStore;
        log = self->supportLog();
        if (self->settings.automaticallyCleanHistory) limit = self->settings.historyLimit;
        waiting = self->unsavedHistory;
    }
    for (const TranscriptRecord& entry : waiting) {
        Task<Outcome> saving = DeliveredTranscriptPersistence::save(entry, store, limit);
        const Outcome saved = co_await saving;
        if (saved.kind() == Outcome::Kind::unavailable) {
            log->record("history_save_failed", "notice", {{"reason", "storage_unavailable"}});
            co_return false;
        }
        // Locked anew for each entry: if the controller has gone meanwhile, there is no queue left
        // to trim, and the remaining copies are still saved.
        if (const auto self = weak.lock())
            std::erase_if(self->unsavedHistory,
                          [&](const TranscriptRecord& kept) { return kept.id() == entry.id(); });
    }
    co_return true;
}

} // namespace vell
