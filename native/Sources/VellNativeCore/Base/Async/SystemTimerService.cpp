/*
 * Runs one-shot callbacks on a single thread that sleeps in poll() on two descriptors: a timerfd
 * armed for the earliest deadline and an eventfd that schedule() and the destructor write to.
 * Callers change two maps under one mutex; the thread takes what is due, rearms the timerfd and
 * calls the handlers with the mutex released. The maps hold the same ids, so they must change
 * together.
 */
#include "Base/Async/SystemTimerService.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vell {
namespace {
// Splits 2.75 into 2 s and 750000000 ns; the clamp keeps tv_nsec below the 1000000000 that
// timerfd_settime() rejects.
timespec toTimespec(double seconds) noexcept {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(std::floor(seconds));
    ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    if (ts.tv_nsec >= 1'000'000'000L) ts.tv_nsec = 999'999'999L;
    return ts;
}

// Far beyond any real wait, and small enough for timespec arithmetic.
constexpr double kLongestDelay = 1e9;
} // namespace

SystemTimerService::SystemTimerService(ClockKind kind)
    : clockId_(kind == ClockKind::uptime ? CLOCK_MONOTONIC : CLOCK_BOOTTIME) {
    timerFd_ = timerfd_create(clockId_, TFD_CLOEXEC | TFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (timerFd_ < 0 || wakeFd_ < 0) {
        // Saved before close(), which may change errno.
        const int error = errno;
        if (timerFd_ >= 0) close(timerFd_);
        if (wakeFd_ >= 0) close(wakeFd_);
        throw std::system_error(error, std::generic_category(), "timer service");
    }
    thread_ = std::thread([this] { run(); });
}

// Timers still pending are dropped, since run() tests stopping_ before it collects any. The
// descriptors are closed only after the join because the thread polls them until then.
SystemTimerService::~SystemTimerService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    close(timerFd_);
    close(wakeFd_);
}

SystemTimerService& SystemTimerService::uptime() {
    static auto* service = new SystemTimerService(ClockKind::uptime);
    return *service;
}

SystemTimerService& SystemTimerService::continuous() {
    static auto* service = new SystemTimerService(ClockKind::continuous);
    return *service;
}

double SystemTimerService::now() const noexcept {
    timespec ts{};
    clock_gettime(clockId_, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The eventfd keeps its count until it is read, so a wake sent before the thread reaches poll() is
// not lost.
void SystemTimerService::wake() const noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
}

TimerService::TimerId SystemTimerService::schedule(double seconds, Fire fire) {
    if (!(seconds > 0)) seconds = 0; // NaN and negative delays fire at once
    if (seconds > kLongestDelay) seconds = kLongestDelay;
    const double deadline = now() + seconds;
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        timers_.emplace(std::pair{deadline, id}, std::move(fire));
        deadlines_.emplace(id, deadline);
    }
    wake();
    return id;
}

// The stored deadline rebuilds the exact key in timers_. An id already taken for firing or
// cancelled is not found, and nothing happens.
void SystemTimerService::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return;
    timers_.erase(std::pair{found->second, id});
    deadlines_.erase(found);
}

void SystemTimerService::run() {
    for (;;) {
        std::vector<Fire> due;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            const double current = now();
            while (!timers_.empty() && timers_.begin()->first.first <= current) {
                auto first = timers_.begin();
                deadlines_.erase(first->first.second);
                due.push_back(std::move(first->second));
                timers_.erase(first);
            }
            itimerspec spec{};
            // With no timers left, the zeroed spec disarms the timerfd.
            if (!timers_.empty()) spec.it_value = toTimespec(timers_.begin()->first.first);
            timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
        }
        // Called without the mutex, so that a handler can call schedule() or cancel() without
        // deadlocking.
        for (auto& fire : due)
            fire();
        if (!due.empty()) continue; // a handler may have scheduled something already due

        pollfd fds[2] = {{timerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) continue;
        uint64_t count;
        // Draining both lets the next poll() sleep; they are non-blocking, so reading the one that
        // is not ready returns at once.
        [[maybe_unused]] auto r1 = read(timerFd_, &count, sizeof count);
        [[maybe_unused]] auto r2 = read(wakeFd_, &count, sizeof count);
    }
}

} // namespace vell
