/*
 * Exercises the blocking side of the async layer on real threads and the real clock: cancellable
 * waits, continuations settled from other threads, and the serial queue. Helper threads act as the
 * producer or the canceller while the test thread waits. Lower time bounds are exact, whereas
 * upper ones are generous, so a slow machine does not fail a test but a wait that ignored its
 * signal does. Promises and futures force the orders a test depends on, and joins or futures make
 * results written elsewhere readable.
 */
#include "AsyncTestSupport.hpp"
#include "Base/Async/CancellableWait.hpp"
#include "Base/Async/Continuation.hpp"
#include "Base/Async/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vell {
namespace {

using namespace std::chrono_literals;

TEST(CancellableWait, SleepEndsAtTheDeadlineOrAtOnceOnStop) {
    auto start = std::chrono::steady_clock::now();
    // An empty stop token can never be stopped, so only the deadline can end this sleep.
    sleepFor(50ms, {});
    EXPECT_GE(test::secondsSince(start), 0.05);

    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_THROW(sleepFor(std::chrono::duration<double>(60.0), stop.get_token()), CancellationError);
    // Far below the 60 seconds asked for, so passing means that the stop ended the sleep.
    EXPECT_LT(test::secondsSince(start), 10.0);
    // The stop has already been requested, so this must throw at once. 1e300 seconds also lies far
    // beyond what a 64-bit count of nanoseconds can hold, about 9.2e9 seconds, so the duration
    // must not be converted blindly.
    EXPECT_THROW(sleepFor(std::chrono::duration<double>(1e300), stop.get_token()), CancellationError);
}

TEST(CancellableWait, WaitUntilReportsReadinessDeadlineOrCancellation) {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool ready = false;
    std::unique_lock lock(mutex);
    const auto soon = std::chrono::steady_clock::now() + 30ms;
    EXPECT_FALSE(waitUntil(changed, lock, {}, soon, [&] { return ready; }));

    // The test holds the mutex until the wait below releases it, so the setter cannot change ready
    // or notify before someone is waiting.
    std::jthread setter([&] {
        std::lock_guard guard(mutex);
        ready = true;
        changed.notify_all();
    });
    EXPECT_TRUE(waitUntil(changed, lock, {}, std::chrono::steady_clock::now() + 10s, [&] { return ready; }));

    ready = false;
    std::stop_source stop;
    stop.request_stop();
    // ready is false and the stop came before the call, so the result must be the exception and
    // not a wait of 10 seconds.
    EXPECT_THROW(waitUntil(changed, lock, stop.get_token(), std::chrono::steady_clock::now() + 10s,
                           [&] { return ready; }),
                 CancellationError);
}

TEST(Continuation, FirstOutcomeWinsAndLaterOnesAreIgnored) {
    Continuation<int> completion;
    std::vector<std::jthread> racers;
    std::atomic<int> winners{0};
    for (int i = 0; i < 8; ++i) {
        racers.emplace_back([&, i] {
            // Odd racers resume and even ones fail, so either kind may win; the test only requires
            // that exactly one call reports success.
            const bool won = i % 2 ? completion.resume(i) : completion.fail(std::runtime_error("lost"));
            if (won) ++winners;
        });
    }
    // Destroying the jthreads joins them, so the count is final when it is read.
    racers.clear();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(completion.finished());
    EXPECT_FALSE(completion.resume(99));
}

TEST(Continuation, BlockingWaitGetsTheValueOrTheCancellation) {
    Continuation<std::unique_ptr<int>> completion;
    // The producer works on its own copy, which shares its outcome with the original. The
    // unique_ptr shows that a value that cannot be copied gets through.
    std::jthread producer([completion] {
        std::this_thread::sleep_for(20ms);
        completion.resume(std::make_unique<int>(5));
    });
    EXPECT_EQ(*completion.wait(), 5);

    Continuation<void> never;
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_THROW(never.wait(stop.get_token()), CancellationError);
    EXPECT_FALSE(never.resume()); // the cancellation was its outcome

    Continuation<void> late;
    // Unlike a cancellation, a wait that runs out of time is no outcome: the continuation stays
    // open.
    EXPECT_FALSE(late.waitUntil(std::chrono::steady_clock::now() + 20ms));
    EXPECT_FALSE(late.finished());
}

TEST(SerialQueue, RunsJobsInOrderOnOneThreadAndDeliversResults) {
    SerialQueue queue("vell.test");
    std::vector<int> order;
    std::thread::id queueThread;
    std::vector<std::future<int>> results;
    for (int i = 0; i < 50; ++i) {
        results.push_back(queue.submit([&, i] {
            // The first job records the thread and the later ones compare with it. Neither this
            // variable nor order needs a lock, because the jobs share one thread and the test
            // reads both only after the futures are ready.
            if (i == 0) queueThread = std::this_thread::get_id();
            EXPECT_EQ(std::this_thread::get_id(), queueThread);
            order.push_back(i);
            return i * i;
        }));
    }
    // The exception travels through this job's future and must leave the queue working for the
    // jobs submitted after it.
    auto failing = queue.submit([]() -> int { throw std::runtime_error("store full"); });
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(results[i].get(), i * i);
    EXPECT_THROW(failing.get(), std::runtime_error);
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_NE(queueThread, std::this_thread::get_id());
    EXPECT_TRUE(queue.submit([&] { return queue.isCurrent(); }).get());
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, DestructionStopsTheTokenAndDrainsQueuedJobs) {
    std::future<bool> sawStop;
    std::future<int> queued;
    {
        SerialQueue queue("vell.test");
        std::promise<void> started;
        // This job ends only when its token is stopped, which nothing but the queue's destructor
        // does here; without that request the destructor would wait for it forever.
        sawStop = queue.submit([&started](std::stop_token token) {
            started.set_value();
            while (!token.stop_requested())
                std::this_thread::sleep_for(1ms);
            return true;
        });
        queued = queue.submit([] { return 7; });
        // Makes sure the first job is running when the block ends, so the destructor meets one
        // running job and one still queued.
        started.get_future().wait();
    }
    EXPECT_TRUE(sawStop.get());
    EXPECT_EQ(queued.get(), 7); // queued before destruction: still ran
}

TEST(SerialQueue, LastOwnerDroppedOnTheQueueThreadDoesNotJoinItself) {
    auto queue = std::make_shared<SerialQueue>("vell.test");
    std::weak_ptr<SerialQueue> watch = queue;
    std::promise<void> laterJobRan;
    // The first job holds the last reference; releasing it destroys the queue on its own thread
    // (a self-join would terminate the process). The job queued behind it still runs.
    std::promise<void> bothQueued;
    // The shared pointer moves into the first job, so the test needs a plain one to reach the
    // queue without owning it.
    auto* raw = queue.get();
    raw->dispatch([held = std::move(queue), queued = bothQueued.get_future().share()]() mutable {
        // Keeps the queue alive until the second job has been dispatched; otherwise the raw
        // pointer could dangle at that call.
        queued.wait();
        held.reset();
    });
    raw->dispatch([&laterJobRan] { laterJobRan.set_value(); });
    bothQueued.set_value();
    EXPECT_EQ(laterJobRan.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(watch.expired());
}

// Timed jobs wait on the queue's own thread: by deadline, not by the order they were scheduled in;
// a cancelled one never runs, even when its time has come while another job held the queue; one
// still waiting when the queue goes is dropped.
TEST(SerialQueue, TimedJobsRunByDeadlineOnTheQueueAndCancelledOrPendingOnesNever) {
    std::vector<std::string> order;
    std::promise<void> lastRan;
    std::atomic<bool> farRan{false};
    std::thread::id timedThread;
    std::thread::id queueThread;
    {
        SerialQueue queue("vell.test");
        // Blocking on the future gives the thread's id before any timed job exists.
        queueThread = queue.submit([] { return std::this_thread::get_id(); }).get();
        std::promise<void> release;
        std::promise<void> holding;
        // Holds the queue past the cancelled job's deadline, so it is due when cancelled. The
        // timed jobs are scheduled only once it runs: a due timed job goes before a queued one.
        queue.dispatch([held = release.get_future().share(), &holding] {
            holding.set_value();
            held.wait();
        });
        holding.get_future().wait();
        // Due after 10 ms, while the sleep below lasts 20 ms with the queue still held, so the
        // cancellation finds it overdue but not yet run.
        const auto cancelled = queue.dispatchAfter(0.01, [&] { order.push_back("cancelled"); });
        queue.dispatchAfter(0.3, [&] {
            order.push_back("late");
            lastRan.set_value();
        });
        queue.dispatchAfter(0.1, [&] {
            timedThread = std::this_thread::get_id();
            order.push_back("early");
        });
        // A negative delay is due at once. Scheduled as late (0.3), early (0.1), now (-1), the
        // jobs must run as now, early, late.
        queue.dispatchAfter(-1, [&] { order.push_back("now"); });
        // Still an hour away when the block ends, so the destructor has to drop it instead of
        // waiting.
        queue.dispatchAfter(3600, [&] { farRan = true; });
        std::this_thread::sleep_for(20ms);
        queue.cancel(cancelled);
        queue.cancel(12345); // unknown: nothing happens
        release.set_value();
        // The job with the latest deadline among those expected to run sets this promise, so the
        // other two have finished by then.
        ASSERT_EQ(lastRan.get_future().wait_for(10s), std::future_status::ready);
    }
    // Read after the queue is gone, when no job can still be writing to it.
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
    EXPECT_EQ(timedThread, queueThread);
    EXPECT_FALSE(farRan);
}

} // namespace
} // namespace vell
