#pragma once

#include "Base/Async/Task.hpp"
#include "Base/CancellationError.hpp"

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vell {

// A one-shot completion: one side finishes it with a value or an error, one waiter receives that
// outcome, exactly once. Copies share the same completion, so any thread, callback or timer may
// hold one. The first resume()/fail() wins and answers true; every later one is ignored and
// answers false (racing a result against a timer or a cancellation is the normal use).
//
// The waiter is either a blocking thread (wait, waitUntil) or a Task (co_await). While waiting,
// the waiter's cancellation is its cancellation handler: a stop request fails the completion with
// CancellationError, so a waiter never outlives its own cancellation. A coroutine resumes on its
// own executor, never inside resume()/fail().
template <typename T = void> class Continuation {
    using Stored = detail::TaskStored<T>;

    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool finished = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        Executor* executor = nullptr;
    };

  public:
    Continuation() : state_(std::make_shared<State>()) {}

    template <typename V = Stored> bool resume(V&& value = {}) const {
        return finish([&](State& s) { s.value.emplace(std::forward<V>(value)); });
    }
    bool fail(std::exception_ptr error) const {
        return finish([&](State& s) { s.error = std::move(error); });
    }
    template <typename E> bool fail(E error) const { return fail(std::make_exception_ptr(std::move(error))); }

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Blocks until finished; a stop request fails it with CancellationError. Returns the value or
    // throws the error. The outcome is handed over once: call wait() or co_await once.
    T wait(std::stop_token token = {}) const {
        waitUntil(std::chrono::steady_clock::time_point::max(), std::move(token));
        return take();
    }

    // Blocks until finished (true) or until the deadline passes (false); a stop request fails it
    // with CancellationError and answers true. Read the outcome with wait() afterwards.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token = {}) const {
        std::stop_callback onStop(token, [this] { fail(CancellationError()); });
        std::unique_lock lock(state_->mutex);
        const auto finished = [&] { return state_->finished; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            state_->changed.wait(lock, finished);
            return true;
        }
        return state_->changed.wait_until(lock, deadline, finished);
    }

    class Awaiter {
      public:
        explicit Awaiter(Continuation continuation) : continuation_(std::move(continuation)) {}
        bool await_ready() const { return continuation_.finished(); }
        template <detail::TaskPromiseType P> bool await_suspend(std::coroutine_handle<P> awaiting) {
            auto& promise = awaiting.promise();
            {
                std::lock_guard lock(continuation_.state_->mutex);
                if (continuation_.state_->finished) return false;
                assert(!continuation_.state_->waiter && "a continuation has one waiter");
                continuation_.state_->waiter = awaiting;
                continuation_.state_->executor = &promise.executor();
            }
            onStop_.emplace(promise.stopToken(), CancelOnStop{continuation_});
            return true;
        }
        T await_resume() {
            onStop_.reset();
            return continuation_.take();
        }

      private:
        struct CancelOnStop {
            Continuation continuation;
            void operator()() noexcept { continuation.fail(CancellationError()); }
        };
        Continuation continuation_;
        std::optional<std::stop_callback<CancelOnStop>> onStop_;
    };

    Awaiter operator co_await() const { return Awaiter(*this); }

  private:
    template <typename Store> bool finish(Store store) const {
        std::coroutine_handle<> waiter;
        Executor* executor = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return false;
            store(*state_);
            state_->finished = true;
            waiter = std::exchange(state_->waiter, nullptr);
            executor = state_->executor;
        }
        state_->changed.notify_all();
        if (waiter) executor->post([waiter] { waiter.resume(); });
        return true;
    }

    T take() const {
        std::unique_lock lock(state_->mutex);
        assert(state_->finished);
        if (state_->error) {
            // Moved out, so that the error object belongs to the waiter's thread alone and is not
            // released later by whichever thread drops the last copy of this continuation.
            auto error = std::exchange(state_->error, nullptr);
            lock.unlock();
            std::rethrow_exception(error);
        }
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return std::move(*state_->value);
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace vell
