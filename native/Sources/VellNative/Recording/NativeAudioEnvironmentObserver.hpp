#pragma once

#include "VellPlatform/SystemSleep/SystemSleepSignals.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vell {

// Reports the system going to sleep and waking, each with the uptime (CLOCK_MONOTONIC, the clock
// capture start times are kept on) at which it was told. Callbacks run on the main context of
// the thread that made the observer; destruction unsubscribes. Without a system bus or login
// manager it never reports.
class NativeAudioEnvironmentObserver {
  public:
    using Callback = std::function<void(double uptime)>;

    // `busAddress`: another message bus than the system's (tests use their own).
    NativeAudioEnvironmentObserver(Callback onSleep, Callback onWake,
                                   std::optional<std::string> busAddress = std::nullopt);

  private:
    SystemSleepSignals signals_;
};

} // namespace vell
