/*
 * Checks that an AsyncLock admits one coroutine at a time, in arrival order, and hands itself on
 * however its holder ends. Each test runs its tasks on a ManualExecutor, so nothing moves until
 * the test pumps it, and the interleaving is the same on each run. The tasks append to a shared
 * log, and comparing that log with an exact list proves the order. Continuations park a holder
 * inside the lock until the test resumes or cancels it.
 */
#include "Base/Async/AsyncLock.hpp"
#include "Base/Async/Continuation.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/CancellationError.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell {
namespace {

// Takes the lock, logs, waits for `hold` (when given) and logs again before letting go.
Task<void> holder(const AsyncLock& lock, std::vector<std::string>& log, std::string name,
                  std::optional<Continuation<>> hold = std::nullopt) {
    try {
        // The guard lives until the try block ends, so the lock is let go after "out" is logged,
        // and a holder cancelled inside would release it before the handler logs.
        AsyncLock::Guard guard = co_await lock.acquire();
        log.push_back(name + " in");
        if (hold) co_await *hold;
        log.push_back(name + " out");
    } catch (const CancellationError&) {
        log.push_back(name + " cancelled");
    }
}

TEST(AsyncLock, HoldersRunOneAtATimeInArrivalOrderAcrossSuspensions) {
    ManualExecutor executor;
    AsyncLock lock;
    std::vector<std::string> log;
    Continuation<> holdA;
    Continuation<> holdB;
    Task<void> a = holder(lock, log, "a", holdA);
    Task<void> b = holder(lock, log, "b", holdB);
    Task<void> c = holder(lock, log, "c");
    spawn(executor, a);
    spawn(executor, b);
    spawn(executor, c);
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a in"}));
    // The holder is not counted: only b and c are waiting.
    EXPECT_EQ(lock.queued(), 2u);

    holdA.resume();
    // The lock goes straight to b: a newcomer arriving before b has run cannot overtake it.
    executor.runOne();
    Task<void> d = holder(lock, log, "d");
    spawn(executor, d);
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in"}));

    // One resume is enough for the rest, since c and d have nothing to wait for and each passes
    // the lock on as it ends.
    holdB.resume();
    executor.runUntilIdle();
    EXPECT_EQ(log,
              (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out", "d in", "d out"}));
    EXPECT_TRUE(a.isDone() && b.isDone() && c.isDone() && d.isDone());
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(lock.queued(), 0u);
}

TEST(AsyncLock, ACancelledWaiterGivesUpItsTurnAndAFailingHolderStillReleases) {
    ManualExecutor executor;
    AsyncLock lock;
    std::vector<std::string> log;
    Continuation<> holdA;
    Task<void> a = holder(lock, log, "a", holdA);
    Task<void> b = holder(lock, log, "b");
    // Unlike holder, this task catches nothing, so the exception unwinds the guard and is kept
    // until result() rethrows it.
    auto throwing = [](const AsyncLock& lock, std::vector<std::string>& log) -> Task<void> {
        AsyncLock::Guard guard = co_await lock.acquire();
        log.push_back("thrower in");
        throw std::runtime_error("failed while holding");
    };
    Task<void> thrower = throwing(lock, log);
    Task<void> c = holder(lock, log, "c");
    spawn(executor, a);
    spawn(executor, b);
    spawn(executor, thrower);
    spawn(executor, c);
    executor.runUntilIdle();

    // b is still queued here and holds no guard, so leaving the queue must not release the lock
    // that a holds.
    b.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a in", "b cancelled"}));
    EXPECT_TRUE(lock.isLocked()) << "a still holds it";

    holdA.resume();
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a in", "b cancelled", "a out", "thrower in", "c in", "c out"}));
    EXPECT_THROW(thrower.result(), std::runtime_error);
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncLock, AGuardReleasedEarlyOrMovedHandsOverOnce) {
    ManualExecutor executor;
    AsyncLock lock;
    std::vector<std::string> log;
    auto early = [](const AsyncLock& lock, std::vector<std::string>& log) -> Task<void> {
        AsyncLock::Guard guard = co_await lock.acquire();
        // The move empties the first guard, so two guard objects still stand for a single hold.
        AsyncLock::Guard moved = std::move(guard);
        EXPECT_FALSE(guard.ownsLock());
        EXPECT_TRUE(moved.ownsLock());
        moved.release();
        // Repeating the release must do nothing, as the lock may already have been passed on.
        moved.release();
        log.push_back("released");
        // Never finished: only the early release lets the next one in.
        Continuation<> never;
        co_await never;
    };
    Task<void> first = early(lock, log);
    Task<void> second = holder(lock, log, "second");
    Task<void> third = holder(lock, log, "third");
    spawn(executor, first);
    spawn(executor, second);
    spawn(executor, third);
    executor.runUntilIdle();
    EXPECT_EQ(log,
              (std::vector<std::string>{"released", "second in", "second out", "third in", "third out"}));
    EXPECT_FALSE(lock.isLocked());
    // first is still suspended, so it is ended here while its executor can still run it.
    first.cancel();
    executor.runUntilIdle();
}

} // namespace
} // namespace vell
