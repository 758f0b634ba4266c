#pragma once

#include <cstdint>
#include <functional>

namespace vell {

// One-shot timers. Code that waits takes a TimerService so that tests can drive time by hand
// (ManualTimerService) while the application uses SystemTimerService.
class TimerService {
  public:
    using TimerId = std::uint64_t;
    using Fire = std::function<void()>;
    virtual ~TimerService() = default;

    // Calls `fire` once, `seconds` from now (zero or less: at the first opportunity), on the
    // service's own thread. `fire` must be quick and must not throw: it usually finishes a
    // Continuation, which posts the real work to an executor.
    virtual TimerId schedule(double seconds, Fire fire) = 0;
    // A timer that has not fired yet never will; a timer already firing is not waited for.
    virtual void cancel(TimerId id) = 0;
};

} // namespace vell
