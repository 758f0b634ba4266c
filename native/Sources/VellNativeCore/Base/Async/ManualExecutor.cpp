/*
 * Holds posted jobs in a locked queue until a thread calls runOne or runUntilIdle, which runs them
 * there in posting order.
 */
#include "Base/Async/ManualExecutor.hpp"

namespace vell {

void ManualExecutor::post(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

bool ManualExecutor::runOne() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // Called with the mutex released, since the job may itself post and would otherwise deadlock.
    job();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    while (runOne())
        ++count;
    return count;
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

} // namespace vell
