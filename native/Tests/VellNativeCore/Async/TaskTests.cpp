/*
 * Pins down how Task coroutines start, share their outcome, get cancelled and cross threads.
 * Spawned flows run on a ManualExecutor, whose queued steps advance only when the test drives it,
 * and sleeps use a ManualTimerService, so the state at each suspension can be checked from the
 * test's thread. The offload tests use driveUntil instead, because a real pool thread finishes in
 * its own time. Flows written as lambdas capture nothing and take their state as parameters, since
 * the closure may be gone before the coroutine body runs.
 */
#include "AsyncTestSupport.hpp"
#include "Base/Async/Continuation.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/Async/Offload.hpp"
#include "Base/Async/Sleep.hpp"
#include "Base/Async/Task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vell {
namespace {

struct ProbeError : std::runtime_error {
    ProbeError() : std::runtime_error("probe") {}
};

Task<int> answer(int value, std::vector<std::string>& log) {
    log.push_back("answer " + std::to_string(value));
    co_return value;
}

// The co_return is never reached, but it makes this a coroutine. Without it the throw would escape
// from the call itself instead of being kept in the task.
Task<int> failing() {
    throw ProbeError();
    co_return 0;
}

// The line is taken by value so that the frame owns it: the caller's temporary string is gone by
// the time the body runs.
Task<void> record(std::vector<std::string>& log, std::string line) {
    log.push_back(std::move(line));
    co_return;
}

TEST(Task, SpawnStartsOnTheNextTurnNeverInline) {
    ManualExecutor executor;
    std::vector<std::string> log;
    auto task = record(log, "ran");
    spawn(executor, task);
    EXPECT_TRUE(log.empty());
    // A task counts as started from the moment it is spawned, before its body has run. One turn
    // then finishes it, as record never suspends.
    EXPECT_TRUE(task.isStarted());
    EXPECT_FALSE(task.isDone());
    EXPECT_EQ(executor.pending(), 1u);
    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(log, std::vector<std::string>{"ran"});
    EXPECT_TRUE(task.isDone());
}

TEST(Task, IsLazyAndAnUnstartedTaskIsDestroyedWithItsLastCopy) {
    std::vector<std::string> log;
    auto owned = std::make_shared<int>(7);
    // After the move below, the coroutine's parameter is the only owner of the int, so this weak
    // pointer expires exactly when the frame is destroyed.
    std::weak_ptr<int> watch = owned;
    {
        auto task = [](std::shared_ptr<int> keep, std::vector<std::string>& log) -> Task<int> {
            log.push_back("body");
            co_return *keep;
        }(std::move(owned), log);
        auto copy = task;
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(watch.expired()); // the frame and the arguments it owned are gone
}

TEST(Task, SpawnedTaskRunsToCompletionWithoutAnyoneHoldingIt) {
    ManualExecutor executor;
    std::vector<std::string> log;
    Continuation<void> gate;
    {
        auto task = [](Continuation<void> gate, std::vector<std::string>& log) -> Task<void> {
            log.push_back("before");
            co_await gate;
            log.push_back("after");
        }(gate, log);
        // No Task variable is left after this block, so only the spawned run itself keeps the
        // suspended frame alive.
        spawn(executor, task);
    }
    executor.runUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"before"});
    // The flow awaits its own copy of the gate, so this works because copies of a Continuation
    // share one state.
    gate.resume();
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
}

TEST(Task, AwaitingPropagatesValuesAndErrors) {
    ManualExecutor executor;
    std::vector<std::string> log;
    auto flow = [](std::vector<std::string>& log) -> Task<std::string> {
        int value = co_await answer(41, log);
        try {
            // The stored exception is rethrown at the co_await, so an ordinary try block handles
            // it and the flow goes on to return 41 + 1 as "42".
            co_await failing();
        } catch (const ProbeError&) {
            log.push_back("caught");
        }
        co_return std::to_string(value + 1);
    }(log);
    spawn(executor, flow);
    executor.runUntilIdle();
    ASSERT_TRUE(flow.isDone());
    EXPECT_EQ(flow.result(), "42");
    EXPECT_EQ(log, (std::vector<std::string>{"answer 41", "caught"}));

    auto broken = failing();
    spawn(executor, broken);
    executor.runUntilIdle();
    // Nobody awaited this task, so its error did not disturb the executor and comes out only when
    // the result is asked for.
    EXPECT_THROW(broken.result(), ProbeError);
}

TEST(Task, SeveralWaitersShareOneRunAndItsOutcome) {
    ManualExecutor executor;
    std::atomic<int> runs{0};
    Continuation<int> source;
    auto shared = [](Continuation<int> source, std::atomic<int>& runs) -> Task<int> {
        ++runs;
        int value = co_await source;
        co_return value;
    }(source, runs);
    auto waiter = [](Task<int> shared) -> Task<int> {
        int value = co_await shared;
        co_return value * 2;
    };
    std::vector<Task<int>> waiters;
    for (int i = 0; i < 3; ++i) {
        // The shared task is not spawned: the first waiter to await it starts it and the others
        // join that run, which is why runs stays at 1.
        waiters.push_back(waiter(shared));
        spawn(executor, waiters.back());
    }
    executor.runUntilIdle();
    for (auto& w : waiters)
        EXPECT_FALSE(w.isDone());
    // One resume wakes the shared task, whose value reaches all three waiters, each returning 21 *
    // 2 = 42.
    source.resume(21);
    executor.runUntilIdle();
    for (auto& w : waiters) {
        ASSERT_TRUE(w.isDone());
        EXPECT_EQ(w.result(), 42);
    }
    EXPECT_EQ(runs.load(), 1);

    // A late waiter of a finished task gets the value without suspending.
    auto late = waiter(shared);
    spawn(executor, late);
    executor.runUntilIdle();
    EXPECT_EQ(late.result(), 42);

    auto failed = failing();
    auto a = waiter(failed);
    auto b = waiter(failed);
    spawn(executor, failed);
    spawn(executor, a);
    spawn(executor, b);
    executor.runUntilIdle();
    // Both waiters get the same stored error: rethrowing it to one does not use it up for the
    // other.
    EXPECT_THROW(a.result(), ProbeError);
    EXPECT_THROW(b.result(), ProbeError);
}

using Lines = std::vector<std::string>;

Lines someLines() {
    return {std::string(100, 'x'), "y"};
}

Task<Lines> makeLines(const std::string** produced) {
    Lines lines = someLines();
    *produced = lines.data();
    // Moving a vector keeps its heap buffer while copying allocates a new one, so comparing data()
    // with the recorded pointer later tells a move from a copy.
    co_return lines;
}

// Whether the value a reader got is the produced buffer itself, and whether it is whole.
struct LinesRead {
    bool sameBuffer;
    bool whole;
};

Task<LinesRead> readTemporary(const std::string** produced) {
    const Lines lines = co_await makeLines(produced);
    co_return LinesRead{lines.data() == *produced, lines == someLines()};
}

// The reader takes a pointer to the test's pointer because makeLines has not run yet when the
// reader is created. The address is valid to read only after the await.
Task<LinesRead> readCopy(Task<Lines> task, const std::string* const* produced) {
    const Lines lines = co_await task;
    co_return LinesRead{lines.data() == *produced, lines == someLines()};
}

Task<LinesRead> readMoved(Task<Lines> task, const std::string* const* produced) {
    // An rvalue await looks like the temporary case, but the value may be moved out only when no
    // other copy of the task exists.
    const Lines lines = co_await std::move(task);
    co_return LinesRead{lines.data() == *produced, lines == someLines()};
}

// A task awaited as a temporary with no other copy hands its value over (the same buffer); a task
// with other copies gives each reader its own copy and keeps the value for the next.
TEST(Task, AwaitedTemporaryHandsItsValueOverAndSharedTasksCopyIt) {
    ManualExecutor executor;
    const std::string* produced = nullptr;
    auto temporary = readTemporary(&produced);
    spawn(executor, temporary);
    executor.runUntilIdle();
    ASSERT_TRUE(temporary.isDone());
    EXPECT_TRUE(temporary.result().sameBuffer);
    EXPECT_TRUE(temporary.result().whole);

    Task<Lines> shared = makeLines(&produced);
    Task<Lines> other = shared;
    std::vector<Task<LinesRead>> readers;
    readers.push_back(readCopy(shared, &produced));
    // This gives shared away while other and the first reader still refer to the same task, so
    // even the moved await has to copy.
    readers.push_back(readMoved(std::move(shared), &produced));
    readers.push_back(readCopy(other, &produced));
    for (const auto& reader : readers)
        spawn(executor, reader);
    executor.runUntilIdle();
    for (const auto& reader : readers) {
        ASSERT_TRUE(reader.isDone());
        EXPECT_FALSE(reader.result().sameBuffer);
        EXPECT_TRUE(reader.result().whole);
    }
    // The value is still whole after three readers, so none of them emptied it.
    EXPECT_EQ(other.result(), someLines());
}

TEST(Task, StopTokenIsVisibleInsideAndCancelReachesAwaitedSteps) {
    ManualExecutor executor;
    ManualTimerService timers;
    std::vector<std::string> log;
    auto flow = [](TimerService& timers, std::vector<std::string>& log) -> Task<void> {
        std::stop_token token = co_await currentStopToken();
        log.push_back(token.stop_requested() ? "stopped" : "running");
        try {
            co_await sleep(timers, 30);
            log.push_back("slept");
        } catch (const CancellationError&) {
            log.push_back("cancelled");
        }
        // Catching the error does not clear the stop request. The token still reports it, and
        // checkCancellation throws a second CancellationError, which ends the flow and becomes its
        // result.
        token = co_await currentStopToken();
        log.push_back(token.stop_requested() ? "stopped" : "running");
        co_await checkCancellation();
        log.push_back("unreachable");
    }(timers, log);
    spawn(executor, flow);
    executor.runUntilIdle();
    // One pending timer shows that the flow has reached its sleep, so the cancel below interrupts
    // a wait in progress.
    EXPECT_EQ(timers.pending(), 1u);
    flow.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(flow.isDone());
    EXPECT_THROW(flow.result(), CancellationError);
    EXPECT_EQ(log, (std::vector<std::string>{"running", "cancelled", "stopped"}));
    EXPECT_EQ(timers.pending(), 0u); // the cancelled sleep took its timer back
}

TEST(Task, SleepResumesWhenTheTimerServiceReachesTheDeadline) {
    ManualExecutor executor;
    ManualTimerService timers;
    auto flow = [](TimerService& timers) -> Task<double> {
        co_await sleep(timers, 2.5);
        co_return 1.0;
    }(timers);
    spawn(executor, flow);
    executor.runUntilIdle();
    // This stops 0.1 short of the 2.5 deadline, so running the executor must leave the flow
    // suspended.
    timers.advance(2.4);
    executor.runUntilIdle();
    EXPECT_FALSE(flow.isDone());
    timers.advance(0.1);
    EXPECT_FALSE(flow.isDone()); // the timer only posts; the executor resumes the task
    executor.runUntilIdle();
    EXPECT_TRUE(flow.isDone());
}

TEST(Task, SleepInAnAlreadyCancelledTaskThrowsWithoutWaiting) {
    ManualExecutor executor;
    ManualTimerService timers;
    auto flow = [](TimerService& timers) -> Task<void> { co_await sleep(timers, 100); }(timers);
    flow.cancel();
    spawn(executor, flow);
    // The clock is never advanced, so the task can only finish here if the sleep gave up without
    // waiting.
    executor.runUntilIdle();
    ASSERT_TRUE(flow.isDone());
    EXPECT_THROW(flow.result(), CancellationError);
    EXPECT_EQ(timers.pending(), 0u);
}

TEST(Task, AwaitingATaskSomeoneElseStartedDoesNotCancelIt) {
    ManualExecutor executor;
    Continuation<int> source;
    auto shared = [](Continuation<int> source) -> Task<int> {
        int value = co_await source;
        co_return value;
    }(source);
    auto waiter = [](Task<int> shared) -> Task<int> {
        int value = co_await shared;
        co_return value;
    }(shared);
    // Spawning shared here makes the test its starter, so the waiter merely joins a run it does
    // not own.
    spawn(executor, shared);
    spawn(executor, waiter);
    executor.runUntilIdle();
    waiter.cancel();
    executor.runUntilIdle();
    EXPECT_FALSE(shared.isCancelled());
    source.resume(5);
    executor.runUntilIdle();
    // The cancelled waiter is not thrown out of its co_await: it stays until shared finishes and
    // still returns the 5.
    EXPECT_EQ(waiter.result(), 5);
}

TEST(Task, OffloadRunsOnAPoolThreadAndResumesOnTheCallersExecutor) {
    ManualExecutor executor;
    struct Threads {
        std::thread::id before, inside, after;
    };
    auto flow = [](Threads& seen) -> Task<int> {
        seen.before = std::this_thread::get_id();
        // The pool thread writes seen.inside without a lock. That holds because the test reads it
        // only after the task is done, and the task resumes only after the work has returned.
        auto work = [&seen] {
            seen.inside = std::this_thread::get_id();
            return 6 * 7;
        };
        int value = co_await offload(std::move(work));
        seen.after = std::this_thread::get_id();
        co_return value;
    };
    Threads seen;
    auto task = flow(seen);
    spawn(executor, task);
    // The work ends at a moment the test cannot know, so a single runUntilIdle could return before
    // the resumption has been posted.
    ASSERT_TRUE(test::driveUntil(executor, [&] { return task.isDone(); }));
    EXPECT_EQ(task.result(), 42);
    EXPECT_EQ(seen.before, std::this_thread::get_id());
    EXPECT_NE(seen.inside, std::this_thread::get_id());
    EXPECT_EQ(seen.after, std::this_thread::get_id());
}

TEST(Task, OffloadedWorkOwnsWhatItCaptured) {
    ManualExecutor executor;
    auto owned = std::make_shared<std::string>("payload");
    auto flow = [](std::shared_ptr<std::string> owned) -> Task<std::size_t> {
        auto work = [owned] { return owned->size(); };
        std::size_t size = co_await offload(std::move(work));
        co_return size;
    }(owned);
    spawn(executor, flow);
    ASSERT_TRUE(test::driveUntil(executor, [&] { return flow.isDone(); }));
    EXPECT_EQ(flow.result(), 7u);
    // Only the test's own pointer is left although flow is still in scope, so a finished task has
    // let go of both its frame's parameter and the work's capture.
    EXPECT_EQ(owned.use_count(), 1);
}

TEST(Task, OffloadPassesTheTasksStopTokenAndCarriesErrorsBack) {
    ManualExecutor executor;
    std::atomic<bool> started{false};
    auto flow = [](std::atomic<bool>& started) -> Task<void> {
        auto work = [&started](std::stop_token token) {
            started = true;
            // The work ends only when its token reports a stop, so the test can finish only if
            // offload hands over the token that flow.cancel() triggers.
            while (!token.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw CancellationError();
        };
        co_await offload(std::move(work));
    }(started);
    spawn(executor, flow);
    // Waiting for the flag makes sure the cancel hits work that is already running, not work still
    // in the queue.
    ASSERT_TRUE(test::driveUntil(executor, [&] { return started.load(); }));
    flow.cancel();
    ASSERT_TRUE(test::driveUntil(executor, [&] { return flow.isDone(); }));
    EXPECT_THROW(flow.result(), CancellationError);
}

} // namespace
} // namespace vell
