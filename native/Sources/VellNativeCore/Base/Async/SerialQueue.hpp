#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

namespace vell {

namespace detail {
template <typename F> struct SerialJobResult { using type = std::invoke_result_t<F&>; };
template <typename F>
requires std::is_invocable_v<F&, std::stop_token>
struct SerialJobResult<F> {
    using type = std::invoke_result_t<F&, std::stop_token>;
};
} // namespace detail

// One thread that runs jobs one at a time in submission order: the home of an actor that must do
// one blocking operation at a time (a store, a log, a worker session's pipe I/O).
//
// Destruction requests stop on stopToken() (long jobs may check it), lets the thread run every
// job already queued, so no future is left unsatisfied, and joins it. When the last owner
// destroys the queue on the queue's own thread (from inside a job) it cannot join itself: the
// thread then finishes the queue and exits on its own.
class SerialQueue {
  public:
    using Job = std::function<void()>;

    // `name` names the thread (cut to 15 bytes) for debuggers and crash reports.
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Runs `job` on the queue; it must not throw. The way to run a completion on the queue.
    void dispatch(Job job);

    // Runs `job` on the queue once `seconds` have passed on the uptime clock (zero or less: at the
    // first opportunity), unless cancelled first. The queue's own thread waits for it: a periodic
    // job costs one wake of that thread and no timer thread. A due job runs before the queued
    // jobs that have not started; jobs due at the same time run in the order they were
    // scheduled. Jobs not yet started when the queue is destroyed never run.
    using TimedJobId = std::uint64_t;
    TimedJobId dispatchAfter(double seconds, Job job);
    // A job that has not started never will; one already running is not waited for.
    void cancel(TimedJobId id);

    // Runs fn (with the queue's stop token when it takes one) and delivers its value or error
    // through the future.
    template <typename F> auto submit(F fn) {
        using R = typename detail::SerialJobResult<F>::type;
        auto task = std::make_shared<std::packaged_task<R()>>(
            [fn = std::move(fn), token = stopToken()]() mutable -> R {
                if constexpr (std::is_invocable_v<F&, std::stop_token>) {
                    return fn(token);
                } else {
                    return fn();
                }
            });
        auto future = task->get_future();
        dispatch([task] { (*task)(); });
        return future;
    }

    std::stop_token stopToken() const noexcept;
    // True on the queue's own thread.
    bool isCurrent() const noexcept;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace vell
