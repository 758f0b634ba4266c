#pragma once

#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Capture/MicrophoneRoute.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::MicrophoneRouteRecovery {

// Why a recording must move to another route. The raw values go to the support log.
enum class Reason { captureStalled, selectionChanged, inputDisconnected };

std::string_view rawValue(Reason reason) noexcept;
std::optional<Reason> reasonFromRawValue(std::string_view rawValue) noexcept;

// The polling loop of one recording: every `interval` seconds (on `pauses`, measured from the end
// of the previous check) it awaits `check` while the dictation is current and listening. Ends when
// the dictation stops being current or the task is cancelled; never throws.
Task<void> monitor(double interval, std::function<bool()> isCurrent, std::function<bool()> isListening,
                   std::function<Task<void>()> check, TimerService& pauses);

struct ConfirmOptions {
    std::optional<std::uint32_t> activeID;
    std::optional<std::string> activeUID;
    std::optional<MicrophoneRoute> selected;
    double settleDelay = 0;
    std::function<bool()> isCurrent;
    std::function<bool()> needsRecovery;
    // A fresh route list, or none when it could not be read.
    std::function<Task<std::optional<std::vector<MicrophoneRoute>>>()> refreshSelection;
    std::function<std::optional<MicrophoneRoute>(const std::vector<MicrophoneRoute>&)> select;
};

// Whether the recording must move, and why. A stalled capture is reported at once; a changed
// selection only when it is still there after the settle delay and a fresh device list.
// Throws CancellationError when cancelled or no longer current.
Task<std::optional<Reason>> confirm(ConfirmOptions options, TimerService& pauses);

// Whether the recording on (activeID, activeUID) is on another route than `selected`.
bool selectionChanged(std::optional<std::uint32_t> activeID, const std::optional<std::string>& activeUID,
                      const std::optional<MicrophoneRoute>& selected);

} // namespace vell::MicrophoneRouteRecovery
