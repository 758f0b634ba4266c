/*
 * Drives SpeechPreparationCoordinator through queueing, waiting, preparing, hand-over and
 * cancellation without real time or a real model. Each test builds a Harness, whose request()
 * merely queues work; nothing moves until run() or tick() empties the manual executor. The
 * coordinator then asks the scripted availability check and, once told it may go on, starts the
 * scripted preparation, which stays suspended until the test ends it. Tests read state, profile
 * and task between these steps, so the order of setting an answer, requesting and running is part
 * of what is tested.
 */
#include "Base/Async/Continuation.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/Clock.hpp"
#include "Models/SpeechPreparationCoordinator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell {
namespace {

using Availability = SpeechPreparationCoordinator::Availability;

// Passed with each request, and also used to step to just before and exactly onto the limit.
constexpr double kLoadingTimeout = 60.0;

// Stands in for loading a speech model into a recognition worker: every call waits until the test
// ends it. With `ignoresCancellation` it waits on a gate of its own that cancelling the
// preparation does not reach, like a load that cannot be interrupted.
class ScriptedPreparation {
  public:
    explicit ScriptedPreparation(Executor& executor) : executor_(executor) {}
    // Read when the preparation starts, not when operation() is called, so it must be set before
    // the executor runs the request.
    bool ignoresCancellation = false;

    // The returned function captures `this`, so this object must outlive its use. Each call stores
    // a copy of the continuation it waits on, and the position in `pending_` becomes the call
    // number that succeed() and fail() take.
    SpeechPreparationCoordinator::Preparation operation() {
        return [this] {
            Continuation<void> done;
            pending_.push_back(done);
            if (!ignoresCancellation) return waitFor(done);
            // Started here, so that awaiting it does not pass cancellation on.
            Task<void> gate = waitFor(done);
            spawn(executor_, gate);
            return waitForGate(gate);
        };
    }

    // Entries are never removed, so this counts ended preparations as well as running ones.
    int calls() const { return static_cast<int>(pending_.size()); }
    // at() throws when that call has not been made yet, so the executor has to run the request
    // first.
    void succeed(int call = 0) { pending_.at(static_cast<std::size_t>(call)).resume(); }
    template <typename E> void fail(E error, int call = 0) {
        pending_.at(static_cast<std::size_t>(call)).fail(std::move(error));
    }
    // Also reaches calls that the test has already ended, so it relies on a second ending of the
    // same continuation having no effect.
    void endAll() {
        for (auto& done : pending_)
            done.fail(CancellationError());
    }

  private:
    // The continuation is taken by value so that the suspended coroutine owns its copy; a
    // reference would dangle once the function that created it returned.
    static Task<void> waitFor(Continuation<void> done) { co_await done; }
    static Task<void> waitForGate(Task<void> gate) { co_await gate; }

    Executor& executor_;
    std::vector<Continuation<void>> pending_;
};

// Answers whatever the test last set, and counts the questions.
struct ScriptedAvailability {
    Availability answer = Availability::available;
    int calls = 0;
    // Runs before the answer is returned, which lets a test change the coordinator in the middle
    // of its own check.
    std::function<void()> whenAsked;

    SpeechPreparationCoordinator::AvailabilityCheck check() {
        return [this] {
            ++calls;
            if (whenAsked) whenAsked();
            return answer;
        };
    }
};

// One coordinator as the controller makes it (1 s retries, 300 s of waiting) on a fake clock.
struct Harness {
    // Members are built in this order, and create() takes the executor, clock and timers, so these
    // must stay above the coordinator.
    ManualExecutor executor;
    ManualClock clock;
    ManualTimerService timers;
    // The same timer service fills both timer parameters, so one advance() reaches them both.
    std::shared_ptr<SpeechPreparationCoordinator> coordinator =
        SpeechPreparationCoordinator::create(1.0, 300.0, executor, clock, timers, timers);
    ScriptedAvailability availability;
    ScriptedPreparation preparation{executor};

    // The order matters: cancelling first ends what the coordinator still holds, then endAll()
    // ends loads that cancellation does not reach, such as an uninterruptible or handed-over one,
    // and the large time step fires the timers left over. The executor runs after each step so
    // that the tasks woken by it can finish. The pointer is null in the test that releases the
    // coordinator.
    ~Harness() {
        // Ends every task and abandoned operation so that no frame is left behind.
        if (coordinator) (void)coordinator->cancel();
        executor.runUntilIdle();
        preparation.endAll();
        executor.runUntilIdle();
        timers.advance(1e6);
        executor.runUntilIdle();
    }

    void request(const std::string& profile = "parakeet-tdt-0.6b-v2") {
        coordinator->request(profile, kLoadingTimeout, availability.check(), preparation.operation());
    }
    void run() { executor.runUntilIdle(); }
    // Time passes for the machine awake: both clock readings and the timers move.
    void tick(double seconds) {
        clock.advance(seconds);
        timers.advance(seconds);
        executor.runUntilIdle();
    }
    std::optional<std::string> state() const { return coordinator->state(); }
};

// No state covers several outcomes: success, cancellation, hand-over and an unavailable model.
const std::optional<std::string> kNone;
const std::optional<std::string> kQueued{"queued"};
const std::optional<std::string> kPreparing{"preparing"};
const std::optional<std::string> kWaitingRecording{"waiting_recording"};
const std::optional<std::string> kPausedMemory{"paused_memory"};
const std::optional<std::string> kFailed{"failed"};

// The profile outlives a successful preparation, while the task is dropped. cancel() and
// takeForForeground() clear the profile too.
TEST(SpeechPreparationCoordinator, PreparesOnTheNextTurnAndClearsTheStateOnSuccess) {
    Harness h;
    h.request();
    EXPECT_EQ(h.state(), kQueued);
    EXPECT_EQ(h.coordinator->profile(), std::optional<std::string>("parakeet-tdt-0.6b-v2"));
    EXPECT_TRUE(h.coordinator->task().has_value());
    EXPECT_EQ(h.availability.calls, 0); // never run inline

    h.run();
    EXPECT_EQ(h.state(), kPreparing);
    EXPECT_EQ(h.preparation.calls(), 1);

    h.preparation.succeed();
    h.run();
    EXPECT_EQ(h.state(), kNone);
    EXPECT_FALSE(h.coordinator->task().has_value());
    EXPECT_EQ(h.coordinator->profile(), std::optional<std::string>("parakeet-tdt-0.6b-v2"));
}

TEST(SpeechPreparationCoordinator, StatesFollowTheAvailabilityAskedOncePerRetryInterval) {
    Harness h;
    h.availability.answer = Availability::memory;
    h.request();
    h.run();
    EXPECT_EQ(h.state(), kPausedMemory);

    // The new answer goes unseen until the 1 s retry wait is over: after 0.5 s there is still one
    // question, and the second 0.5 s brings the next.
    h.availability.answer = Availability::recording;
    h.tick(0.5);
    EXPECT_EQ(h.availability.calls, 1);
    EXPECT_EQ(h.state(), kPausedMemory);
    h.tick(0.5);
    EXPECT_EQ(h.availability.calls, 2);
    EXPECT_EQ(h.state(), kWaitingRecording);

    h.availability.answer = Availability::memory;
    h.tick(1);
    EXPECT_EQ(h.state(), kPausedMemory);

    h.availability.answer = Availability::available;
    h.tick(1);
    EXPECT_EQ(h.state(), kPreparing);
    EXPECT_EQ(h.preparation.calls(), 1);
}

TEST(SpeechPreparationCoordinator, WaitingPastTheDeadlineFailsAtTheFirstCheckAfterIt) {
    Harness h;
    h.availability.answer = Availability::recording;
    h.request();
    h.run();
    // One check comes from the first run and one from each of the 299 ticks, which makes the 300
    // calls expected below.
    for (int second = 1; second < 300; ++second)
        h.tick(1);
    EXPECT_EQ(h.state(), kWaitingRecording);
    EXPECT_EQ(h.availability.calls, 300);

    // Reaching exactly 300 s is enough to fail; the wait need not exceed it.
    h.tick(1);
    EXPECT_EQ(h.state(), kFailed);
    EXPECT_FALSE(h.coordinator->task().has_value());
    EXPECT_EQ(h.coordinator->profile(), std::optional<std::string>("parakeet-tdt-0.6b-v2"));
    EXPECT_EQ(h.preparation.calls(), 0);
}

TEST(SpeechPreparationCoordinator, TimeTheMachineSpendsAsleepCountsTowardTheDeadline) {
    Harness h;
    h.availability.answer = Availability::memory;
    h.request();
    h.run();
    h.clock.sleepFor(400); // continuous time moves, uptime does not
    // The coordinator notices the lost time when its retry timer fires, so the timers move by one
    // interval while the clock has already passed the 300 s limit.
    h.timers.advance(1);
    h.run();
    EXPECT_EQ(h.state(), kFailed);
}

// Unlike memory or recording, this answer is not retried, and it leaves no state rather than a
// failed one.
TEST(SpeechPreparationCoordinator, UnavailableDropsTheRequestWithoutPreparing) {
    Harness h;
    h.availability.answer = Availability::unavailable;
    h.request();
    h.run();
    EXPECT_EQ(h.state(), kNone);
    EXPECT_FALSE(h.coordinator->task().has_value());
    EXPECT_EQ(h.coordinator->profile(), std::optional<std::string>("parakeet-tdt-0.6b-v2"));
    EXPECT_EQ(h.preparation.calls(), 0);
}

TEST(SpeechPreparationCoordinator, HowThePreparationEndsDecidesTheState) {
    struct Case {
        const char* name;
        // Receives the harness as an argument because the loop builds a fresh one for each case.
        std::function<void(Harness&)> end;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"returns", [](Harness& h) { h.preparation.succeed(); }, kNone},
        {"throws its own error", [](Harness& h) { h.preparation.fail(std::runtime_error("worker crashed")); },
         kFailed},
        {"throws a cancellation", [](Harness& h) { h.preparation.fail(CancellationError()); }, kNone},
        {"runs past its loading time-out",
         [](Harness& h) {
             // At 59.9 s the load is still allowed to run; the next 0.1 s completes the 60 s and
             // fails it.
             h.tick(kLoadingTimeout - 0.1);
             EXPECT_EQ(h.state(), kPreparing);
             h.tick(0.1);
         },
         kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.request();
        h.run();
        ASSERT_EQ(h.state(), kPreparing);
        c.end(h);
        h.run();
        EXPECT_EQ(h.state(), c.expected);
        EXPECT_FALSE(h.coordinator->task().has_value());
    }
}

TEST(SpeechPreparationCoordinator, ANewRequestCancelsTheOldOneAndRunsAfterIt) {
    Harness h;
    h.availability.answer = Availability::recording;
    h.request();
    h.run();
    ASSERT_EQ(h.state(), kWaitingRecording);
    // Keeps a handle to the first task, since the coordinator's own is replaced by the next
    // request. Cancellation shows on it at once, but it is done only after the executor has run.
    const Task<void> first = *h.coordinator->task();

    h.availability.answer = Availability::available;
    h.request("openai_whisper-small");
    EXPECT_EQ(h.state(), kQueued);
    EXPECT_TRUE(first.isCancelled());
    h.run();
    EXPECT_TRUE(first.isDone());
    EXPECT_EQ(h.state(), kPreparing);
    EXPECT_EQ(h.coordinator->profile(), std::optional<std::string>("openai_whisper-small"));
    EXPECT_EQ(h.preparation.calls(), 1);

    // Two requests in one turn: only the second ever prepares.
    Harness twice;
    // The first request is cancelled while still queued, so it must end without starting a load.
    twice.request();
    twice.request();
    EXPECT_EQ(twice.state(), kQueued);
    twice.run();
    EXPECT_EQ(twice.state(), kPreparing);
    EXPECT_EQ(twice.preparation.calls(), 1);
}

TEST(SpeechPreparationCoordinator, HandsARunningPreparationToTheDictationWithoutCancellingIt) {
    Harness h;
    h.request();
    h.run();
    ASSERT_EQ(h.state(), kPreparing);

    // Hand-over needs both a running preparation and the same profile. The caller gets the live
    // task, and the coordinator forgets it completely.
    const std::optional<Task<void>> warmUp = h.coordinator->takeForForeground("parakeet-tdt-0.6b-v2");
    ASSERT_TRUE(warmUp.has_value());
    EXPECT_FALSE(warmUp->isCancelled());
    EXPECT_EQ(h.state(), kNone);
    EXPECT_EQ(h.coordinator->profile(), std::nullopt);
    EXPECT_FALSE(h.coordinator->task().has_value());

    // The load finishes for the dictation; the coordinator is left as the hand-over set it.
    h.preparation.succeed();
    h.run();
    EXPECT_TRUE(warmUp->isDone());
    EXPECT_EQ(h.state(), kNone);
    EXPECT_EQ(h.coordinator->profile(), std::nullopt);
    EXPECT_FALSE(h.coordinator->task().has_value());
}

TEST(SpeechPreparationCoordinator, AHandedOverPreparationThatFailsLateLeavesTheNextRequestAlone) {
    Harness h;
    h.request();
    h.run();
    const std::optional<Task<void>> warmUp = h.coordinator->takeForForeground("parakeet-tdt-0.6b-v2");
    ASSERT_TRUE(warmUp.has_value());

    // The dictation ends and the controller asks again while the old load is still running.
    h.availability.answer = Availability::recording;
    // The profile is the same as before, so the name cannot tell the old load from the new
    // request.
    h.request();
    h.run();
    EXPECT_EQ(h.state(), kWaitingRecording);

    // Ends call 0, the handed-over load; the new request is still waiting and has started none.
    // Were the failure credited to the current request, the state would turn to failed.
    h.preparation.fail(std::runtime_error("worker crashed"));
    h.run();
    EXPECT_TRUE(warmUp->isDone());
    EXPECT_EQ(h.state(), kWaitingRecording);
    EXPECT_TRUE(h.coordinator->task().has_value());
}

TEST(SpeechPreparationCoordinator, TakeForForegroundCancelsWhatItCannotHandOver) {
    struct Case {
        const char* name;
        Availability answer;
        // False leaves the request queued, as its task has had no turn yet.
        bool runFirst;
        const char* takenProfile;
    };
    const Case cases[] = {
        {"still queued", Availability::available, false, "parakeet-tdt-0.6b-v2"},
        {"waiting for a recording", Availability::recording, true, "parakeet-tdt-0.6b-v2"},
        {"paused for memory", Availability::memory, true, "parakeet-tdt-0.6b-v2"},
        {"preparing another profile", Availability::available, true, "openai_whisper-small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.availability.answer = c.answer;
        h.request();
        if (c.runFirst) h.run();
        const Task<void> task = *h.coordinator->task();
        // This is 1 for the case that is already preparing and 0 for the others, so the later
        // comparison shows that no further load began.
        const int preparedBefore = h.preparation.calls();

        EXPECT_EQ(h.coordinator->takeForForeground(c.takenProfile), std::nullopt);
        EXPECT_TRUE(task.isCancelled());
        EXPECT_EQ(h.state(), kNone);
        EXPECT_EQ(h.coordinator->profile(), std::nullopt);
        // In the queued case the model is available, so a task that missed its cancellation would
        // start preparing here.
        h.run();
        EXPECT_TRUE(task.isDone());
        EXPECT_EQ(h.state(), kNone);
        EXPECT_EQ(h.preparation.calls(), preparedBefore);
    }
}

TEST(SpeechPreparationCoordinator, CancelReturnsTheTaskAndALateEndingChangesNothing) {
    Harness h;
    h.preparation.ignoresCancellation = true;
    h.request();
    h.run();
    ASSERT_EQ(h.state(), kPreparing);

    const std::optional<Task<void>> cancelled = h.coordinator->cancel();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(cancelled->isCancelled());
    EXPECT_EQ(h.state(), kNone);
    EXPECT_EQ(h.coordinator->profile(), std::nullopt);

    // Keeps the new request waiting, so that a late success wrongly applied to it would show as a
    // cleared state.
    h.availability.answer = Availability::recording;
    h.request();
    h.run();
    EXPECT_TRUE(cancelled->isDone()); // it ended at once, though the load itself goes on
    EXPECT_EQ(h.state(), kWaitingRecording);

    // The uninterruptible load finishes much later.
    h.preparation.succeed();
    h.run();
    EXPECT_EQ(h.state(), kWaitingRecording);
    EXPECT_TRUE(h.coordinator->task().has_value());
}

// The check cancels the request and then still answers that the model is available. The
// coordinator therefore has to confirm that the request is current after the check returns, or it
// would start a load nobody wants.
TEST(SpeechPreparationCoordinator, NothingChangesAfterTheRequestIsReplacedDuringAnAvailabilityCheck) {
    Harness h;
    h.availability.whenAsked = [&h] { (void)h.coordinator->cancel(); };
    h.request();
    h.run();
    EXPECT_EQ(h.state(), kNone);
    EXPECT_EQ(h.preparation.calls(), 0);
}

TEST(SpeechPreparationCoordinator, AReleasedCoordinatorsTaskEndsWithoutAsking) {
    Harness h;
    h.request();
    // The handle is copied first because the coordinator is gone afterwards. If the queued task
    // kept its coordinator alive, the run would ask for availability and the count would not be 0.
    const Task<void> task = *h.coordinator->task();
    h.coordinator.reset();
    h.run();
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(h.availability.calls, 0);
}

} // namespace
} // namespace vell
