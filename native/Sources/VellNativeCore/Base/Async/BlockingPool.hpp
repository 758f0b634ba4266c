#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vell {

// A small pool of threads for blocking work that coroutines offload. Threads are started on
// demand up to eight and then kept; extra jobs wait in order. Long or unbounded waits
// (an operation that may never return) belong on their own thread, not here.
class BlockingPool {
  public:
    using Job = std::function<void()>;

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Jobs must not throw.
    void run(Job job);

    // The process-wide pool (8 threads at most), never destroyed.
    static BlockingPool& shared();

  private:
    explicit BlockingPool(std::size_t maxThreads);
    ~BlockingPool() = default;
    void work();

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Job> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

} // namespace vell
