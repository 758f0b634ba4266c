/*
 * Prepares a speech model in the background as a cancellable coroutine that asks for permission,
 * waits and asks again until it may load. A request first cancels its predecessor, then spawns a
 * task that waits for that predecessor to end. The task and the public operations share the
 * current task, profile, state and revision without a lock, which relies on all of them running on
 * one executor. A task compares its own revision with the current one after each wait, so a
 * replaced task leaves the newer request's state alone.
 */
#include "Models/SpeechPreparationCoordinator.hpp"

#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/Sleep.hpp"
#include "Base/CancellationError.hpp"

#include <exception>
#include <utility>

namespace vell {

std::shared_ptr<SpeechPreparationCoordinator>
SpeechPreparationCoordinator::create(double retryInterval, double waitingTimeout, Executor& executor,
                                     const Clock& clock, TimerService& continuousTimers,
                                     TimerService& uptimeTimers) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<SpeechPreparationCoordinator>(new SpeechPreparationCoordinator(
        retryInterval, waitingTimeout, executor, clock, continuousTimers, uptimeTimers));
}

SpeechPreparationCoordinator::SpeechPreparationCoordinator(double retryInterval, double waitingTimeout,
                                                           Executor& executor, const Clock& clock,
                                                           TimerService& continuousTimers,
                                                           TimerService& uptimeTimers)
    : executor_(executor), clock_(clock), continuousTimers_(continuousTimers), uptimeTimers_(uptimeTimers),
      retryInterval_(retryInterval), waitingTimeout_(waitingTimeout) {}

std::optional<Task<void>> SpeechPreparationCoordinator::cancel() {
    // Replaced before the task is cancelled, so that the task already counts as stale when the
    // cancellation reaches it.
    revision_ = Uuid::random();
    std::optional<Task<void>> previous = std::exchange(task_, std::nullopt);
    if (previous) previous->cancel();
    state_.reset();
    profile_.reset();
    return previous;
}

std::optional<Task<void>> SpeechPreparationCoordinator::takeForForeground(const std::string& profile) {
    // All three conditions must hold. A request for the same profile that is still queued or
    // waiting has nothing loaded to hand over, so it is cancelled like one for another profile.
    if (profile_ == profile && state_ == preparingState && task_) {
        // The load goes on for the dictation; its outcome no longer concerns us (stale revision).
        revision_ = Uuid::random();
        std::optional<Task<void>> running = std::exchange(task_, std::nullopt);
        state_.reset();
        profile_.reset();
        return running;
    }
    (void)cancel();
    return std::nullopt;
}

void SpeechPreparationCoordinator::request(std::string profile, double loadingTimeout,
                                           AvailabilityCheck availability, Preparation prepare) {
    std::optional<Task<void>> previous = cancel();
    revision_ = Uuid::random();
    profile_ = std::move(profile);
    state_ = std::string(queuedState);
    // The cancelled predecessor travels into the new task, which waits for it there; request()
    // itself returns without waiting.
    Task<void> task = preparation(weak_from_this(), revision_, std::move(previous), std::move(availability),
                                  std::move(prepare), loadingTimeout);
    // Stored before spawn(), so the task is already visible through task() when it first runs.
    task_ = task;
    spawn(executor_, task);
}

Task<void> SpeechPreparationCoordinator::waitFor(std::optional<Task<void>> task) {
    if (task) co_await *task;
}

// Holds back an error from `step` until the revision is checked. A replaced request thus ends as
// Superseded even if its step failed, and that failure never reaches failed().
Task<void> SpeechPreparationCoordinator::fenced(Uuid revision, Task<void> step) {
    std::exception_ptr error;
    try {
        co_await step;
    } catch (...) {
        error = std::current_exception();
    }
    if (revision_ != revision) throw Superseded{};
    if (error) std::rethrow_exception(error);
}

void SpeechPreparationCoordinator::succeeded(const Uuid& revision, bool cancelled) {
    if (revision_ != revision) return;
    if (!cancelled) state_.reset();
    task_.reset();
}

// A cancelled task clears the state, while a real failure leaves "failed". The profile is kept in
// both cases.
void SpeechPreparationCoordinator::failed(const Uuid& revision, bool cancelled) {
    if (revision_ != revision) return;
    if (cancelled) {
        state_.reset();
    } else {
        state_ = std::string(failedState);
    }
    task_.reset();
}

Task<void> SpeechPreparationCoordinator::preparation(std::weak_ptr<SpeechPreparationCoordinator> coordinator,
                                                     Uuid revision, std::optional<Task<void>> previous,
                                                     AvailabilityCheck availability, Preparation prepare,
                                                     double loadingTimeout) {
    // From here the task keeps the coordinator alive until it ends. If the coordinator is gone
    // before the first step, nothing is done.
    const std::shared_ptr<SpeechPreparationCoordinator> self = coordinator.lock();
    if (!self) co_return;
    const std::stop_token stop = co_await currentStopToken();

    bool cancelled = false;
    try {
        // Two preparations never overlap: a predecessor that does not end in time fails this one.
        auto waitForPrevious = [previous] { return waitFor(previous); };
        Task<void> previousEnded =
            BoundedAsyncOperation::run(previousTaskLimitSeconds, waitForPrevious, self->uptimeTimers_);
        co_await self->fenced(revision, std::move(previousEnded));

        // Taken after the predecessor has ended, so that wait does not use up the waiting time.
        const double deadline = self->clock_.continuous() + self->waitingTimeout_;
        for (;;) {
            if (stop.stop_requested()) throw CancellationError();
            if (self->revision_ != revision) co_return;

            const Availability answer = availability();
            // The check is the controller's code; it may have replaced or cancelled this request.
            if (self->revision_ != revision) co_return;
            switch (answer) {
            case Availability::available: {
                self->state_ = std::string(preparingState);
                // This branch leaves the function or throws, so `prepare` is started at most once.
                Task<void> preparing =
                    BoundedAsyncOperation::run(loadingTimeout, prepare, self->uptimeTimers_);
                co_await self->fenced(revision, std::move(preparing));
                self->succeeded(revision, stop.stop_requested());
                co_return;
            }
            case Availability::recording:
                self->state_ = std::string(waitingRecordingState);
                break;
            case Availability::memory:
                self->state_ = std::string(pausedMemoryState);
                break;
            case Availability::unavailable:
                self->state_.reset();
                self->task_.reset();
                co_return;
            }

            // Tested after the check, so the model gets one last chance at the deadline. With
            // pauses of exactly 2 seconds and a limit of 10, checks fall at 0, 2, 4, 6, 8 and 10,
            // and the last one is followed by the time-out.
            if (!(self->clock_.continuous() < deadline)) throw BoundedAsyncOperation::Timeout();
            Task<void> pause = sleep(self->continuousTimers_, self->retryInterval_);
            co_await self->fenced(revision, std::move(pause));
        }
    } catch (const Superseded&) {
        co_return;
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
        // An error that arrives after a stop request counts as a consequence of the cancellation,
        // not as a failure to show.
        cancelled = stop.stop_requested();
    }
    self->failed(revision, cancelled || stop.stop_requested());
}

} // namespace vell
