#pragma once

#include "Base/Async/Continuation.hpp"
#include "Base/Async/Task.hpp"

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace vell {

// A lock for tasks on one executor: held across suspensions, granted in arrival order (FIFO).
// `AsyncLock::Guard guard = co_await lock.acquire();` waits for the turn; the guard releases the
// lock when it is destroyed (or on release()), handing it straight to the next waiter, so no
// newcomer can overtake a queued task. Not re-entrant: a task that holds the lock and asks again
// waits for itself forever.
//
// A waiter that is cancelled while queued fails with CancellationError and gives up its place.
// Main-thread (one executor) only, apart from the cancellation itself. The guard may outlive the
// lock object: the queue is shared.
class AsyncLock {
    struct State {
        bool held = false;
        std::deque<Continuation<>> waiters;

        void release() {
            // Ownership passes directly; a waiter already cancelled refuses it.
            while (!waiters.empty()) {
                Continuation<> next = std::move(waiters.front());
                waiters.pop_front();
                if (next.resume()) return;
            }
            held = false;
        }
    };

  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::exchange(other.state_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool ownsLock() const noexcept { return state_ != nullptr; }
        void release() {
            if (auto state = std::exchange(state_, nullptr)) state->release();
        }

      private:
        friend class AsyncLock;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Acquire {
      public:
        explicit Acquire(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool await_ready() {
            if (state_->held) return false;
            state_->held = true;
            return true;
        }
        template <detail::TaskPromiseType P> bool await_suspend(std::coroutine_handle<P> awaiting) {
            state_->waiters.push_back(turn_);
            wait_.emplace(turn_);
            return wait_->await_suspend(awaiting);
        }
        Guard await_resume() {
            // Throws CancellationError when the wait was cancelled before the turn came.
            if (wait_) wait_->await_resume();
            return Guard(state_);
        }

      private:
        std::shared_ptr<State> state_;
        Continuation<> turn_;
        std::optional<Continuation<>::Awaiter> wait_;
    };

    AsyncLock() : state_(std::make_shared<State>()) {}
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    Acquire acquire() const { return Acquire(state_); }
    bool isLocked() const noexcept { return state_->held; }
    // Waiters still queued, counting cancelled ones not yet passed over.
    std::size_t queued() const noexcept { return state_->waiters.size(); }

  private:
    std::shared_ptr<State> state_;
};

} // namespace vell
