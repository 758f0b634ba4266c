#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Clock.hpp"
#include "Base/Uuid.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Runs at most one background preparation of a speech model (loading it into a recognition
// worker ahead of the next dictation). Every retry interval it asks whether the preparation may
// run now, must wait for a recording, must pause under memory pressure, or is no longer wanted;
// it gives up when it has waited too long or the preparation itself takes too long, and hands a
// preparation that is already loading to a dictation that starts meanwhile.
//
// A main-thread object: every operation, every step of the preparation task and every call of
// the two operations passed to request() runs on `executor`. Each request, cancel and hand-over
// replaces the revision; a preparation task whose revision is no longer current changes nothing.
// Tasks hold the coordinator weakly until they start, so it lives in a shared_ptr (see create()).
class SpeechPreparationCoordinator : public std::enable_shared_from_this<SpeechPreparationCoordinator> {
  public:
    enum class Availability { available, recording, memory, unavailable };

    // Called any number of times, on the executor.
    using AvailabilityCheck = std::function<Availability()>;
    // Called at most once per request, on the executor.
    using Preparation = std::function<Task<void>()>;

    static constexpr std::string_view queuedState = "queued";
    static constexpr std::string_view preparingState = "preparing";
    static constexpr std::string_view waitingRecordingState = "waiting_recording";
    static constexpr std::string_view pausedMemoryState = "paused_memory";
    static constexpr std::string_view failedState = "failed";

    // How long a request waits for its cancelled predecessor to end before it fails.
    static constexpr double previousTaskLimitSeconds = 5.0;

    // The waiting deadline is read from `clock`'s continuous reading and the pauses between
    // checks run on `continuousTimers`, so time the machine spends asleep counts; the limits on
    // the predecessor and on the preparation itself run on `uptimeTimers`. All of them, and
    // `executor`, must outlive every preparation task.
    static std::shared_ptr<SpeechPreparationCoordinator>
    create(double retryInterval, double waitingTimeout, Executor& executor,
           const Clock& clock = SystemClock::shared(),
           TimerService& continuousTimers = SystemTimerService::continuous(),
           TimerService& uptimeTimers = SystemTimerService::uptime());

    SpeechPreparationCoordinator(const SpeechPreparationCoordinator&) = delete;
    SpeechPreparationCoordinator& operator=(const SpeechPreparationCoordinator&) = delete;

    // The running preparation of the current request, if any.
    const std::optional<Task<void>>& task() const noexcept { return task_; }
    // The profile of the current request; kept after it ends until the next request, cancel or
    // hand-over, so that a "failed" state can be shown for it.
    const std::optional<std::string>& profile() const noexcept { return profile_; }
    // One of the states above, or none (nothing requested, done, dropped, cancelled, handed over).
    const std::optional<std::string>& state() const noexcept { return state_; }

    // Replaces any earlier request (cancelling its task) and starts a preparation task on the
    // executor's next turn. `loadingTimeout` bounds `prepare`.
    void request(std::string profile, double loadingTimeout, AvailabilityCheck availability,
                 Preparation prepare);
    // Hands a preparation of `profile` that is already loading to the caller without cancelling
    // it; anything else is cancelled and none is returned.
    std::optional<Task<void>> takeForForeground(const std::string& profile);
    // Cancels the current request and returns its task so that the caller may wait for it.
    std::optional<Task<void>> cancel();

  private:
    SpeechPreparationCoordinator(double retryInterval, double waitingTimeout, Executor& executor,
                                 const Clock& clock, TimerService& continuousTimers,
                                 TimerService& uptimeTimers);

    struct Superseded {};

    static Task<void> preparation(std::weak_ptr<SpeechPreparationCoordinator> coordinator, Uuid revision,
                                  std::optional<Task<void>> previous, AvailabilityCheck availability,
                                  Preparation prepare, double loadingTimeout);
    static Task<void> waitFor(std::optional<Task<void>> task);
    // The only way a preparation task waits: once `step` resumes it, with a value or an error, a
    // request that is no longer current throws Superseded and so ends without acting.
    Task<void> fenced(Uuid revision, Task<void> step);

    void succeeded(const Uuid& revision, bool cancelled);
    void failed(const Uuid& revision, bool cancelled);

    Executor& executor_;
    const Clock& clock_;
    TimerService& continuousTimers_;
    TimerService& uptimeTimers_;

    std::optional<Task<void>> task_;
    std::optional<std::string> profile_;
    std::optional<std::string> state_;
    Uuid revision_ = Uuid::random();
    double retryInterval_;
    double waitingTimeout_;
};

} // namespace vell
