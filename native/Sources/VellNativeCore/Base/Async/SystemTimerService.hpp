#pragma once

#include "Base/Async/TimerService.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vell {

// Real timers on one thread, armed through a timerfd on the chosen clock: `uptime`
// (CLOCK_MONOTONIC, stops while the machine sleeps) or `continuous` (CLOCK_BOOTTIME, counts the
// time asleep, for pauses the user waits out in wall time).
class SystemTimerService final : public TimerService {
  public:
    enum class ClockKind { uptime, continuous };

    explicit SystemTimerService(ClockKind kind = ClockKind::uptime);
    ~SystemTimerService() override;
    SystemTimerService(const SystemTimerService&) = delete;
    SystemTimerService& operator=(const SystemTimerService&) = delete;

    TimerId schedule(double seconds, Fire fire) override;
    void cancel(TimerId id) override;

    // Process-wide services, created on first use and never destroyed.
    static SystemTimerService& uptime();
    static SystemTimerService& continuous();

  private:
    double now() const noexcept;
    void wake() const noexcept;
    void run();

    int clockId_;
    int timerFd_ = -1;
    int wakeFd_ = -1;
    std::mutex mutex_;
    // Ordered by (deadline, id): ties fire in scheduling order.
    std::map<std::pair<double, TimerId>, Fire> timers_;
    std::map<TimerId, double> deadlines_;
    TimerId nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace vell
