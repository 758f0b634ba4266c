#pragma once

#include <functional>

namespace vell {

// Where coroutines resume. Every executor of ours is serial: jobs run one at a time, in the order
// they were posted, and post() never runs the job inline. post() may be called from any thread.
// Jobs must not throw. An executor must outlive every task that runs on it and the blocking work
// those tasks offload (the application's main executor lives as long as the process).
class Executor {
  public:
    using Job = std::function<void()>;
    virtual ~Executor() = default;
    virtual void post(Job job) = 0;
};

} // namespace vell
