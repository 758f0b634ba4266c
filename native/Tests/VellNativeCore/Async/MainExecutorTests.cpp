/*
 * Runs plain jobs and coroutine flows on a MainExecutor bound to a GLib main context. Each test
 * gives a PrivateLoop's context to an executor, queues work with post or spawn, then calls run,
 * which blocks the test's own thread until some job calls quit. Work queued before run waits for
 * the loop to iterate, so a test can check that nothing has happened yet.
 */
#include "Base/Async/Continuation.hpp"
#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/Offload.hpp"
#include "Base/Async/Sleep.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Async/Task.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vell {
namespace {

// A private main context and loop, iterated by the test's own thread.
class PrivateLoop {
  public:
    // loop_ is built from context_, and members are initialised in declaration order, so context_
    // must stay declared first.
    PrivateLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
    ~PrivateLoop() {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    GMainContext* context() const { return context_; }
    void quit() { g_main_loop_quit(loop_); }
    // Runs until quit() or the guard elapses; answers false on the guard.
    bool run(unsigned guardSeconds = 20) {
        bool timedOut = false;
        GSource* guard = g_timeout_source_new_seconds(guardSeconds);
        struct Guard {
            GMainLoop* loop;
            bool* timedOut;
        } state{loop_, &timedOut};
        g_source_set_callback(
            guard,
            [](gpointer data) -> gboolean {
                auto* g = static_cast<Guard*>(data);
                *g->timedOut = true;
                g_main_loop_quit(g->loop);
                return G_SOURCE_REMOVE;
            },
            &state, nullptr);
        // Attached to the private context, because this loop does not iterate the default one.
        g_source_attach(guard, context_);
        g_main_loop_run(loop_);
        // When quit() came first the guard is still attached and points at state on this stack
        // frame, so it must go before the return. After a timeout G_SOURCE_REMOVE has already
        // detached it and this does nothing.
        g_source_destroy(guard);
        g_source_unref(guard);
        return !timedOut;
    }

  private:
    GMainContext* context_;
    GMainLoop* loop_;
};

TEST(MainExecutor, RunsJobsInOrderOnTheLoopThreadNeverInsidePost) {
    PrivateLoop loop;
    MainExecutor executor(loop.context());
    std::vector<int> order;
    bool posting = true;
    for (int i = 0; i < 5; ++i) {
        executor.post([&, i] {
            EXPECT_FALSE(posting);
            order.push_back(i);
        });
    }
    // Posted from another thread too: it wakes the loop.
    std::jthread other([&] { executor.post([&] { loop.quit(); }); });
    posting = false;
    // The five jobs were posted before the thread started, and joining it here puts the quit job
    // in the queue behind them.
    other.join();
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainExecutor, AFlowOffloadsSleepsAndAlwaysComesBackToTheLoopThread) {
    PrivateLoop loop;
    MainExecutor executor(loop.context());
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::string> log;
    // The lambda captures nothing: its closure dies at the end of this statement, while parameters
    // live in the coroutine frame.
    auto flow = [](PrivateLoop& loop, std::thread::id loopThread,
                   std::vector<std::string>& log) -> Task<int> {
        auto work = [] { return std::this_thread::get_id(); };
        std::thread::id worker = co_await offload(std::move(work));
        log.push_back(worker == loopThread ? "offload ran on the loop" : "offload ran elsewhere");
        log.push_back(std::this_thread::get_id() == loopThread ? "back on loop" : "wrong thread");
        co_await sleep(SystemTimerService::uptime(), 0.02);
        log.push_back(std::this_thread::get_id() == loopThread ? "slept on loop" : "wrong thread");
        loop.quit();
        co_return 3;
    }(loop, loopThread, log);
    spawn(executor, flow);
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(loop.run());
    ASSERT_TRUE(flow.isDone());
    EXPECT_EQ(flow.result(), 3);
    EXPECT_EQ(log, (std::vector<std::string>{"offload ran elsewhere", "back on loop", "slept on loop"}));
}

TEST(MainExecutor, CancellingAFlowFromTheLoopEndsItsSleep) {
    PrivateLoop loop;
    MainExecutor executor(loop.context());
    SystemTimerService timers;
    // Sixty seconds outlasts run()'s 20-second guard, so run() can answer true only if the cancel
    // cuts this sleep short.
    auto sleeper = [](TimerService& timers) -> Task<void> { co_await sleep(timers, 60); }(timers);
    auto canceller = [](Task<void> sleeper, PrivateLoop& loop, TimerService& timers) -> Task<void> {
        co_await sleep(timers, 0.02);
        sleeper.cancel();
        try {
            // Quitting waits for the sleeper to finish, so isDone() holds once run() returns.
            co_await sleeper;
        } catch (const CancellationError&) {
        }
        loop.quit();
    }(sleeper, loop, timers);
    spawn(executor, sleeper);
    spawn(executor, canceller);
    ASSERT_TRUE(loop.run());
    ASSERT_TRUE(sleeper.isDone());
    EXPECT_THROW(sleeper.result(), CancellationError);
}

} // namespace
} // namespace vell
