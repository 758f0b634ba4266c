/*
 * Passes history revisions from a Sink to a single consumer through a shared, mutex-guarded state.
 * send() hands a revision to the registered waiter or leaves it in a one-value buffer, and next()
 * takes from that buffer or registers a waiter. Either side can end the stream; the first to set
 * the ended flag wins, and later attempts return early.
 */
#include "Store/HistoryChangeStream.hpp"

#include "Base/Async/Continuation.hpp"
#include "Base/CancellationError.hpp"

#include <mutex>

namespace vell {

struct HistoryChangeStream::Sink::State {
    std::mutex mutex;
    std::optional<std::uint64_t> pending;
    std::optional<Continuation<std::optional<std::uint64_t>>> waiter;
    bool ended = false;
    std::function<void()> onTermination;
};

void HistoryChangeStream::Sink::send(std::uint64_t revision) const {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    // resume() only posts the waiter's resumption, so calling it under the lock is safe. It fails
    // when the waiter was cancelled meanwhile; the value is kept for the next call then.
    if (state_->waiter && state_->waiter->resume(std::optional<std::uint64_t>(revision))) {
        state_->waiter.reset();
        return;
    }
    // Clears a waiter that refused the value; a later next() registers a fresh one.
    state_->waiter.reset();
    // Overwrites what is there: after revisions 4 and 5 with no reader, only 5 is left.
    state_->pending = revision;
}

void HistoryChangeStream::Sink::finish() const {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    state_->ended = true;
    // An undelivered revision is dropped too, so the next read after the end answers nothing.
    state_->pending.reset();
    if (state_->waiter) state_->waiter->resume(std::optional<std::uint64_t>());
    state_->waiter.reset();
    state_->onTermination = nullptr;
}

bool HistoryChangeStream::Sink::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

std::pair<HistoryChangeStream, HistoryChangeStream::Sink>
HistoryChangeStream::make(std::function<void()> onTermination) {
    auto state = std::make_shared<Sink::State>();
    state->onTermination = std::move(onTermination);
    return {HistoryChangeStream(state), Sink(state)};
}

// The moved-from stream is left with a null state, which the destructor, cancel(), next() and
// tryNext() all accept.
HistoryChangeStream::HistoryChangeStream(HistoryChangeStream&& other) noexcept
    : state_(std::move(other.state_)) {}

HistoryChangeStream& HistoryChangeStream::operator=(HistoryChangeStream&& other) noexcept {
    if (this != &other) {
        // The stream being replaced ends first, and its handler runs, as if it had been destroyed.
        if (state_) terminate(state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

HistoryChangeStream::~HistoryChangeStream() {
    if (state_) terminate(state_);
}

void HistoryChangeStream::cancel() {
    if (state_) terminate(state_);
}

// Ends the stream from the consumer's side. The ended flag, tested and set under the lock, lets
// just one call get as far as the handler.
void HistoryChangeStream::terminate(const std::shared_ptr<Sink::State>& state) {
    std::function<void()> handler;
    {
        std::lock_guard lock(state->mutex);
        if (state->ended) return;
        state->ended = true;
        state->pending.reset();
        if (state->waiter) state->waiter->resume(std::optional<std::uint64_t>());
        state->waiter.reset();
        handler = std::move(state->onTermination);
    }
    // Runs after the lock is released, because a handler that used this stream's sink would
    // otherwise deadlock on the mutex.
    if (handler) handler();
}

std::optional<std::uint64_t> HistoryChangeStream::tryNext() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    // Needs no check of the ended flag: ending clears the buffer and send() refuses afterwards.
    return std::exchange(state_->pending, std::nullopt);
}

Task<std::optional<std::uint64_t>> HistoryChangeStream::next() {
    // The coroutine gets its own share of the state instead of using this object, so a pending
    // task stays valid if the stream is moved or destroyed.
    return awaitNext(state_);
}

Task<std::optional<std::uint64_t>> HistoryChangeStream::awaitNext(std::shared_ptr<Sink::State> state) {
    if (!state) co_return std::nullopt;
    Continuation<std::optional<std::uint64_t>> waiter;
    std::optional<std::uint64_t> ready;
    bool mustWait = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->pending) {
            ready = std::exchange(state->pending, std::nullopt);
        } else if (!state->ended) {
            // Registered under the same lock that found the buffer empty, so no revision can slip
            // in between the check and the wait.
            state->waiter = waiter;
            mustWait = true;
        }
    }
    if (!mustWait) co_return ready;
    bool cancelled = false;
    try {
        std::optional<std::uint64_t> value = co_await waiter;
        ready = value;
    } catch (const CancellationError&) {
        cancelled = true;
    }
    if (cancelled) {
        // Cancelling one wait ends the whole stream, so the termination handler runs here before
        // the error reaches the awaiting task.
        terminate(state);
        throw CancellationError();
    }
    co_return ready;
}

} // namespace vell
