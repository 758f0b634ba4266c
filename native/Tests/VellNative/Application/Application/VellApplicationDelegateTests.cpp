/*
 * Drives the application delegate without a running application, through hand-turned executors and
 * timers, so a grace period of seconds passes in one call. The quit tests go from the bare
 * decision, a function of five facts, to the wait in which the end of a clean-up races a grace
 * timer and one of the two gives the reply. In those tests spawned work moves when the executor is
 * run and a timer fires when time is advanced, so the two calls alternate. The remaining tests use
 * real files, environment variables and the process's own start time.
 */
#include "VellNative/NativeTestSupport.hpp"

#include "Application/VellApplicationDelegate.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/Async/Sleep.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;
using Reply = VellApplicationDelegate::TerminateReply;
using Facts = VellApplicationDelegate::TerminationFacts;

// The rows fix which fact wins when several hold. A window never shown gives now even with an
// install requested and work running, and an install that is not deferred cancels during work even
// when the fifth fact is true, though that fact gives now in the row without an install.
TEST(VellApplicationDelegate, QuitDecisionTable) {
    struct Case {
        const char* name;
        Facts facts;
        Reply expected;
    };
    // The facts are filled by position, so swapping two members of TerminationFacts would still
    // compile and quietly change what each row tests.
    const Case cases[] = {
        {"main window never shown", {false, true, false, true, false}, Reply::now},
        {"install requested while busy", {true, true, false, true, false}, Reply::cancel},
        {"install requested while busy, already prepared", {true, true, false, true, true}, Reply::cancel},
        {"install requested but deferred, busy", {true, true, true, true, false}, Reply::later},
        {"install requested while idle", {true, true, false, false, false}, Reply::later},
        {"busy without an install", {true, false, false, true, false}, Reply::later},
        {"clean-up already begun", {true, false, false, false, true}, Reply::now},
        {"idle", {true, false, false, false, false}, Reply::later},
    };
    for (const Case& item : cases)
        EXPECT_EQ(VellApplicationDelegate::decide(item.facts), item.expected) << item.name;
    // A null argument must still produce facts, and they must lead to an immediate quit.
    EXPECT_EQ(VellApplicationDelegate::decide(VellApplicationDelegate::facts(nullptr)), Reply::now);
}

TEST(VellApplicationDelegate, ApplicationWithoutControllerQuitsAtOnceWithoutCleanup) {
    ManualExecutor executor;
    ManualTimerService timers;
    VellApplicationDelegate delegate(executor, timers);
    EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::now);
    // An answer of now leaves no wait behind: the flag stays down and no grace timer is pending.
    EXPECT_FALSE(delegate.terminationInProgress);
    EXPECT_EQ(timers.pending(), 0u);
}

// A clean-up that takes 5 s: the answer comes at 1.5 s, exactly once, and not again when the
// clean-up ends.
TEST(VellApplicationDelegate, SlowCleanupIsAnsweredOnceAfterTheGracePeriod) {
    ManualExecutor executor;
    ManualTimerService timers;
    VellApplicationDelegate delegate(executor, timers);
    int answers = 0;
    delegate.replyToApplicationShouldTerminate = [&] { ++answers; };
    // The clean-up sleeps on the same timer service as the grace period, so one advance moves both
    // clocks.
    Task<void> cleanup = sleep(timers, 5.0);
    spawn(executor, cleanup);
    executor.runUntilIdle();
    delegate.answerWhenDone(cleanup);
    executor.runUntilIdle();
    EXPECT_TRUE(delegate.terminationInProgress);
    timers.advance(1.4);
    executor.runUntilIdle();
    EXPECT_EQ(answers, 0);
    // 1.4 s fell just short of the limit; this step brings the total to 1.5 s.
    timers.advance(0.1);
    executor.runUntilIdle();
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(delegate.terminationInProgress);
    // The total is now 5.5 s, past the clean-up's own end at 5 s, where a second reply would show.
    timers.advance(4.0);
    executor.runUntilIdle();
    EXPECT_TRUE(cleanup.isDone());
    EXPECT_EQ(answers, 1);
}

TEST(VellApplicationDelegate, QuickCleanupIsAnsweredWhenItEndsAndTheGraceTimerIsDropped) {
    ManualExecutor executor;
    ManualTimerService timers;
    VellApplicationDelegate delegate(executor, timers);
    int answers = 0;
    delegate.replyToApplicationShouldTerminate = [&] { ++answers; };
    // 0.2 s is well inside the 1.5 s grace period, so the end of the clean-up gives the reply.
    Task<void> cleanup = sleep(timers, 0.2);
    spawn(executor, cleanup);
    executor.runUntilIdle();
    delegate.answerWhenDone(cleanup);
    timers.advance(0.2);
    executor.runUntilIdle();
    EXPECT_EQ(answers, 1);
    // At 2.2 s in total the 1.5 s mark has passed, so a grace timer still alive would have raised
    // the count to 2.
    timers.advance(2.0);
    executor.runUntilIdle();
    EXPECT_EQ(answers, 1);
}

// The delegate may go before its timer: nothing is answered to an application that is gone.
TEST(VellApplicationDelegate, DelegateDestroyedBeforeTheAnswerGivesNone) {
    ManualExecutor executor;
    ManualTimerService timers;
    int answers = 0;
    // Declared outside the block so that the clean-up outlives the delegate waiting on it.
    Task<void> cleanup = sleep(timers, 5.0);
    spawn(executor, cleanup);
    {
        VellApplicationDelegate delegate(executor, timers);
        delegate.replyToApplicationShouldTerminate = [&] { ++answers; };
        delegate.answerWhenDone(cleanup);
        // Turned while the delegate still lives, so its wait is under way when it is destroyed.
        executor.runUntilIdle();
    }
    // 6 s passes both the grace period and the clean-up's end, the two moments that could reply.
    timers.advance(6.0);
    executor.runUntilIdle();
    EXPECT_EQ(answers, 0);
}

TEST(VellApplicationDelegate, OneLockPerFolderKeptOpenAndNeverDeleted) {
    TemporaryFolder folder;
    ManualExecutor executor;
    ManualTimerService timers;
    const fs::path lock = folder / VellApplicationDelegate::lockFileName;
    {
        VellApplicationDelegate first(executor, timers);
        ASSERT_TRUE(first.acquireSingleInstanceLock(folder.path()));
        EXPECT_GE(first.instanceLockDescriptor, 0);
        EXPECT_EQ(test::modeOf(lock), 0600u);

        VellApplicationDelegate second(executor, timers);
        // The first delegate is still in scope and holds the lock; a refused one keeps no
        // descriptor.
        EXPECT_FALSE(second.acquireSingleInstanceLock(folder.path()));
        EXPECT_EQ(second.instanceLockDescriptor, -1);

        // Another user's runtime folder: its own lock.
        TemporaryFolder other;
        VellApplicationDelegate otherUser(executor, timers);
        EXPECT_TRUE(otherUser.acquireSingleInstanceLock(other.path()));
    }
    EXPECT_TRUE(fs::exists(lock));
    // The file left behind does not count as a held lock: once the first holder is gone, the same
    // file can be locked again.
    VellApplicationDelegate later(executor, timers);
    EXPECT_TRUE(later.acquireSingleInstanceLock(folder.path()));
}

// A planted link is not followed: the copy runs without the guarantee rather than lock (or
// create) a file elsewhere.
TEST(VellApplicationDelegate, LinkInPlaceOfTheLockIsNotFollowed) {
    TemporaryFolder folder;
    ManualExecutor executor;
    ManualTimerService timers;
    // The target does not exist, so opening through the link with creation would make it appear.
    const fs::path target = folder / "elsewhere";
    fs::create_symlink(target, folder / VellApplicationDelegate::lockFileName);
    VellApplicationDelegate delegate(executor, timers);
    // True here means the application may run, not that a lock is held; the descriptor of -1 tells
    // the two apart.
    EXPECT_TRUE(delegate.acquireSingleInstanceLock(folder.path()));
    EXPECT_EQ(delegate.instanceLockDescriptor, -1);
    EXPECT_FALSE(fs::exists(target));
}

TEST(VellApplicationDelegate, LockFolderIsTheRuntimeFolderElseAPrivateOne) {
    TemporaryFolder folder;
    fs::create_directories(folder / "run");
    fs::create_directories(folder / "tmp");
    {
        test::ScopedEnvironment environment({{"XDG_RUNTIME_DIR", (folder / "run").string()}});
        EXPECT_EQ(VellApplicationDelegate::lockFolder(), folder / "run");
    }
    // No value, a relative path and a folder that does not exist are each passed over in favour of
    // a private folder under TMPDIR.
    for (const std::optional<std::string>& runtime :
         {std::optional<std::string>(), std::optional<std::string>("relative/run"),
          std::optional<std::string>((folder / "missing").string())}) {
        test::ScopedEnvironment environment(
            {{"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", (folder / "tmp").string()}});
        const auto found = VellApplicationDelegate::lockFolder();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->parent_path(), folder / "tmp");
        EXPECT_EQ(test::modeOf(*found), 0700u);
    }
    // A shared folder someone opened to others is refused.
    test::ScopedEnvironment environment(
        {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", (folder / "tmp").string()}});
    // This call makes sure the private folder exists, so that its mode can be loosened next.
    const auto found = VellApplicationDelegate::lockFolder();
    ASSERT_TRUE(found);
    ::chmod(found->c_str(), 0777);
    // The loosened folder is neither repaired nor replaced by another: the caller gets no folder.
    EXPECT_FALSE(VellApplicationDelegate::lockFolder());
}

TEST(VellApplicationDelegate, AProcessAgeCountsFromItsOwnStart) {
    // An age counted from boot would also pass the lower bound; the upper bound catches it on a
    // machine that has been up for more than an hour.
    const std::optional<double> age = VellApplicationDelegate::processAge();
    ASSERT_TRUE(age);
    EXPECT_GE(*age, 0.0);
    // This test program started before this case, and within the hour.
    EXPECT_LT(*age, 3600.0);
}

} // namespace
} // namespace vell
