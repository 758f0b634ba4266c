#include "Base/Async/BlockingPool.hpp"

#include <thread>

namespace vell {

BlockingPool::BlockingPool(std::size_t maxThreads) : maxThreads_(maxThreads > 0 ? maxThreads : 1) {}

BlockingPool& BlockingPool::shared() {
    // Never destroyed: its detached threads may still be waiting when the process exits.
    static auto* pool = new BlockingPool(8);
    return *pool;
}

void BlockingPool::run(Job job) {
    bool startThread = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_ < maxThreads_) {
            ++threads_;
            startThread = true;
        }
    }
    if (startThread) {
        std::thread([this] { work(); }).detach();
    } else {
        available_.notify_one();
    }
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        available_.wait(lock, [&] { return !jobs_.empty(); });
        --idle_;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr; // release what the job holds before waiting again
        lock.lock();
    }
}

} // namespace vell
