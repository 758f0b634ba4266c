#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Capture/OrderedAudioFeeder.hpp"
#include "FeederTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace vell {
namespace {

using test::driveUntil;
using test::errorOf;
using test::numberedChunk;
using test::ScriptedLiveEngine;

class OrderedAudioFeederTest : public ::testing::Test {
  protected:
    ManualExecutor executor;
    ManualTimerService timers;
    std::shared_ptr<OrderedAudioFeeder> feeder = OrderedAudioFeeder::create(executor, timers);
    std::shared_ptr<ScriptedLiveEngine> engine = std::make_shared<ScriptedLiveEngine>();
    std::vector<std::shared_ptr<ScriptedLiveEngine>> otherEngines;

    void TearDown() override {
        // Let every chunk task and abandoned wait run to its end, so no frame is left behind.
        engine->release();
        for (auto& other : otherEngines)
            other->release();
        if (feeder) feeder->cancel();
        timers.advance(1000);
        drain();
    }

    static bool appending(const ScriptedLiveEngine& which) { return which.inFlight() > which.stalled(); }

    // Runs the executor until nothing has happened for a while: chunk tasks post back from the
    // blocking pool when their append returns. Stalled appends do not count.
    void drain() {
        auto quietSince = std::chrono::steady_clock::now();
        const auto giveUp = quietSince + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < giveUp) {
            bool busy = executor.runUntilIdle() > 0 || appending(*engine);
            for (auto& other : otherEngines)
                busy = busy || appending(*other);
            if (busy) quietSince = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(100)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Runs chunk tasks until an append of `which` is stalled.
    bool stalls(const std::shared_ptr<ScriptedLiveEngine>& which) {
        return driveUntil(executor, [&] { return which->stalled() > 0; });
    }

    bool receivedCount(std::size_t count, const std::shared_ptr<ScriptedLiveEngine>& which) {
        return driveUntil(executor, [&] { return which->received().size() >= count; });
    }
    bool receivedCount(std::size_t count) { return receivedCount(count, engine); }

    Task<void> startFinishing() {
        Task<void> finishing = feeder->finish();
        spawn(executor, finishing);
        return finishing;
    }

    // Runs finish() to its end: "" when it returned, else the text of what it threw.
    std::string finishNow() {
        Task<void> finishing = startFinishing();
        EXPECT_TRUE(driveUntil(executor, [&] { return finishing.isDone(); }));
        return messageOf(finishing);
    }

    static std::string messageOf(const Task<void>& finished) {
        try {
            finished.result();
            return "";
        } catch (const SpeechEngineError& error) {
            EXPECT_EQ(error.errorCase(), SpeechEngineErrorCase::unavailable);
            return error.what();
        }
    }

    static std::vector<int> range(int first, int last) {
        std::vector<int> numbers;
        for (int n = first; n <= last; ++n)
            numbers.push_back(n);
        return numbers;
    }
};

TEST_F(OrderedAudioFeederTest, DeliversBufferedThenLiveChunksInArrivalOrderOneAppendAtATime) {
    engine->lag = std::chrono::milliseconds(1);
    // Calls back into the feeder from inside every append: this would deadlock if the feeder
    // called the engine with its lock held.
    std::weak_ptr<OrderedAudioFeeder> weakFeeder = feeder;
    engine->duringAppend = [weakFeeder] {
        if (auto f = weakFeeder.lock()) (void)f->safetyFailureMessage();
    };

    feeder->beginBuffering();
    const Uuid session = feeder->sessionID();
    for (int n = 1; n <= 10; ++n)
        feeder->enqueue(numberedChunk(n), session);

    // The capture thread keeps delivering while the engine is attached on this one.
    std::atomic<bool> captureStarted{false};
    std::thread capture([&] {
        for (int n = 11; n <= 200; ++n) {
            feeder->enqueue(numberedChunk(n), session);
            captureStarted = true;
            if (n % 16 == 0) std::this_thread::yield();
        }
    });
    while (!captureStarted)
        std::this_thread::yield();
    feeder->start(engine);

    ASSERT_TRUE(receivedCount(200));
    capture.join();
    EXPECT_EQ(finishNow(), "");
    EXPECT_EQ(engine->received(), range(1, 200));
    EXPECT_EQ(engine->maxInFlight(), 1);
}

TEST_F(OrderedAudioFeederTest, FailedAppendsDoNotStopTheChainAndFinishReportsTheFirst) {
    engine->failOnCalls = {3, 7};
    feeder->beginBuffering();
    feeder->start(engine);
    for (int n = 1; n <= 10; ++n)
        feeder->enqueue(numberedChunk(n), std::nullopt);
    EXPECT_EQ(engine->calls(), 0); // chunk tasks are posted to the executor, never run by enqueue

    ASSERT_TRUE(receivedCount(10));
    EXPECT_EQ(engine->received(), range(1, 10));
    EXPECT_EQ(feeder->safetyFailureMessage(), std::nullopt); // an engine failure is not a safety stop
    EXPECT_EQ(finishNow(), ScriptedLiveEngine::failureText(3));
}

TEST_F(OrderedAudioFeederTest, BufferHoldsExactlyTwentySecondsBeforeTheEngine) {
    feeder->beginBuffering();
    for (int n = 1; n <= 20; ++n)
        feeder->enqueue(numberedChunk(n, 1.0), std::nullopt);
    EXPECT_EQ(feeder->safetyFailureMessage(), std::nullopt);

    // Audio without a usable format counts as no time at all.
    feeder->enqueue(PCM16Audio(std::vector<std::uint8_t>(32000), 0, 1), std::nullopt);
    feeder->enqueue(PCM16Audio(std::vector<std::uint8_t>(32000), 16000, 0), std::nullopt);
    EXPECT_EQ(feeder->safetyFailureMessage(), std::nullopt);

    feeder->enqueue(numberedChunk(21, 0.01), std::nullopt);
    EXPECT_EQ(feeder->safetyFailureMessage(), std::string(OrderedAudioFeeder::bufferLimitMessage));

    // The engine that comes too late is not attached, and nothing reaches it.
    feeder->start(engine);
    feeder->enqueue(numberedChunk(22), std::nullopt);
    drain();
    EXPECT_EQ(engine->calls(), 0);
    EXPECT_EQ(finishNow(), OrderedAudioFeeder::bufferLimitMessage);

    // The message stays readable until the next dictation begins.
    EXPECT_EQ(feeder->safetyFailureMessage(), std::string(OrderedAudioFeeder::bufferLimitMessage));
    feeder->beginBuffering();
    EXPECT_EQ(feeder->safetyFailureMessage(), std::nullopt);
}

TEST_F(OrderedAudioFeederTest, QueueHoldsExactlyThirtySecondsTheEngineHasNotTaken) {
    engine->stallOnCalls = {1};
    feeder->beginBuffering();
    feeder->start(engine);
    feeder->enqueue(numberedChunk(1, 29.5), std::nullopt);
    ASSERT_TRUE(stalls(engine));

    feeder->enqueue(numberedChunk(2, 0.5), std::nullopt); // 30.0 s in all
    feeder->enqueue(PCM16Audio(std::vector<std::uint8_t>(32000), 16000, 0), std::nullopt);
    EXPECT_EQ(feeder->safetyFailureMessage(), std::nullopt);
    feeder->enqueue(numberedChunk(4, 0.1), std::nullopt);
    EXPECT_EQ(feeder->safetyFailureMessage(), std::string(OrderedAudioFeeder::queueLimitMessage));
    feeder->enqueue(numberedChunk(5), std::nullopt); // stopped: dropped

    // What was queued before the stop still reaches the engine, in order.
    engine->release();
    ASSERT_TRUE(receivedCount(3));
    EXPECT_EQ(finishNow(), OrderedAudioFeeder::queueLimitMessage);
    EXPECT_EQ(engine->received(), (std::vector<int>{1, 2, 0}));
}

TEST_F(OrderedAudioFeederTest, AudioTheEngineHasTakenNoLongerCountsTowardTheQueue) {
    engine->lag = std::chrono::milliseconds(1);
    feeder->beginBuffering();
    feeder->start(engine);
    for (int n = 1; n <= 25; ++n)
        feeder->enqueue(numberedChunk(n, 1.0), std::nullopt);
    ASSERT_TRUE(receivedCount(25));
    drain();
    for (int n = 26; n <= 50; ++n)
        feeder->enqueue(numberedChunk(n, 1.0), std::nullopt);
    ASSERT_TRUE(receivedCount(50));
    EXPECT_EQ(feeder->safetyFailureMessage(), std::nullopt);
    EXPECT_EQ(finishNow(), "");
}

TEST_F(OrderedAudioFeederTest, AnOldDictationsAppendNeverShrinksTheNewQueue) {
    auto late = std::make_shared<ScriptedLiveEngine>();
    otherEngines.push_back(late);
    late->stallOnCalls = {1};
    feeder->beginBuffering();
    feeder->start(late);
    feeder->enqueue(numberedChunk(1, 25.0), std::nullopt);
    ASSERT_TRUE(stalls(late));

    engine->stallEveryCall = true;
    feeder->beginBuffering();
    feeder->start(engine);
    feeder->enqueue(numberedChunk(2, 25.0), std::nullopt);
    ASSERT_TRUE(stalls(engine));

    // The old append ends now; its 25 s must not come off the new dictation's 25 s.
    late->release();
    ASSERT_TRUE(receivedCount(1, late));
    drain();
    feeder->enqueue(numberedChunk(3, 5.5), std::nullopt);
    EXPECT_EQ(feeder->safetyFailureMessage(), std::string(OrderedAudioFeeder::queueLimitMessage));
}

TEST_F(OrderedAudioFeederTest, SessionIdentityFencesChunks) {
    const Uuid beforeBuffering = feeder->sessionID();
    feeder->enqueue(numberedChunk(1), std::nullopt); // idle: dropped
    feeder->beginBuffering();
    const Uuid dictation = feeder->sessionID();
    EXPECT_NE(dictation, beforeBuffering);
    feeder->enqueue(numberedChunk(2), beforeBuffering);
    feeder->enqueue(numberedChunk(3), dictation);
    feeder->enqueue(numberedChunk(4), std::nullopt);
    feeder->start(engine);
    ASSERT_TRUE(receivedCount(2));

    // start() without beginBuffering() feeds again under the generation cancel() made.
    feeder->cancel();
    const Uuid afterCancel = feeder->sessionID();
    EXPECT_NE(afterCancel, dictation);
    feeder->enqueue(numberedChunk(5), std::nullopt); // idle: dropped
    feeder->start(engine);
    EXPECT_EQ(feeder->sessionID(), afterCancel);
    feeder->enqueue(numberedChunk(6), dictation);
    feeder->enqueue(numberedChunk(7), afterCancel);
    feeder->enqueue(numberedChunk(8), std::nullopt);
    ASSERT_TRUE(receivedCount(4));
    EXPECT_EQ(finishNow(), "");
    EXPECT_EQ(engine->received(), (std::vector<int>{3, 4, 7, 8}));
}

TEST_F(OrderedAudioFeederTest, FinishWithNothingQueuedReturnsAndLeavesTheFeederIdle) {
    feeder->beginBuffering();
    feeder->start(engine);
    EXPECT_EQ(finishNow(), "");

    // Idle now, with the engine detached: later chunks go nowhere.
    feeder->enqueue(numberedChunk(1), std::nullopt);
    drain();
    EXPECT_EQ(engine->calls(), 0);

    // A finished dictation with chunks ends the same way.
    feeder->beginBuffering();
    feeder->enqueue(numberedChunk(2), std::nullopt);
    feeder->start(engine);
    EXPECT_EQ(finishNow(), "");
    EXPECT_EQ(engine->received(), std::vector<int>{2});
}

TEST_F(OrderedAudioFeederTest, FinishGivesUpAfterFiveSecondsAndKeepsTheDictationAsItWas) {
    engine->stallOnCalls = {1};
    feeder->beginBuffering();
    feeder->start(engine);
    feeder->enqueue(numberedChunk(1), std::nullopt);
    feeder->enqueue(numberedChunk(2), std::nullopt);
    ASSERT_TRUE(stalls(engine));

    Task<void> finishing = startFinishing();
    ASSERT_TRUE(driveUntil(executor, [&] { return timers.pending() > 0; }));
    timers.advance(4.9);
    executor.runUntilIdle();
    EXPECT_FALSE(finishing.isDone());
    timers.advance(0.1);
    ASSERT_TRUE(driveUntil(executor, [&] { return finishing.isDone(); }));
    try {
        finishing.result();
        FAIL() << "finish() returned while the engine was stalled";
    } catch (const BoundedAsyncOperation::Timeout& timeout) {
        EXPECT_STREQ(timeout.what(), "Local processing stopped responding. Try recording again.");
    }

    // The engine is still attached and the chain still recorded: once the engine recovers, the
    // queued chunk arrives and finishing again succeeds. New chunks are no longer taken.
    feeder->enqueue(numberedChunk(3), std::nullopt);
    engine->release();
    ASSERT_TRUE(receivedCount(2));
    EXPECT_EQ(finishNow(), "");
    EXPECT_EQ(engine->received(), (std::vector<int>{1, 2}));
}

TEST_F(OrderedAudioFeederTest, CancelWhileFinishingReportsTheCancellationAndDropsTheRest) {
    engine->stallOnCalls = {1};
    engine->failOnCalls = {1};
    feeder->beginBuffering();
    const Uuid dictation = feeder->sessionID();
    feeder->start(engine);
    for (int n = 1; n <= 5; ++n)
        feeder->enqueue(numberedChunk(n), std::nullopt);
    ASSERT_TRUE(stalls(engine));

    Task<void> finishing = startFinishing();
    ASSERT_TRUE(driveUntil(executor, [&] { return timers.pending() > 0; }));
    feeder->cancel();
    engine->release(); // the append in progress ends, and fails, after the cancel
    ASSERT_TRUE(driveUntil(executor, [&] { return finishing.isDone(); }));
    EXPECT_EQ(messageOf(finishing), OrderedAudioFeeder::cancelledMessage);
    drain();

    // Chunks 2 to 5 ended at their generation check; the late failure was ignored; the state is
    // the one cancel() left.
    EXPECT_EQ(engine->received(), std::vector<int>{1});
    EXPECT_NE(feeder->sessionID(), dictation);
    EXPECT_EQ(feeder->safetyFailureMessage(), std::nullopt);
    feeder->enqueue(numberedChunk(6), std::nullopt);
    feeder->start(engine);
    EXPECT_EQ(finishNow(), "");
    EXPECT_EQ(engine->calls(), 1);
}

TEST_F(OrderedAudioFeederTest, ReleasingTheFeederEndsItsChunkTasks) {
    engine->stallOnCalls = {1};
    feeder->beginBuffering();
    feeder->start(engine);
    for (int n = 1; n <= 5; ++n)
        feeder->enqueue(numberedChunk(n), std::nullopt);
    ASSERT_TRUE(stalls(engine));

    std::weak_ptr<OrderedAudioFeeder> weakFeeder = feeder;
    feeder.reset();
    EXPECT_TRUE(weakFeeder.expired()); // its tasks do not keep it alive
    engine->release();
    drain();
    EXPECT_EQ(engine->received(), std::vector<int>{1});
}

TEST_F(OrderedAudioFeederTest, DictationsRaceWithCaptureAndCancelOnOtherThreads) {
    // Capture delivers without a session, a second thread cancels at random moments, and this
    // thread runs dictation after dictation: nothing races, nothing is appended twice, and every
    // finish either succeeds or reports the cancellation.
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        for (int n = 1; !stop; ++n) {
            feeder->enqueue(numberedChunk(n), std::nullopt);
            if (n % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread canceller([&] {
        std::mt19937 random(7);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            feeder->cancel();
        }
    });

    int succeeded = 0;
    int cancelled = 0;
    for (int round = 0; round < 40; ++round) {
        feeder->beginBuffering();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        feeder->start(engine);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        executor.runUntilIdle();
        const std::string outcome = finishNow();
        if (outcome.empty()) {
            ++succeeded;
        } else {
            EXPECT_EQ(outcome, OrderedAudioFeeder::cancelledMessage);
            ++cancelled;
        }
    }
    stop = true;
    capture.join();
    canceller.join();
    drain();

    const std::vector<int> received = engine->received();
    EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
    EXPECT_EQ(succeeded + cancelled, 40);
}

} // namespace
} // namespace vell
