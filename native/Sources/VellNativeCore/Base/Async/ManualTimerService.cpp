/*
 * Keeps timers in one map sorted by deadline and then id, and a second map from id to deadline
 * lets cancel rebuild that key; both change together under the mutex.
 */
#include "Base/Async/ManualTimerService.hpp"

namespace vell {

TimerService::TimerId ManualTimerService::schedule(double seconds, Fire fire) {
    std::lock_guard lock(mutex_);
    const double deadline = now_ + (seconds > 0 ? seconds : 0);
    const TimerId id = nextId_++;
    timers_.emplace(std::pair{deadline, id}, std::move(fire));
    deadlines_.emplace(id, deadline);
    return id;
}

void ManualTimerService::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return;
    timers_.erase(std::pair{found->second, id});
    deadlines_.erase(found);
}

void ManualTimerService::advance(double seconds) {
    std::unique_lock lock(mutex_);
    // The clock moves the whole step before anything fires: in advance(5) from 0, a callback due
    // at 2 that schedules 1 more second gets deadline 6, not 3.
    now_ += seconds > 0 ? seconds : 0;
    while (!timers_.empty() && timers_.begin()->first.first <= now_) {
        auto first = timers_.begin();
        Fire fire = std::move(first->second);
        deadlines_.erase(first->first.second);
        timers_.erase(first);
        // Unlocked so the callback can schedule or cancel; the loop then reads the earliest timer
        // afresh.
        lock.unlock();
        fire();
        lock.lock();
    }
}

double ManualTimerService::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualTimerService::pending() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

} // namespace vell
