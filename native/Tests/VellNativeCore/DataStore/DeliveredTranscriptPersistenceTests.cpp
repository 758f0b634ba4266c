#include "DataStoreTestSupport.hpp"

#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Store/DeliveredTranscriptPersistence.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <unistd.h>

namespace vell {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Outcome = DeliveredTranscriptPersistence::Outcome;

class DeliveredTranscripts : public ::testing::Test {
  protected:
    TemporaryFolder home;
    std::shared_ptr<VellDataStore> store = VellDataStore::create(home.path() / "native");

    Outcome save(const TranscriptRecord& record, std::optional<std::int64_t> limit = 500) {
        return runTask(DeliveredTranscriptPersistence::save(record, store, limit));
    }

    // A history restored from its backup, with the notice still pending.
    void recoverHistory() {
        runTask(store->appendTranscript(makeRecord("one", 1), std::nullopt));
        runTask(store->appendTranscript(makeRecord("two", 2), std::nullopt));
        writeFile(store->historyURL(), "{}");
        runTask(store->history());
        ASSERT_TRUE(store->recoveryNotificationPending());
    }
};

TEST_F(DeliveredTranscripts, SavedThenDuplicateKeepsOneEntry) {
    const auto record = makeRecord("hello", 10);
    EXPECT_EQ(save(record), Outcome::saved(record.id()));
    EXPECT_EQ(save(makeRecord("changed", 11, record.id())), Outcome::saved(record.id()));
    EXPECT_EQ(runTask(store->history()), std::vector<TranscriptRecord>{record});
    EXPECT_NE(Outcome::saved(record.id()), Outcome::recovered(record.id()));
    EXPECT_NE(Outcome::saved(record.id()), Outcome::saved(Uuid::random()));
}

TEST_F(DeliveredTranscripts, PendingRecoveryIsReportedOnce) {
    recoverHistory();
    const auto first = makeRecord("after recovery", 20);
    EXPECT_EQ(save(first), Outcome::recovered(first.id()));
    const auto second = makeRecord("next", 21);
    EXPECT_EQ(save(second), Outcome::saved(second.id()));
    EXPECT_FALSE(store->takeHistoryRecoveryNotification());

    // The recovery can happen inside the append itself.
    writeFile(store->historyURL(), "[");
    const auto third = makeRecord("third", 22);
    EXPECT_EQ(save(third), Outcome::recovered(third.id()));

    // So can a history grown past the limit: the dictation is saved all the same.
    writeFile(store->historyURL(), "");
    ASSERT_EQ(::truncate(store->historyURL().c_str(), VellDataStore::maximumHistoryBytes + 1), 0);
    const auto fourth = makeRecord("fourth", 23);
    EXPECT_EQ(save(fourth), Outcome::recovered(fourth.id()));
    EXPECT_EQ(runTask(store->history()).front(), fourth);
}

TEST_F(DeliveredTranscripts, FailedAppendLeavesTheRecoveryNoticeAlone) {
    recoverHistory();
    // Out of reach rather than damaged: a folder in the history's place.
    std::filesystem::remove(store->historyURL());
    std::filesystem::create_directory(store->historyURL());
    // The store's own sentence says why.
    const Outcome failed = save(makeRecord("lost", 30));
    EXPECT_EQ(failed.kind(), Outcome::Kind::unavailable);
    EXPECT_FALSE(failed.id());
    ASSERT_TRUE(failed.reason());
    EXPECT_NE(failed.reason()->find(store->historyURL().string()), std::string::npos) << *failed.reason();
    EXPECT_TRUE(store->recoveryNotificationPending());

    store->setRecoveryNotificationPending(false);
    EXPECT_EQ(save(makeRecord("lost", 30)), failed);
    EXPECT_FALSE(store->recoveryNotificationPending());
}

TEST_F(DeliveredTranscripts, StuckStoreGivesUnavailableAfterTwoSeconds) {
    recoverHistory();
    auto release = VellDataStoreTestAccess::block(*store);
    const auto record = makeRecord("while stuck", 40);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(save(record), Outcome::unavailable(BoundedAsyncOperation::Timeout().what()));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 30.0);
    release->set_value();

    // The abandoned append never ran, and the notice is still there for the next save.
    EXPECT_TRUE(store->recoveryNotificationPending());
    for (const auto& r : runTask(store->history()))
        EXPECT_NE(r.id(), record.id());
    const auto next = makeRecord("unstuck", 41);
    EXPECT_EQ(save(next), Outcome::recovered(next.id()));
}

TEST_F(DeliveredTranscripts, CancelledCallerGetsUnavailable) {
    auto release = VellDataStoreTestAccess::block(*store);
    ManualExecutor executor;
    Task<Outcome> saving = DeliveredTranscriptPersistence::save(makeRecord("cancelled", 50), store, 500);
    saving.start(executor);
    for (int i = 0; i < 20; ++i)
        executor.runUntilIdle();
    saving.cancel();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!saving.isDone() && std::chrono::steady_clock::now() < deadline)
        if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(saving.isDone());
    EXPECT_EQ(saving.result(), Outcome::unavailable());
    release->set_value();
    EXPECT_TRUE(runTask(store->history()).empty());
    executor.runUntilIdle();
}

} // namespace
} // namespace vell
