#pragma once

#include "Base/CancellationError.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vell {

// A value loaded once and shared: the recognizers' runtime and model set. Concurrent callers
// share one load; a success is kept, a failure is forgotten, so the next call loads again.
//
// A failure reaches each caller that waited as an exception of its own, never one object shared
// between threads: `copyFailure` turns the load's exception into a thrower of an equal one.
//
// Threads: any thread. The mutex guards the load state only; it is never held across the load
// or a wait. A waiter polls `stop` and leaves with CancellationError; the load itself goes on.
template <typename Value> class SharedLoad {
  public:
    using FailureCopier = std::function<std::function<void()>(const std::exception_ptr&)>;

    Value get(const std::stop_token& stop, const FailureCopier& copyFailure,
              const std::function<Value()>& load) {
        std::shared_future<Outcome> pending;
        std::promise<Outcome> promise;
        bool loading = false;
        {
            std::lock_guard guard(mutex_);
            if (loaded_) return loaded_;
            if (task_) {
                pending = *task_;
                ++waiters_;
            } else {
                pending = promise.get_future().share();
                task_ = pending;
                loading = true;
            }
        }
        if (!loading) return wait(pending, stop);

        Outcome outcome;
        std::exception_ptr failure;
        try {
            outcome.value = load();
        } catch (...) {
            failure = std::current_exception();
            outcome.throwFailure = copyFailure(failure);
        }
        {
            std::lock_guard guard(mutex_);
            if (!failure) loaded_ = outcome.value;
            task_.reset();
        }
        Value value = outcome.value;
        promise.set_value(std::move(outcome));
        if (failure) std::rethrow_exception(failure);
        return value;
    }

    // Callers waiting for a load another caller started, for observers.
    int waiters() const {
        std::lock_guard guard(mutex_);
        return waiters_;
    }

  private:
    struct Outcome {
        Value value;
        std::function<void()> throwFailure;
    };

    // Only waits: the loader stores the result.
    Value wait(const std::shared_future<Outcome>& pending, const std::stop_token& stop) {
        struct Leave {
            SharedLoad& load;
            ~Leave() {
                std::lock_guard guard(load.mutex_);
                --load.waiters_;
            }
        } leave{*this};
        while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (stop.stop_requested()) throw CancellationError();
        const Outcome& outcome = pending.get();
        if (outcome.throwFailure) outcome.throwFailure();
        return outcome.value;
    }

    mutable std::mutex mutex_;
    Value loaded_{};
    std::optional<std::shared_future<Outcome>> task_;
    int waiters_ = 0;
};

} // namespace vell
