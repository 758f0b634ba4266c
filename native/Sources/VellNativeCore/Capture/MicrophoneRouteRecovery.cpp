/*
 * Decides when a running recording has to change microphone. The monitor is a timed loop that
 * hands each decision to its check callback, while confirm makes one decision from callbacks and
 * selectionChanged. Confirm compares twice, before and after a delay, so a brief change in the
 * device list leads to no move.
 */
#include "Capture/MicrophoneRouteRecovery.hpp"

#include "Base/Async/Sleep.hpp"
#include "Base/CancellationError.hpp"

namespace vell::MicrophoneRouteRecovery {

std::string_view rawValue(Reason reason) noexcept {
    switch (reason) {
    case Reason::captureStalled:
        return "capture_stalled";
    case Reason::selectionChanged:
        return "selection_changed";
    case Reason::inputDisconnected:
        return "input_disconnected";
    }
    return {};
}

// Searches through rawValue, so both directions share one set of strings. The match is exact, and
// a new Reason must be added to this list to be found.
std::optional<Reason> reasonFromRawValue(std::string_view value) noexcept {
    for (Reason reason : {Reason::captureStalled, Reason::selectionChanged, Reason::inputDisconnected}) {
        if (rawValue(reason) == value) {
            return reason;
        }
    }
    return std::nullopt;
}

Task<void> monitor(double interval, std::function<bool()> isCurrent, std::function<bool()> isListening,
                   std::function<Task<void>()> check, TimerService& pauses) {
    for (;;) {
        std::stop_token token = co_await currentStopToken();
        if (token.stop_requested()) {
            co_return;
        }
        // Pause, then poll; while current but not listening, keep pausing without checking.
        for (;;) {
            bool cancelled = false;
            try {
                co_await sleep(pauses, interval);
            } catch (const CancellationError&) {
                cancelled = true;
            }
            // Being cancelled during the pause is a normal end, not an error. Currency is tested
            // after the pause because the dictation may have ended in the meantime.
            if (cancelled || !isCurrent()) {
                co_return;
            }
            if (isListening()) {
                break;
            }
            // Read again here because this inner loop can go round many times without reaching the
            // test at the top of the outer one.
            token = co_await currentStopToken();
            if (token.stop_requested()) {
                co_return;
            }
        }
        bool cancelled = false;
        try {
            co_await check();
        } catch (const CancellationError&) {
            cancelled = true; // the check gave up because the dictation is gone
        }
        if (cancelled) {
            co_return;
        }
    }
}

Task<std::optional<Reason>> confirm(ConfirmOptions options, TimerService& pauses) {
    co_await checkCancellation();
    if (!options.isCurrent()) {
        throw CancellationError();
    }
    if (options.needsRecovery()) {
        co_return Reason::captureStalled;
    }
    // An unchanged selection returns without the pause or a new device list, which keeps the usual
    // check cheap.
    if (!selectionChanged(options.activeID, options.activeUID, options.selected)) {
        co_return std::nullopt;
    }
    // A device list in flux must not make the recording jump: trust the change only once it has
    // settled and a fresh list still shows it.
    co_await sleep(pauses, options.settleDelay);
    // Tested before the refresh so that no device list is read for a dictation that ended during
    // the pause.
    if (!options.isCurrent()) {
        throw CancellationError();
    }
    const std::optional<std::vector<MicrophoneRoute>> list = co_await options.refreshSelection();
    co_await checkCancellation();
    if (!options.isCurrent()) {
        throw CancellationError();
    }
    // The capture may have stalled during the waits. Asking before the list is looked at means a
    // stall is reported even if the list could not be read.
    if (options.needsRecovery()) {
        co_return Reason::captureStalled;
    }
    // An unreadable list is no evidence that the device has gone, so the recording stays where it
    // is.
    if (!list) {
        co_return std::nullopt;
    }
    const std::optional<MicrophoneRoute> now = options.select(*list);
    if (!selectionChanged(options.activeID, options.activeUID, now)) {
        co_return std::nullopt;
    }
    // Recording on A with B selected: B still chosen after the delay gives selectionChanged, no
    // route gives inputDisconnected, and A again has already returned none above.
    co_return now ? Reason::selectionChanged : Reason::inputDisconnected;
}

bool selectionChanged(std::optional<std::uint32_t> activeID, const std::optional<std::string>& activeUID,
                      const std::optional<MicrophoneRoute>& selected) {
    // With a UID on both sides the ids are ignored, so the same UID under ids 5 and 9 is not a
    // change.
    if (activeUID && selected && selected->uid) {
        return *activeUID != *selected->uid;
    }
    if (!selected) {
        // Having no selection is a change only if the recording had a known route to lose.
        return activeID.has_value() || activeUID.has_value();
    }
    if (!activeID || *activeID != selected->id) {
        return true;
    }
    // The ids are equal here and at least one UID is missing; a UID on just one side counts as a
    // change.
    return activeUID.has_value() != selected->uid.has_value();
}

} // namespace vell::MicrophoneRouteRecovery
