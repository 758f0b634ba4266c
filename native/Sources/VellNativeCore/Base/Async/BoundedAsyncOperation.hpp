#pragma once

#include "Base/Async/Continuation.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/CancellationError.hpp"
#include "Base/VellError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <concepts>
#include <exception>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace vell {

// Runs a step that may never answer (a worker exchange, a store write, a model preparation) with a
// time limit. The caller gets the first of: the operation's value or error, Timeout when the limit
// passes, CancellationError when the caller is cancelled. The caller never waits past the limit,
// even when the operation ignores cancellation; the losing operation is asked to stop and may run
// on, owning everything it captured, until it notices; what it produces then is dropped. A caller
// cancelled before the call gets CancellationError and the operation never starts. A limit of zero
// or less times out at the first opportunity.
class BoundedAsyncOperation {
  public:
    class Timeout : public VellError {
      public:
        Timeout() : VellError("Local processing stopped responding. Try recording again.") {}
    };

    BoundedAsyncOperation() = delete;

    // Blocking form: runs `operation(std::stop_token)` on a thread of its own and blocks the caller
    // until the first outcome. The operation's token is stopped once it has lost (or won).
    template <typename F>
    requires std::invocable<F&, std::stop_token>
    static std::invoke_result_t<F&, std::stop_token> run(double seconds, std::stop_token caller,
                                                         F operation) {
        using R = std::invoke_result_t<F&, std::stop_token>;
        if (caller.stop_requested()) throw CancellationError();
        const auto deadline = std::chrono::steady_clock::now() + limit(seconds);

        Continuation<R> completion;
        std::stop_source operationStop;
        std::thread([completion, token = operationStop.get_token(),
                     operation = std::move(operation)]() mutable {
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<R>) {
                    operation(token);
                    completion.resume();
                } else {
                    completion.resume(operation(token));
                }
            } catch (...) {
                error = std::current_exception();
            }
            // Handed over after the catch block, so the waiter holds the last reference.
            if (error) completion.fail(std::move(error));
        }).detach();

        if (!completion.waitUntil(deadline, caller)) completion.fail(Timeout());
        operationStop.request_stop();
        return completion.wait();
    }

    // Coroutine form: `R value = co_await BoundedAsyncOperation::run(seconds, operation);` where
    // `operation()` returns a Task<R>. The operation runs as a task of its own, spawned on the
    // caller's executor; it is cancelled when the outcome is decided. The limit runs on `timers`.
    template <typename F>
    requires std::invocable<F&>
    static auto run(double seconds, F operation, TimerService& timers = SystemTimerService::uptime())
        -> Task<typename std::invoke_result_t<F&>::value_type> {
        using R = typename std::invoke_result_t<F&>::value_type;
        const std::stop_token caller = co_await currentStopToken();
        if (caller.stop_requested()) throw CancellationError();
        Executor& executor = co_await currentExecutor();

        Continuation<R> completion;
        Task<void> operationTask = race<R>(std::move(operation), completion);
        spawn(executor, operationTask);
        // Never cancelled: when it fires after an outcome exists, the completion ignores it.
        timers.schedule(seconds, [completion] { completion.fail(Timeout()); });

        // Awaiting the completion is the caller's cancellation handler: a stop request finishes it
        // with CancellationError.
        try {
            if constexpr (std::is_void_v<R>) {
                co_await completion;
                operationTask.cancel();
            } else {
                R value = co_await completion;
                operationTask.cancel();
                co_return value;
            }
        } catch (...) {
            operationTask.cancel();
            throw;
        }
    }

  private:
    static std::chrono::steady_clock::duration limit(double seconds) {
        const double clamped = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 1e9);
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(clamped));
    }

    // The operation's own task: owns the operation and reports its outcome.
    template <typename R, typename F> static Task<void> race(F operation, Continuation<R> completion) {
        try {
            Task<R> step = operation();
            if constexpr (std::is_void_v<R>) {
                co_await step;
                completion.resume();
            } else {
                R value = co_await step;
                completion.resume(std::move(value));
            }
        } catch (...) {
            completion.fail(std::current_exception());
        }
    }
};

} // namespace vell
