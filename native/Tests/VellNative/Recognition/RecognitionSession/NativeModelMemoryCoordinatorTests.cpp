// The speech slot and the registered cleanup process, with real child processes standing for the
// cleanup worker and owners whose workers end when the test says.

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/RecognitionWorkerFailure.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vell {
namespace {

std::shared_ptr<ChildProcess> sleeper() {
    ChildProcess::Options options;
    options.executable = "/bin/sleep";
    options.arguments = {"60"};
    return std::make_shared<ChildProcess>(std::move(options));
}

void expectBusy(NativeModelMemoryCoordinator& coordinator, const Uuid& owner) {
    try {
        coordinator.claimSpeech(owner, [] { return false; });
        ADD_FAILURE() << "claimed";
    } catch (const RecognitionWorkerFailure& failure) {
        EXPECT_EQ(failure.errorCase(), RecognitionWorkerFailure::Case::busy);
        EXPECT_EQ(std::string(failure.what()),
                  "Local speech processing is still releasing resources. Try again shortly.");
    }
}

TEST(NativeModelMemoryCoordinator, OneSpeechOwnerAtATimeUntilItReleasesOrItsWorkerIsGone) {
    NativeModelMemoryCoordinator coordinator;
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    auto firstGone = std::make_shared<std::atomic<bool>>(false);
    auto replacedTestAsked = std::make_shared<std::atomic<int>>(0);

    EXPECT_TRUE(coordinator.allowsOptionalModel());
    EXPECT_EQ(coordinator.claimSpeech(first, [replacedTestAsked] { return ++*replacedTestAsked, false; }),
              nullptr);
    EXPECT_FALSE(coordinator.allowsOptionalModel());
    // The same owner again: accepted, and its new test replaces the old one.
    coordinator.claimSpeech(first, [firstGone] { return firstGone->load(); });
    const int askedBefore = replacedTestAsked->load();
    expectBusy(coordinator, second);
    EXPECT_EQ(replacedTestAsked->load(), askedBefore);

    // Releasing with another identity changes nothing.
    coordinator.releaseSpeech(second);
    expectBusy(coordinator, second);

    // The owner's worker is gone: the slot is free without a release.
    firstGone->store(true);
    EXPECT_TRUE(coordinator.allowsOptionalModel());
    coordinator.claimSpeech(second, [] { return false; });
    expectBusy(coordinator, first);
    coordinator.releaseSpeech(second);
    EXPECT_TRUE(coordinator.allowsOptionalModel());
}

TEST(NativeModelMemoryCoordinator, RegistersTheCleanupProcessOnlyWhileTheSlotIsFreeAndHandsItToTheClaim) {
    NativeModelMemoryCoordinator coordinator;
    const Uuid owner = Uuid::random();
    const auto cleanup = sleeper();

    coordinator.claimSpeech(owner, [] { return false; });
    EXPECT_FALSE(coordinator.registerOptional(cleanup));
    coordinator.releaseSpeech(owner);
    EXPECT_TRUE(coordinator.registerOptional(cleanup));
    EXPECT_TRUE(coordinator.registerOptional(cleanup)); // the same process again

    // Another cleanup process while the first still runs: refused.
    const auto other = sleeper();
    EXPECT_FALSE(coordinator.registerOptional(other));

    // The claim hands back the running process; the coordinator keeps it.
    EXPECT_EQ(coordinator.claimSpeech(owner, [] { return false; }), cleanup);
    EXPECT_TRUE(cleanup->isRunning());
    coordinator.releaseSpeech(owner);

    // Once it has stopped it counts as absent.
    cleanup->kill();
    ASSERT_TRUE(cleanup->waitForExit(uptimeNow() + 30));
    EXPECT_TRUE(coordinator.registerOptional(other));
    EXPECT_EQ(coordinator.claimSpeech(owner, [] { return false; }), other);
}

} // namespace
} // namespace vell
