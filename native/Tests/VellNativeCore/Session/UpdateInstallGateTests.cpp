/*
 * Drives the gate that holds back an install's relaunch while a dictation is busy. postpone either
 * lets the relaunch through at once or keeps the action; activityChanged then queues a check on
 * the executor, and that check runs the action if the session is idle by then. The fixture
 * replaces the main loop with a manual executor, so a test decides when queued checks run, and
 * logs every change and action in one list to compare their order. A last test repeats the path on
 * a real GLib context.
 */
#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Session/UpdateInstallGate.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

namespace vell {
namespace {

using Stage = DictationSessionCoordinatorBase::Stage;

// A gate on a manual main loop that records every onChange with the state it showed.
class UpdateInstallGateTests : public ::testing::Test {
  protected:
    void SetUp() override {
        gate_ = UpdateInstallGate::create(loop_);
        // The callback reads the gate's state while it is being notified, so an entry shows
        // whether installing was already set when the change was announced.
        gate_->setOnChange(
            [this] { events_.push_back(gate_->installing() ? "change:installing" : "change"); });
    }

    // The suffix is worked out when the action runs, not when it is made, so "second:installing"
    // proves that the gate was installing before it called the action.
    UpdateInstallGate::Action record(const std::string& name) {
        return [this, name] { events_.push_back(name + (gate_->installing() ? ":installing" : "")); };
    }

    // Declared before gate_, so it is destroyed after the gate that was created on it.
    ManualExecutor loop_;
    std::shared_ptr<UpdateInstallGate> gate_;
    std::vector<std::string> events_;
    bool busy_ = true;
    // The closure reads busy_ through the fixture on each call, so a test can change the answer
    // after handing it to activityChanged.
    UpdateInstallGate::BusyTest busyTest() {
        return [this] { return busy_; };
    }
};

TEST(UpdateInstallGateBusyTests, BusyWhenActiveTransitioningOrCancelling) {
    EXPECT_FALSE(UpdateInstallGate::isBusy(Stage::idle, false, false));
    EXPECT_TRUE(UpdateInstallGate::isBusy(Stage::idle, true, false));
    EXPECT_TRUE(UpdateInstallGate::isBusy(Stage::idle, false, true));
    // With both flags false the stage alone decides, and idle is the one stage that counts as not
    // busy.
    for (const Stage stage : Stage::allCases()) {
        EXPECT_EQ(UpdateInstallGate::isBusy(stage, false, false), stage != Stage::idle) << stage.rawValue();
    }
}

TEST_F(UpdateInstallGateTests, PostponeWhileIdleLetsTheRelaunchThrough) {
    // False means the action was not held. The gate does not run it either: the event list below
    // has no "resume" entry, and nothing is queued on the loop.
    EXPECT_FALSE(gate_->postpone(false, record("resume")));
    EXPECT_TRUE(gate_->installing());
    EXPECT_FALSE(gate_->deferred());
    EXPECT_FALSE(gate_->hasPending());
    EXPECT_EQ(events_, std::vector<std::string>{"change:installing"});
    EXPECT_EQ(loop_.runUntilIdle(), 0u);
}

TEST_F(UpdateInstallGateTests, HeldActionRunsOnceOnlyAfterTheLoopTurns) {
    const Uuid before = gate_->revision();
    EXPECT_TRUE(gate_->postpone(true, record("first")));
    EXPECT_NE(gate_->revision(), before);
    // A second postpone replaces the held action instead of adding to it, so "first" must not
    // appear in the log.
    EXPECT_TRUE(gate_->postpone(true, record("second")));
    EXPECT_TRUE(gate_->deferred());
    EXPECT_FALSE(gate_->installing());

    // Still busy when the check runs: nothing happens, the gate keeps waiting.
    gate_->activityChanged(busyTest());
    // The check is queued even though the session is busy, because the busy test is only consulted
    // when the loop runs it.
    EXPECT_EQ(loop_.pending(), 1u);
    EXPECT_EQ(loop_.runUntilIdle(), 1u);
    EXPECT_TRUE(gate_->deferred());
    EXPECT_TRUE(gate_->hasPending());

    // Idle now; the activity changes twice before the loop turns.
    busy_ = false;
    gate_->activityChanged(busyTest());
    // Two changes before one turn must still resume the action just once; the full event list
    // below would show a second run.
    gate_->activityChanged(busyTest());
    EXPECT_EQ(events_, (std::vector<std::string>{"change", "change"})); // nothing inline
    loop_.runUntilIdle();
    // Only the replacing action ran, once, after installing was announced.
    EXPECT_EQ(events_,
              (std::vector<std::string>{"change", "change", "change:installing", "second:installing"}));
    EXPECT_FALSE(gate_->deferred());
    EXPECT_TRUE(gate_->installing());
    EXPECT_FALSE(gate_->hasPending());

    gate_->activityChanged(busyTest()); // no longer deferred: starts nothing
    EXPECT_EQ(loop_.pending(), 0u);
}

TEST_F(UpdateInstallGateTests, BusyTestIsReadWhenTheCheckRuns) {
    gate_->postpone(true, record("resume"));
    busy_ = false;
    gate_->activityChanged(busyTest());
    busy_ = true; // a new recording started before the loop turned
    loop_.runUntilIdle();
    // The session was idle when the check was queued but busy when it ran, so the action stays
    // held until another activityChanged.
    EXPECT_TRUE(gate_->deferred());
    busy_ = false;
    gate_->activityChanged(busyTest());
    loop_.runUntilIdle();
    EXPECT_EQ(events_.back(), "resume:installing");
}

TEST_F(UpdateInstallGateTests, ActivityChangedWhileNotDeferredStartsNothing) {
    gate_->activityChanged(busyTest());
    EXPECT_EQ(loop_.pending(), 0u);
    EXPECT_TRUE(events_.empty());
}

TEST_F(UpdateInstallGateTests, ResetBeforeTheCheckRunsDropsTheHeldAction) {
    gate_->postpone(true, record("resume"));
    busy_ = false;
    gate_->activityChanged(busyTest());
    gate_->reset();
    EXPECT_FALSE(gate_->deferred());
    EXPECT_FALSE(gate_->installing());
    EXPECT_FALSE(gate_->hasPending());
    loop_.runUntilIdle();
    // One change comes from postpone and one from reset. The check that was already queued adds
    // nothing, since there is no action left to resume.
    EXPECT_EQ(events_, (std::vector<std::string>{"change", "change"}));

    // A reset gate can be used again, and an install can be announced without going through
    // postpone.
    gate_->installationWillBegin();
    EXPECT_TRUE(gate_->installing());
    EXPECT_EQ(events_.back(), "change:installing");
}

TEST_F(UpdateInstallGateTests, ANewPostponeOutdatesAScheduledCheck) {
    gate_->postpone(true, record("first"));
    busy_ = false;
    gate_->activityChanged(busyTest());
    gate_->postpone(true, record("second")); // new revision: the scheduled check stands down
    loop_.runUntilIdle();
    // Still deferred although busy_ is false, because the only queued check belonged to the first
    // postpone. The second action needs an activityChanged of its own.
    EXPECT_TRUE(gate_->deferred());
    gate_->activityChanged(busyTest());
    loop_.runUntilIdle();
    EXPECT_EQ(events_.back(), "second:installing");
}

TEST_F(UpdateInstallGateTests, CheckAfterTheGateIsGoneDoesNothing) {
    bool ran = false;
    gate_->postpone(true, [&ran] { ran = true; });
    busy_ = false;
    gate_->activityChanged(busyTest());
    // This resets the shared_ptr, not the gate: it drops the fixture's reference while a check is
    // still queued. The check is run and counted below, but must not reach the held action.
    gate_.reset();
    EXPECT_EQ(loop_.runUntilIdle(), 1u);
    EXPECT_FALSE(ran);
}

// The same on a real GLib main context: the held action waits for an iteration of the loop.
TEST(UpdateInstallGateMainContextTests, ResumesOnAnIterationOfTheMainContext) {
    GMainContext* context = g_main_context_new();
    {
        // The inner block destroys the gate and then the executor before the context they use is
        // released.
        MainExecutor executor(context);
        const std::shared_ptr<UpdateInstallGate> gate = UpdateInstallGate::create(executor);
        int resumed = 0;
        gate->postpone(true, [&resumed] { ++resumed; });
        gate->activityChanged([] { return false; });
        EXPECT_EQ(resumed, 0);
        // FALSE makes each iteration return without waiting, and the limit of 100 turns makes a
        // lost wake-up fail the test instead of hanging it.
        for (int turn = 0; turn < 100 && resumed == 0; ++turn)
            g_main_context_iteration(context, FALSE);
        EXPECT_EQ(resumed, 1);
        EXPECT_TRUE(gate->installing());
    }
    g_main_context_unref(context);
}

} // namespace
} // namespace vell
