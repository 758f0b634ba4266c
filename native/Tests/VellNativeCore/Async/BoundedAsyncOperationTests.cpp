#include "AsyncTestSupport.hpp"
#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/CancellableWait.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/Async/Offload.hpp"
#include "Base/Async/Sleep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace vell {
namespace {

using namespace std::chrono_literals;

struct OperationError : std::runtime_error {
    OperationError() : std::runtime_error("operation failed") {}
};

enum class Outcome { value, operationError, timeout, cancelled };

// What each case observes: the outcome, how long the caller waited, whether the operation ran
// and whether its stop token was stopped by the time it returned (or by the end of the case).
struct Observed {
    Outcome outcome;
    double waited;
    bool invoked;
    bool operationStopped;
};

struct Case {
    const char* name;
    double limit;
    double operationSeconds; // < 0: never returns and ignores cancellation
    bool operationThrows;
    double cancelCallerAfter; // < 0: never; 0: already cancelled before the call
    Outcome expected;
    double minWait, maxWait;
};

const Case kCases[] = {
    {"value before the limit", 2.0, 0.01, false, -1, Outcome::value, 0.0, 1.5},
    {"never returns, ignores cancellation", 2.0, -1, false, -1, Outcome::timeout, 1.9, 3.5},
    {"own error before the limit", 2.0, 0.01, true, -1, Outcome::operationError, 0.0, 1.5},
    {"caller cancelled while running", 5.0, -1, false, 0.2, Outcome::cancelled, 0.15, 2.0},
    {"caller already cancelled", 5.0, 0.0, false, 0, Outcome::cancelled, 0.0, 0.5},
    {"limit of zero", 0.0, 0.5, false, -1, Outcome::timeout, 0.0, 0.4},
    {"negative limit", -3.0, 0.5, false, -1, Outcome::timeout, 0.0, 0.4},
};

// The blocking form, on real threads and the real clock.
Observed runBlocking(const Case& c, const std::shared_ptr<std::latch>& releaseStuck) {
    auto invoked = std::make_shared<std::atomic<bool>>(false);
    auto stopped = std::make_shared<std::promise<bool>>();
    auto stoppedResult = stopped->get_future();
    std::stop_source caller;
    if (c.cancelCallerAfter == 0) caller.request_stop();
    std::jthread canceller;
    if (c.cancelCallerAfter > 0) {
        canceller = std::jthread([&, after = c.cancelCallerAfter](std::stop_token own) {
            try {
                sleepFor(std::chrono::duration<double>(after), own);
                caller.request_stop();
            } catch (const CancellationError&) {
            }
        });
    }
    Observed seen{};
    const auto start = std::chrono::steady_clock::now();
    try {
        const int value = BoundedAsyncOperation::run(
            c.limit, caller.get_token(), [c, invoked, stopped, releaseStuck](std::stop_token token) -> int {
                *invoked = true;
                if (c.operationSeconds < 0) {
                    releaseStuck->wait(); // ignores its token on purpose
                } else {
                    std::this_thread::sleep_for(std::chrono::duration<double>(c.operationSeconds));
                }
                // Give a cancellation that races the finish a moment to land.
                std::this_thread::sleep_for(50ms);
                stopped->set_value(token.stop_requested());
                if (c.operationThrows) throw OperationError();
                return 42;
            });
        EXPECT_EQ(value, 42);
        seen.outcome = Outcome::value;
    } catch (const BoundedAsyncOperation::Timeout& timeout) {
        EXPECT_STREQ(timeout.what(), "Local processing stopped responding. Try recording again.");
        seen.outcome = Outcome::timeout;
    } catch (const OperationError&) {
        seen.outcome = Outcome::operationError;
    } catch (const CancellationError&) {
        seen.outcome = Outcome::cancelled;
    }
    seen.waited = test::secondsSince(start);
    // The operation's thread may still be starting when the caller has its answer.
    if (c.operationSeconds >= 0 && c.cancelCallerAfter != 0) seen.operationStopped = stoppedResult.get();
    seen.invoked = invoked->load();
    return seen;
}

TEST(BoundedAsyncOperation, BlockingCallerGetsTheFirstOutcome) {
    // Shared with the abandoned operations, which may still be waiting on it after this test.
    auto releaseStuck = std::make_shared<std::latch>(1);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Observed seen = runBlocking(c, releaseStuck);
        EXPECT_EQ(seen.outcome, c.expected);
        EXPECT_GE(seen.waited, c.minWait);
        EXPECT_LE(seen.waited, c.maxWait);
        EXPECT_EQ(seen.invoked, c.cancelCallerAfter != 0);
        // A losing operation is asked to stop.
        const bool lost = c.expected == Outcome::timeout || c.expected == Outcome::cancelled;
        if (lost && c.operationSeconds >= 0 && seen.invoked) {
            EXPECT_TRUE(seen.operationStopped);
        }
    }
    releaseStuck->count_down(); // let the abandoned operations finish; they own their data
}

// The coroutine form, on a manual executor and manual timers except where an operation runs on
// a real thread.
TEST(BoundedAsyncOperation, AwaitingCallerGetsTheFirstOutcome) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ManualExecutor executor;
        ManualTimerService timers;
        auto invoked = std::make_shared<bool>(false);
        auto operationStopped = std::make_shared<bool>(false);
        Continuation<void> stuck; // resumed only at the end: the operation ignores its token

        auto operationEnded = std::make_shared<bool>(false);
        struct MarkEnd {
            std::shared_ptr<bool> ended;
            ~MarkEnd() { *ended = true; }
        };
        auto operation = [c, invoked, operationStopped, operationEnded, stuck, &timers]() -> Task<int> {
            *invoked = true;
            MarkEnd end{operationEnded};
            if (c.operationSeconds < 0) {
                // Awaiting an offloaded wait does not honour cancellation.
                auto waitForRelease = [stuck] { stuck.wait(); };
                co_await offload(std::move(waitForRelease));
            } else {
                try {
                    co_await sleep(timers, c.operationSeconds);
                } catch (const CancellationError&) {
                    *operationStopped = true; // a cancellable step honours the stop
                    throw;
                }
            }
            std::stop_token token = co_await currentStopToken();
            if (token.stop_requested()) *operationStopped = true;
            if (c.operationThrows) throw OperationError();
            co_return 42;
        };
        auto caller = [](double limit, decltype(operation) operation, TimerService& timers) -> Task<int> {
            int value = co_await BoundedAsyncOperation::run(limit, std::move(operation), timers);
            co_return value;
        }(c.limit, operation, timers);
        if (c.cancelCallerAfter == 0) caller.cancel();
        spawn(executor, caller);
        executor.runUntilIdle();

        // Move manual time forward in small steps, as a real clock would.
        double elapsed = 0;
        while (!caller.isDone() && elapsed < 10) {
            if (c.cancelCallerAfter > 0 && elapsed >= c.cancelCallerAfter) caller.cancel();
            timers.advance(0.01);
            elapsed += 0.01;
            executor.runUntilIdle();
        }
        ASSERT_TRUE(caller.isDone());
        EXPECT_GE(elapsed + 1e-9, c.minWait);
        EXPECT_LE(elapsed, c.maxWait);

        Outcome outcome = Outcome::value;
        try {
            EXPECT_EQ(caller.result(), 42);
        } catch (const BoundedAsyncOperation::Timeout& timeout) {
            EXPECT_STREQ(timeout.what(), "Local processing stopped responding. Try recording again.");
            outcome = Outcome::timeout;
        } catch (const OperationError&) {
            outcome = Outcome::operationError;
        } catch (const CancellationError&) {
            outcome = Outcome::cancelled;
        }
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(*invoked, c.cancelCallerAfter != 0);

        // Let the losing operation finish; what it produces is dropped.
        stuck.resume();
        timers.advance(10);
        ASSERT_TRUE(test::driveUntil(executor, [&] { return !*invoked || *operationEnded; }));
        executor.runUntilIdle();
        if (c.expected == Outcome::timeout || c.expected == Outcome::cancelled) {
            if (*invoked) {
                EXPECT_TRUE(*operationStopped);
            }
        }
    }
}

TEST(BoundedAsyncOperation, CancelledCallerStopsTheOperationAtOnce) {
    ManualExecutor executor;
    ManualTimerService timers;
    auto sawCancellation = std::make_shared<bool>(false);
    auto operation = [&timers, sawCancellation]() -> Task<int> {
        try {
            co_await sleep(timers, 100);
        } catch (const CancellationError&) {
            *sawCancellation = true;
            throw;
        }
        co_return 1;
    };
    auto caller = [](decltype(operation) operation, TimerService& timers) -> Task<int> {
        int value = co_await BoundedAsyncOperation::run(5, std::move(operation), timers);
        co_return value;
    }(operation, timers);
    spawn(executor, caller);
    executor.runUntilIdle();
    caller.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(caller.isDone());
    EXPECT_THROW(caller.result(), CancellationError);
    EXPECT_TRUE(*sawCancellation);
    timers.advance(5); // the time-out item still fires and changes nothing
    executor.runUntilIdle();
}

} // namespace
} // namespace vell
