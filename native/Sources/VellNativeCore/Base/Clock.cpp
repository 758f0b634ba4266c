/*
 * Turns kernel clock readings into seconds as a double, and moves the manual clock's stored
 * readings by hand.
 */
#include "Base/Clock.hpp"

#include <ctime>

namespace vell {
namespace {
double readClock(clockid_t id) noexcept {
    timespec ts{};
    clock_gettime(id, &ts);
    // 5 s and 250,000,000 ns read as 5.25.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
} // namespace

double uptimeNow() noexcept { return readClock(CLOCK_MONOTONIC); }
double continuousNow() noexcept { return readClock(CLOCK_BOOTTIME); }
double wallNow() noexcept { return readClock(CLOCK_REALTIME); }

SystemClock& SystemClock::shared() noexcept {
    static SystemClock clock;
    return clock;
}

void ManualClock::advance(double seconds) noexcept {
    uptime_.store(uptime_.load() + seconds);
    continuous_.store(continuous_.load() + seconds);
    wall_.store(wall_.load() + seconds);
}

// From the default start, sleepFor(60) leaves uptime at 1000 while continuous reads 1060.
void ManualClock::sleepFor(double seconds) noexcept {
    continuous_.store(continuous_.load() + seconds);
    wall_.store(wall_.load() + seconds);
}

} // namespace vell
