#include "DataStoreTestSupport.hpp"

#include "Base/Async/ManualExecutor.hpp"
#include "Base/CancellationError.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using namespace testing_support;

class HistoryRevisions : public ::testing::Test {
  protected:
    TemporaryFolder home;
    std::shared_ptr<VellDataStore> store = VellDataStore::create(home.path() / "native");

    void change(int n) {
        for (int i = 0; i < n; ++i)
            runTask(store->appendTranscript(makeRecord("entry", i), std::nullopt));
    }
};

TEST_F(HistoryRevisions, LateSubscriberSeesOnlyTheNewestValue) {
    change(3);
    auto late = store->historyChanges();
    EXPECT_EQ(late.tryNext(), std::nullopt); // nothing on subscription
    change(1);
    EXPECT_EQ(late.tryNext(), 4u);

    // A subscriber that does not consume finds only the latest value when it resumes.
    auto slow = store->historyChanges();
    auto other = store->historyChanges();
    change(5);
    EXPECT_EQ(slow.tryNext(), 9u);
    EXPECT_EQ(slow.tryNext(), std::nullopt);
    EXPECT_EQ(other.tryNext(), 9u); // every subscriber gets the same value

    // Settings writes and a reset are no history change.
    runTask(store->saveSettings(VellSettings()));
    runTask(store->resetUserData());
    EXPECT_EQ(slow.tryNext(), std::nullopt);
    runTask(store->clearHistory());
    EXPECT_EQ(slow.tryNext(), 10u); // a clear counts once
}

TEST_F(HistoryRevisions, AwaitingSubscriberIsWokenWithTheValue) {
    auto changes = store->historyChanges();
    ManualExecutor executor;
    Task<std::optional<std::uint64_t>> next = changes.next();
    next.start(executor);
    executor.runUntilIdle();
    EXPECT_FALSE(next.isDone());

    change(2); // the second replaces nothing: the first already went to the waiter
    while (!next.isDone())
        executor.runOne();
    EXPECT_EQ(next.result(), 1u);
    EXPECT_EQ(changes.tryNext(), 2u);
}

TEST_F(HistoryRevisions, EndedStreamsAreUnregisteredAndCancellationEndsAWait) {
    auto kept = store->historyChanges();
    { auto dropped = store->historyChanges(); }
    auto cancelled = store->historyChanges();
    cancelled.cancel();
    EXPECT_EQ(runTask(cancelled.next()), std::nullopt);

    auto waiting = store->historyChanges();
    ManualExecutor executor;
    Task<std::optional<std::uint64_t>> next = waiting.next();
    next.start(executor);
    executor.runUntilIdle();
    next.cancel();
    while (!next.isDone())
        executor.runOne();
    EXPECT_THROW(next.result(), CancellationError);
    change(1);
    EXPECT_EQ(waiting.tryNext(), std::nullopt); // ended with the cancelled wait
    EXPECT_EQ(kept.tryNext(), 1u);
}

TEST_F(HistoryRevisions, SubscribersOfAStoreThatIsGoneHearTheEnd) {
    auto changes = store->historyChanges();
    ManualExecutor executor;
    Task<std::optional<std::uint64_t>> next = changes.next();
    next.start(executor);
    executor.runUntilIdle();
    store.reset();
    while (!next.isDone())
        executor.runOne();
    EXPECT_EQ(next.result(), std::nullopt);
}

} // namespace
} // namespace vell
