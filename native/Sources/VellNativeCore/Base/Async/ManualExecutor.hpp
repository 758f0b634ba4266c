#pragma once

#include "Base/Async/Executor.hpp"

#include <cstddef>
#include <deque>
#include <mutex>

namespace vell {

// An executor for tests: posted jobs wait until the test runs them on its own thread.
class ManualExecutor final : public Executor {
  public:
    void post(Job job) override;
    // Runs the oldest queued job; false when there was none.
    bool runOne();
    // Runs jobs, including the ones they post, until the queue is empty; answers how many ran.
    std::size_t runUntilIdle();
    std::size_t pending() const;

  private:
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
};

} // namespace vell
