#pragma once

#include "Base/Async/TimerService.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

namespace vell {

// Timers for tests: time stands still until advance(), which fires the due timers in deadline
// order on the calling thread. A timer scheduled with a delay of zero or less fires at the next
// advance, even advance(0).
class ManualTimerService final : public TimerService {
  public:
    TimerId schedule(double seconds, Fire fire) override;
    void cancel(TimerId id) override;

    void advance(double seconds);
    double now() const;
    std::size_t pending() const;

  private:
    mutable std::mutex mutex_;
    double now_ = 0;
    std::map<std::pair<double, TimerId>, Fire> timers_;
    std::map<TimerId, double> deadlines_;
    TimerId nextId_ = 1;
};

} // namespace vell
