/*
 * Feeds audio chunks to a speech engine strictly in order, as a chain of tasks in which each waits
 * for the one before. Chunks that come before the engine are buffered; starting moves them into
 * the chain, and finishing closes the intake and waits for the last task. One lock guards the
 * shared state, and methods ending in Locked need the caller to hold it. A random generation id,
 * renewed for each new or cancelled dictation, lets late work see that it is out of date.
 */
#include "Capture/OrderedAudioFeeder.hpp"

#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/Offload.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace vell {

// Shared ownership is required: enqueueLocked uses weak_from_this and finish uses
// shared_from_this.
std::shared_ptr<OrderedAudioFeeder> OrderedAudioFeeder::create(Executor& executor, TimerService& timers) {
    return std::shared_ptr<OrderedAudioFeeder>(new OrderedAudioFeeder(executor, timers));
}

OrderedAudioFeeder::OrderedAudioFeeder(Executor& executor, TimerService& timers)
    : executor_(executor), timers_(timers) {}

Uuid OrderedAudioFeeder::sessionID() const {
    std::lock_guard lock(lock_);
    return generation_;
}

std::optional<std::string> OrderedAudioFeeder::safetyFailureMessage() const {
    std::lock_guard lock(lock_);
    return safetyLimitMessage_;
}

double OrderedAudioFeeder::duration(const PCM16Audio& audio) noexcept {
    if (!(audio.sampleRate > 0) || audio.channels <= 0) return 0;
    // The size is taken as bytes, two per sample: 32000 bytes of mono at 16000 Hz last 1 second. A
    // format without a positive rate and channel count lasts 0, which also avoids dividing by
    // zero.
    return static_cast<double>(audio.samples.size()) /
           (audio.sampleRate * static_cast<double>(audio.channels) * 2.0);
}

void OrderedAudioFeeder::clearAudioLocked() {
    bufferedAudio_.clear(); // keeps its storage for the next dictation
    bufferedDuration_ = 0;
    queuedDuration_ = 0;
}

void OrderedAudioFeeder::beginBuffering() {
    std::lock_guard lock(lock_);
    generation_ = Uuid::random();
    // Only the last task is cancelled. Earlier ones in the chain find that the generation has
    // changed and leave without feeding.
    if (tail_) tail_->cancel();
    engine_.reset();
    active_ = true;
    failureMessage_.reset();
    safetyLimitMessage_.reset();
    tail_.reset();
    clearAudioLocked();
}

void OrderedAudioFeeder::cancel() {
    std::lock_guard lock(lock_);
    generation_ = Uuid::random();
    // Chunks arriving from now on are dropped until beginBuffering or start makes the feeder
    // active again.
    active_ = false;
    if (tail_) tail_->cancel();
    tail_.reset();
    engine_.reset();
    failureMessage_.reset();
    safetyLimitMessage_.reset();
    clearAudioLocked();
}

// The one place that sets a safety message, which is how safetyFailureMessage tells a limit from
// an engine failure. The tail and generation stay, so chunks already queued are still fed.
void OrderedAudioFeeder::stopLocked(std::string_view message) {
    failureMessage_ = std::string(message);
    safetyLimitMessage_ = std::string(message);
    active_ = false;
}

void OrderedAudioFeeder::start(std::shared_ptr<LocalSpeechEngine> engine) {
    std::lock_guard lock(lock_);
    // A recorded failure keeps the engine from being attached until beginBuffering or cancel
    // clears it.
    if (failureMessage_) return;
    if (!active_) {
        // No beginBuffering() came first: feed under the current generation.
        if (tail_) tail_->cancel();
        active_ = true;
        failureMessage_.reset();
        safetyLimitMessage_.reset();
        tail_.reset();
        clearAudioLocked();
    }
    engine_ = std::move(engine);
    std::vector<PCM16Audio> buffered;
    // Emptying the member first means these chunks count in the queue alone, not in the buffer as
    // well.
    buffered.swap(bufferedAudio_);
    bufferedDuration_ = 0;
    // A chunk over the queue limit stops feeding; the rest are still offered and dropped alike.
    for (PCM16Audio& chunk : buffered) {
        enqueueLocked(std::move(chunk), engine_);
    }
}

void OrderedAudioFeeder::enqueue(PCM16Audio audio, std::optional<Uuid> sessionID) {
    std::lock_guard lock(lock_);
    if (!active_) return;
    // A chunk tagged with an earlier session is dropped, while an untagged one goes to the current
    // dictation.
    if (sessionID && *sessionID != generation_) return;
    if (engine_) {
        enqueueLocked(std::move(audio), engine_);
        return;
    }
    const double seconds = duration(audio);
    if (bufferedDuration_ + seconds <= bufferLimitSeconds) {
        bufferedAudio_.push_back(std::move(audio));
        bufferedDuration_ += seconds;
        return;
    }
    // One chunk too many gives up the whole buffer, and the recorded failure then makes start
    // return early. A chunk that reaches the limit exactly is still accepted.
    stopLocked(bufferLimitMessage);
    bufferedAudio_.clear();
    bufferedDuration_ = 0;
}

void OrderedAudioFeeder::enqueueLocked(PCM16Audio audio, const std::shared_ptr<LocalSpeechEngine>& engine) {
    const double seconds = duration(audio);
    // The queued duration covers audio not yet finished, so this limits how far the engine may
    // fall behind, not how long a dictation may last.
    if (!(queuedDuration_ + seconds <= queueLimitSeconds)) {
        stopLocked(queueLimitMessage);
        return;
    }
    queuedDuration_ += seconds;
    // The old tail becomes this task's predecessor, which is what keeps the order. Since tail_ is
    // moved from here, it must be set again before the lock is released. The weak pointer keeps
    // queued chunks from holding the feeder alive.
    Task<void> task =
        feedChunk(weak_from_this(), generation_, std::move(tail_), engine, std::move(audio), seconds);
    // Posted, never run here: the task's first step happens on the executor's next turn.
    spawn(executor_, task);
    tail_ = std::move(task);
}

bool OrderedAudioFeeder::isGeneration(const Uuid& generation) const {
    std::lock_guard lock(lock_);
    return generation_ == generation;
}

void OrderedAudioFeeder::recordFailure(std::string message, const Uuid& sessionID) {
    std::lock_guard lock(lock_);
    // The first failure of a dictation is kept; later ones, and those of an older generation, are
    // ignored.
    if (sessionID == generation_ && !failureMessage_) failureMessage_ = std::move(message);
}

void OrderedAudioFeeder::chunkFinished(const Uuid& generation, double seconds) {
    std::lock_guard lock(lock_);
    // An older dictation's completions must not shrink the current dictation's queue.
    if (generation_ == generation) queuedDuration_ = std::max(0.0, queuedDuration_ - seconds);
}

Task<void> OrderedAudioFeeder::feedChunk(std::weak_ptr<OrderedAudioFeeder> feeder, Uuid generation,
                                         std::optional<Task<void>> predecessor,
                                         std::shared_ptr<LocalSpeechEngine> engine, PCM16Audio chunk,
                                         double seconds) {
    if (predecessor) {
        // Chunk tasks never fail, so this only waits. Awaiting a task that is already running
        // does not tie its cancellation to ours.
        co_await *predecessor;
        // Lets go of the finished task before the append, which may take long.
        predecessor.reset();
    }
    const std::stop_token stop = co_await currentStopToken();
    // Leaving early skips chunkFinished. The methods that cancel a task or change the generation
    // also set the queued duration to 0, so nothing is left over.
    if (stop.stop_requested()) co_return;
    {
        // The strong reference ends with this block, so the feeder can be destroyed while the
        // append runs; that is why it is locked anew afterwards.
        const std::shared_ptr<OrderedAudioFeeder> self = feeder.lock();
        if (!self || !self->isGeneration(generation)) co_return;
    }

    std::optional<std::string> failure;
    try {
        // Capturing by reference works because the offload is awaited here, which keeps the engine
        // and chunk in this coroutine's frame.
        auto append = [&engine, &chunk](std::stop_token token) { engine->appendLiveAudio(chunk, token); };
        co_await offload(std::move(append));
    } catch (const std::exception& error) {
        // The error is stored instead of leaving the task, so the chunks behind this one are still
        // fed.
        failure = error.what();
    } catch (...) {
        failure = "Live recognition failed.";
    }

    const std::shared_ptr<OrderedAudioFeeder> self = feeder.lock();
    if (!self) co_return;
    if (failure) self->recordFailure(std::move(*failure), generation);
    self->chunkFinished(generation, seconds);
}

Task<void> OrderedAudioFeeder::waitFor(std::optional<Task<void>> task) {
    if (task) co_await *task;
}

Task<void> OrderedAudioFeeder::finish() {
    // Passing a strong pointer keeps the feeder alive for the whole wait, even if the caller drops
    // its own.
    return finishing(shared_from_this());
}

Task<void> OrderedAudioFeeder::finishing(std::shared_ptr<OrderedAudioFeeder> self) {
    std::optional<Task<void>> tail;
    std::optional<std::string> failure;
    Uuid generation;
    {
        std::lock_guard lock(self->lock_);
        // Closing the intake under the same lock that copies the tail means enqueue adds no chunk
        // behind it, so waiting for that one task covers the whole chain. The lock is released
        // before the first co_await.
        self->active_ = false;
        tail = self->tail_;
        failure = self->failureMessage_;
        generation = self->generation_;
    }

    // A time-out or a cancellation leaves everything as it is: the engine stays attached and the
    // tail recorded.
    auto waitForTail = [tail] { return waitFor(tail); };
    co_await BoundedAsyncOperation::run(finishLimitSeconds, waitForTail, self->timers_);
    co_await checkCancellation();

    std::optional<std::string> message;
    {
        std::lock_guard lock(self->lock_);
        // The failure is read again because a chunk may have failed during the wait. It is not
        // cleared here, so start keeps returning early until beginBuffering or cancel.
        if (self->generation_ == generation) {
            message = self->failureMessage_ ? self->failureMessage_ : failure;
            self->engine_.reset();
            self->tail_.reset();
            self->bufferedAudio_.clear();
            self->bufferedDuration_ = 0;
            self->queuedDuration_ = 0;
        } else {
            // A newer generation owns the state now, so nothing is reset and this caller is told
            // its dictation was cancelled.
            message = std::string(cancelledMessage);
        }
    }
    // Thrown after the clean-up and outside the lock, so a failed dictation still releases its
    // engine.
    if (message) throw SpeechEngineError::unavailable(std::move(*message));
}

} // namespace vell
