#include "Models/ModelAssetAccess.hpp"

#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vell {
namespace {

namespace fs = std::filesystem;

bool refused(const ModelAssetAccess& access, const fs::path& path, bool exclusive) {
    try {
        access.acquire(path, exclusive);
        return false;
    } catch (const ModelAssetAccess::Failure& failure) {
        EXPECT_EQ(failure.errorCase(), ModelAssetAccess::FailureCase::inUse);
        EXPECT_STREQ(failure.what(), "This model is in use. Finish the current operation, then try again.");
        return true;
    }
}

class ModelAssetAccessTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    ModelAssetAccess access;
    fs::path models = folder / "models";
    void SetUp() override {
        fs::create_directories(models / "a" / "weights");
        fs::create_directories(models / "ab");
    }
};

TEST_F(ModelAssetAccessTest, SharedLeasesCoexistAndExcludeExclusiveOnesUntilReleased) {
    const auto first = access.acquire(models / "a", false);
    const auto second = access.acquire(models / "a", false);
    EXPECT_TRUE(refused(access, models / "a", true));
    first->release();
    EXPECT_TRUE(refused(access, models / "a", true));
    second->release();
    const auto exclusive = access.acquire(models / "a", true);
    EXPECT_TRUE(refused(access, models / "a", false));
}

TEST_F(ModelAssetAccessTest, ALeaseCoversAncestorsAndDescendantsButNotSiblingsSharingAPrefix) {
    const auto lease = access.acquire(models / "a", false);
    EXPECT_TRUE(refused(access, models, true));
    EXPECT_TRUE(refused(access, models / "a" / "weights" / "weight.bin", true));
    EXPECT_NE(access.acquire(models / "ab", true), nullptr);
    EXPECT_NE(access.acquire(models / "a" / "weights", false), nullptr);

    // Registries are independent; copies share one.
    ModelAssetAccess other;
    EXPECT_NE(other.acquire(models / "a", true), nullptr);
    const ModelAssetAccess copy = access;
    EXPECT_TRUE(refused(copy, models / "a", true));
}

TEST_F(ModelAssetAccessTest, PathsAreComparedAfterStandardizingAndResolvingLinks) {
    fs::create_directory_symlink(models / "a", folder / "current");
    const auto throughLink = access.acquire(folder / "current", false);
    EXPECT_TRUE(refused(access, models / "a", true));
    EXPECT_TRUE(refused(access, models / "ab" / ".." / "a" / ".", true));
    EXPECT_TRUE(refused(access, folder / "current" / "weights", true));
    throughLink->release();
    const auto exclusive = access.acquire(models / "a/", true);
    EXPECT_TRUE(refused(access, folder / "current", false));
}

TEST_F(ModelAssetAccessTest, ReleasingTwiceOrDroppingAReleasedLeaseRemovesItsEntryOnce) {
    auto lease = access.acquire(models / "a", false);
    const auto bystander = access.acquire(models / "a", false);
    lease->release();
    lease->release();
    lease.reset();
    EXPECT_TRUE(refused(access, models / "a", true)) << "the other shared lease must still be recorded";

    // A lease keeps its registry alive after every handle on the registry is gone.
    std::shared_ptr<ModelAssetAccess::Lease> orphan;
    {
        ModelAssetAccess temporary;
        orphan = temporary.acquire(models / "a", true);
    }
    orphan->release();
    EXPECT_EQ(&ModelAssetAccess::shared(), &ModelAssetAccess::shared());
}

TEST_F(ModelAssetAccessTest, RacingThreadsNeverHoldConflictingLeases) {
    const std::vector<fs::path> paths{models, models / "a", models / "a" / "weights", models / "ab"};
    std::atomic<int> holders[4] = {}; // exclusive holders counted per path index
    std::atomic<int> sharedOnA{0};
    std::atomic<bool> violation{false};
    std::atomic<int> exclusiveWins{0};

    auto worker = [&](unsigned seed) {
        for (int round = 0; round < 400; ++round) {
            const std::size_t index = (seed + static_cast<unsigned>(round) * 7u) % paths.size();
            const bool exclusive = (round + seed) % 3 != 0;
            std::shared_ptr<ModelAssetAccess::Lease> lease;
            try {
                lease = access.acquire(paths[index], exclusive);
            } catch (const ModelAssetAccess::Failure&) {
                continue;
            }
            if (exclusive) {
                exclusiveWins.fetch_add(1);
                const int mine = holders[index].fetch_add(1) + 1;
                // Anything overlapping a/ (models, a, a/weights) must be free while we hold it.
                int overlapping = mine - 1;
                if (index != 3) {
                    for (std::size_t other = 0; other < 3; ++other)
                        if (other != index) overlapping += holders[other].load();
                    overlapping += sharedOnA.load();
                } else {
                    overlapping += holders[0].load();
                }
                if (overlapping != 0) violation = true;
                std::this_thread::yield();
                holders[index].fetch_sub(1);
            } else if (index == 1) {
                sharedOnA.fetch_add(1);
                if (holders[0].load() + holders[1].load() + holders[2].load() != 0) violation = true;
                std::this_thread::yield();
                sharedOnA.fetch_sub(1);
            }
            // Two threads releasing the same lease: only one runs the cleanup.
            std::thread second([lease] { lease->release(); });
            lease->release();
            second.join();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 6; ++i)
        threads.emplace_back(worker, i);
    for (auto& thread : threads)
        thread.join();

    EXPECT_FALSE(violation.load());
    EXPECT_GT(exclusiveWins.load(), 0);
    EXPECT_NE(access.acquire(models, true), nullptr) << "every lease must have been released";
}

} // namespace
} // namespace vell
