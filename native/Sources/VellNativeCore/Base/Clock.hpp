#pragma once

#include <atomic>
#include <chrono>

namespace vell {

// Readings in seconds as doubles.
// uptime: CLOCK_MONOTONIC, stops while the machine sleeps (pipe deadlines, start-up budgets).
// continuous: CLOCK_BOOTTIME, keeps counting during sleep (pauses, waiting deadlines).
// wall: seconds since the Unix epoch; only for dates that are stored or shown.
double uptimeNow() noexcept;
double continuousNow() noexcept;
double wallNow() noexcept;

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC, the reference date of stored dates.
inline constexpr double kReferenceDateUnixSeconds = 978'307'200.0;

// An injectable clock so that time-dependent code can be tested without sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double uptime() const noexcept = 0;
    virtual double continuous() const noexcept = 0;
    virtual double wall() const noexcept = 0;
};

class SystemClock final : public Clock {
public:
    double uptime() const noexcept override { return uptimeNow(); }
    double continuous() const noexcept override { return continuousNow(); }
    double wall() const noexcept override { return wallNow(); }
    static SystemClock& shared() noexcept;
};

// A clock that only moves when told; uptime and continuous advance together unless
// sleepFor() is used, which advances continuous and wall but not uptime.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1000.0, double wallStart = 1.7e9) noexcept
        : uptime_(start), continuous_(start), wall_(wallStart) {}
    double uptime() const noexcept override { return uptime_.load(); }
    double continuous() const noexcept override { return continuous_.load(); }
    double wall() const noexcept override { return wall_.load(); }
    void advance(double seconds) noexcept;
    void sleepFor(double seconds) noexcept;
    void setWall(double wall) noexcept { wall_.store(wall); }

private:
    std::atomic<double> uptime_;
    std::atomic<double> continuous_;
    std::atomic<double> wall_;
};

} // namespace vell
