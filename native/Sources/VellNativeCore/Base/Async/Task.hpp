#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/CancellationError.hpp"

#include <atomic>
#include <cassert>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vell {

// Task<T>: a lazy coroutine with shared state (see Base/Async/Async.hpp for the whole model).
// - Nothing runs until the task is started: by spawn(executor, task), or by the first co_await of
//   a task nobody started, which starts it on the awaiting coroutine's executor.
// - Once started, the frame owns itself and runs to completion whether or not anyone awaits it or
//   still holds a copy. A task never started is destroyed with its last copy.
// - Copies share one state: any number of coroutines may co_await the same task; each gets a copy
//   of the value (T must be copyable) or the same rethrown error. A temporary task that has no
//   other copy hands its value over without a copy.
// - Each task has its own stop source: cancel() requests stop, the body reads its token with
//   `co_await currentStopToken()`. A coroutine that starts a task by awaiting it forwards its own
//   cancellation to it while it waits; awaiting a task someone else started does not cancel it.
// - Every resumption goes through an executor: a finished task posts each waiter's resumption to
//   that waiter's executor, never resuming it inline.
template <typename T = void> class Task;

namespace detail {

template <typename T> using TaskStored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class TaskStateBase {
  public:
    std::stop_source stopSource;
    std::coroutine_handle<> frame; // owned by the task's copies until it starts
    Executor* executor = nullptr;  // set once, before the first resumption

    // True for the one caller that gets to start the task.
    bool claimStart() noexcept { return !started_.exchange(true); }
    bool started() const noexcept { return started_.load(); }

    bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

    void start(Executor& onExecutor) {
        executor = &onExecutor;
        onExecutor.post([h = frame] { h.resume(); });
    }

    // Registers a coroutine to resume on `on` when the task finishes; false when it already has.
    bool addWaiter(std::coroutine_handle<> waiter, Executor& on) {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        waiters_.push_back({waiter, &on});
        return true;
    }

    void setError(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }

    void markDone() {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters)
            w.executor->post([h = w.handle] { h.resume(); });
    }

  protected:
    struct Waiter {
        std::coroutine_handle<> handle;
        Executor* executor;
    };
    mutable std::mutex mutex_;
    bool done_ = false;
    std::exception_ptr error_;
    std::vector<Waiter> waiters_;
    std::atomic<bool> started_{false};
};

template <typename T> class TaskState final : public TaskStateBase {
  public:
    template <typename V> void setValue(V&& value) {
        std::lock_guard lock(mutex_);
        value_.emplace(std::forward<V>(value));
    }
    void setValue() {
        std::lock_guard lock(mutex_);
        value_.emplace();
    }

    // The value (a copy) or the rethrown error of a finished task.
    T result() const {
        std::unique_lock lock(mutex_);
        assert(done_);
        if (error_) {
            auto error = error_;
            lock.unlock();
            std::rethrow_exception(error);
        }
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return *value_;
        }
    }

    // As result(), moving the value out: only for the one reader nobody else can follow.
    T takeResult() {
        std::unique_lock lock(mutex_);
        assert(done_);
        if (error_) {
            auto error = error_;
            lock.unlock();
            std::rethrow_exception(error);
        }
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return std::move(*value_);
        }
    }

  private:
    std::optional<TaskStored<T>> value_;
};

// What every awaiter of ours needs from the coroutine that awaits it.
class TaskPromiseBase {
  public:
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P> void await_suspend(std::coroutine_handle<P> h) noexcept {
            // Free the frame (and the arguments it owns) first, then wake the waiters.
            std::shared_ptr<TaskStateBase> state = h.promise().state_;
            h.destroy();
            state->markDone();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { state_->setError(std::current_exception()); }

    Executor& executor() const noexcept { return *state_->executor; }
    std::stop_token stopToken() const noexcept { return state_->stopSource.get_token(); }

  protected:
    std::shared_ptr<TaskStateBase> state_;
};

template <typename T> class TaskPromise;

// Owned by the copies of a Task: destroys the frame of a task that never started.
template <typename T> class TaskOwner {
  public:
    explicit TaskOwner(std::shared_ptr<TaskState<T>> state) : state(std::move(state)) {}
    ~TaskOwner() {
        if (state->claimStart()) state->frame.destroy();
    }
    TaskOwner(const TaskOwner&) = delete;
    TaskOwner& operator=(const TaskOwner&) = delete;
    std::shared_ptr<TaskState<T>> state;
};

template <typename T> class TaskPromiseWithState : public TaskPromiseBase {
  public:
    Task<T> get_return_object();

  protected:
    TaskState<T>& typedState() noexcept { return static_cast<TaskState<T>&>(*state_); }
};

template <typename T> class TaskPromise final : public TaskPromiseWithState<T> {
  public:
    template <typename V> void return_value(V&& value) {
        this->typedState().setValue(std::forward<V>(value));
    }
};

template <> class TaskPromise<void> final : public TaskPromiseWithState<void> {
  public:
    void return_void() { typedState().setValue(); }
};

// Cancels a task while its starter waits for it.
struct StopForwarder {
    std::shared_ptr<TaskStateBase> state;
    void operator()() noexcept { state->stopSource.request_stop(); }
};

template <typename P>
concept TaskPromiseType = std::is_base_of_v<TaskPromiseBase, P>;

} // namespace detail

template <typename T> class [[nodiscard]] Task { // nodiscard: a task nobody awaits or spawns never runs
  public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskOwner<T>> owner) : owner_(std::move(owner)) {}

    bool valid() const noexcept { return owner_ != nullptr; }
    bool isStarted() const noexcept { return state().started(); }
    bool isDone() const { return state().done(); }
    // Requests stop on the task's own stop source; it is up to the body to honour it.
    void cancel() const noexcept { state().stopSource.request_stop(); }
    bool isCancelled() const noexcept { return state().stopSource.stop_requested(); }
    std::stop_token stopToken() const noexcept { return state().stopSource.get_token(); }
    // The value of a finished task, or its error rethrown. Only after isDone().
    T result() const { return state().result(); }

    // Starts the task on `executor` on its next turn; no effect when it has already started.
    void start(Executor& executor) const {
        if (state().claimStart()) state().start(executor);
    }

    class Awaiter {
      public:
        Awaiter(std::shared_ptr<detail::TaskState<T>> state, bool soleReader)
            : state_(std::move(state)), soleReader_(soleReader) {}
        bool await_ready() const { return state_->done(); }
        template <detail::TaskPromiseType P> bool await_suspend(std::coroutine_handle<P> awaiting) {
            auto& promise = awaiting.promise();
            if (!state_->addWaiter(awaiting, promise.executor())) return false;
            if (state_->claimStart()) {
                forward_.emplace(promise.stopToken(), detail::StopForwarder{state_});
                state_->start(promise.executor());
            }
            return true;
        }
        T await_resume() {
            forward_.reset();
            return soleReader_ ? state_->takeResult() : state_->result();
        }

      private:
        std::shared_ptr<detail::TaskState<T>> state_;
        bool soleReader_;
        std::optional<std::stop_callback<detail::StopForwarder>> forward_;
    };

    Awaiter operator co_await() const& noexcept {
        assert(valid());
        return Awaiter(owner_->state, false);
    }
    // A temporary task with no other copy (`co_await store->history()`): nobody can read its value
    // after this awaiter, so the awaiter takes the value instead of copying it.
    Awaiter operator co_await() && noexcept {
        assert(valid());
        return Awaiter(owner_->state, owner_.use_count() == 1);
    }

  private:
    detail::TaskState<T>& state() const noexcept {
        assert(valid());
        return *owner_->state;
    }
    std::shared_ptr<detail::TaskOwner<T>> owner_;
};

template <typename T> Task<T> detail::TaskPromiseWithState<T>::get_return_object() {
    auto state = std::make_shared<TaskState<T>>();
    state->frame = std::coroutine_handle<TaskPromise<T>>::from_promise(static_cast<TaskPromise<T>&>(*this));
    state_ = state;
    return Task<T>(std::make_shared<TaskOwner<T>>(std::move(state)));
}

// Starts `task` on `executor` on the executor's next turn (never inline). It runs to completion
// even if nobody awaits it; keep a copy of the task to await or cancel it.
template <typename T> void spawn(Executor& executor, const Task<T>& task) {
    task.start(executor);
}

namespace detail {
// Awaiters that finish without suspending and read the awaiting task's context.
struct CurrentStopTokenAwaiter {
    std::stop_token token;
    bool await_ready() const noexcept { return false; }
    template <TaskPromiseType P> bool await_suspend(std::coroutine_handle<P> h) noexcept {
        token = h.promise().stopToken();
        return false;
    }
    std::stop_token await_resume() const noexcept { return token; }
};

struct CurrentExecutorAwaiter {
    Executor* executor = nullptr;
    bool await_ready() const noexcept { return false; }
    template <TaskPromiseType P> bool await_suspend(std::coroutine_handle<P> h) noexcept {
        executor = &h.promise().executor();
        return false;
    }
    Executor& await_resume() const noexcept { return *executor; }
};

struct CheckCancellationAwaiter {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <TaskPromiseType P> bool await_suspend(std::coroutine_handle<P> h) noexcept {
        cancelled = h.promise().stopToken().stop_requested();
        return false;
    }
    void await_resume() const {
        if (cancelled) throw CancellationError();
    }
};
} // namespace detail

// `std::stop_token token = co_await currentStopToken();` inside a Task: the task's own token.
inline detail::CurrentStopTokenAwaiter currentStopToken() noexcept {
    return {};
}
// `Executor& executor = co_await currentExecutor();` inside a Task: where it resumes.
inline detail::CurrentExecutorAwaiter currentExecutor() noexcept {
    return {};
}
// `co_await checkCancellation();` throws CancellationError when the task has been cancelled.
inline detail::CheckCancellationAwaiter checkCancellation() noexcept {
    return {};
}

} // namespace vell
