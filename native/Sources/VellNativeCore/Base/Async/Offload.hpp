#pragma once

#include "Base/Async/BlockingPool.hpp"
#include "Base/Async/Task.hpp"

#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace vell {

namespace detail {
template <typename F> struct OffloadResult { using type = std::invoke_result_t<F&>; };
template <typename F>
requires std::invocable<F&, std::stop_token>
struct OffloadResult<F> {
    using type = std::invoke_result_t<F&, std::stop_token>;
};

template <typename F> class OffloadAwaiter {
  public:
    using Result = typename OffloadResult<F>::type;

    explicit OffloadAwaiter(F fn) : fn_(std::move(fn)) {}
    bool await_ready() const noexcept { return false; }

    template <TaskPromiseType P> void await_suspend(std::coroutine_handle<P> awaiting) {
        Executor* executor = &awaiting.promise().executor();
        std::stop_token token = awaiting.promise().stopToken();
        // The awaiting frame stays suspended until the posted resumption, so this awaiter (and
        // the result slots in it) lives at least as long as the job.
        BlockingPool::shared().run([this, executor, token = std::move(token), awaiting]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    call(token);
                    value_.emplace();
                } else {
                    value_.emplace(call(token));
                }
            } catch (...) {
                error_ = std::current_exception();
            }
            executor->post([awaiting] { awaiting.resume(); });
        });
    }

    Result await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (std::is_void_v<Result>) {
            return;
        } else {
            return std::move(*value_);
        }
    }

  private:
    Result call(std::stop_token token) {
        if constexpr (std::invocable<F&, std::stop_token>) {
            return std::invoke(fn_, std::move(token));
        } else {
            return std::invoke(fn_);
        }
    }

    F fn_;
    std::optional<TaskStored<Result>> value_;
    std::exception_ptr error_;
};
} // namespace detail

// Inside a Task: `T value = co_await offload(std::move(fn));` runs fn on a pool thread and resumes the task
// on its own executor with fn's value or error. fn receives the task's stop token when it takes a
// std::stop_token; the task waits for fn to return either way (bound the wait with
// BoundedAsyncOperation when fn may not). Name the lambda before the co_await (see Async.hpp).
template <typename F> detail::OffloadAwaiter<std::decay_t<F>> offload(F&& fn) {
    return detail::OffloadAwaiter<std::decay_t<F>>(std::forward<F>(fn));
}

} // namespace vell
