/*
 * Runs MicrophoneCaptureStartup::open in fake time against a scripted recorder and checks which
 * route it ends on, how often it tries, and which error it throws. A pass reads the device list,
 * selects a route and starts it; a failed start is retired, and a pause leads to the next pass
 * until a start succeeds or a limit ends the call. The fixture's callbacks write to one log, so
 * most expectations compare the exact order of calls. Budget and Bluetooth window are checked
 * against the timeline's elapsed seconds.
 */
#include "Capture/MicrophoneCaptureStartup.hpp"

#include "Base/CancellationError.hpp"
#include "CaptureTimeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vell {
namespace {

using testing::CaptureTimeline;
using testing::route;
using testing::ScriptedRecorder;
using testing::ScriptedStartFailure;
using Strings = std::vector<std::string>;

// The recorder keeps a reference to the timeline, so the timeline has to be declared first. The
// option callbacks capture the fixture, which therefore has to outlive the tasks it opens.
class MicrophoneCaptureStartupTest : public ::testing::Test {
  protected:
    CaptureTimeline timeline;
    ScriptedRecorder recorder{timeline};
    // Read by isCurrent; setting it to false makes the call under test end in CancellationError.
    bool current = true;

    // The controller's settings: 10 s budget, 0.3 s pauses, 5 s Bluetooth window.
    MicrophoneCaptureStartup::Options options() {
        MicrophoneCaptureStartup::Options o;
        o.budget = 10;
        o.retryDelay = 0.3;
        o.bluetoothWindow = 5;
        o.isCurrent = [this] { return current; };
        o.snapshot = [this](double left) { return recorder.snapshot(left); };
        o.start = [this](MicrophoneRoute r, double timeout) { return recorder.start(std::move(r), timeout); };
        o.retire = [this] { recorder.retire(); };
        // An exception_ptr does not reveal its type, so the error is rethrown to be inspected. A
        // scripted failure carries its own answer; other exceptions count as final.
        o.isRetryable = [](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const ScriptedStartFailure& failure) {
                return failure.retryable;
            } catch (...) {
                return false;
            }
        };
        o.onUnavailable = [this](const MicrophoneRoute& r) { recorder.record("unavailable " + r.name); };
        o.onRetry = [this](int n) { recorder.record("retry " + std::to_string(n)); };
        return o;
    }

    // Drives the call to its end and returns the finished task, whose result() gives the route or
    // rethrows the error. Stepping stops at 120 s of fake time, so a call that hangs fails the
    // isDone check instead of blocking the run.
    Task<MicrophoneRoute> open(MicrophoneCaptureStartup::Options o) {
        auto task = MicrophoneCaptureStartup::open(std::move(o), timeline.clock, timeline.timers);
        timeline.runToCompletion(task);
        EXPECT_TRUE(task.isDone());
        return task;
    }

    static void expectNoInput(const Task<MicrophoneRoute>& task) {
        EXPECT_THROW((void)task.result(), MicrophoneCaptureStartup::Failure);
    }

    // The attempt whose error the call threw.
    static int thrownAttempt(const Task<MicrophoneRoute>& task) {
        // Attempts are numbered from 1, because the recorder counts a start before it can fail.
        // The 0 returned below therefore means that no scripted failure was thrown.
        try {
            (void)task.result();
        } catch (const ScriptedStartFailure& failure) {
            return failure.attempt;
        } catch (...) {
        }
        return 0;
    }
};

TEST_F(MicrophoneCaptureStartupTest, NoBudgetFailsWithoutReadingDevices) {
    for (double budget : {0.0, -1.0}) {
        auto o = options();
        o.budget = budget;
        auto task = open(o);
        expectNoInput(task);
    }
    EXPECT_TRUE(recorder.log.empty());
}

TEST_F(MicrophoneCaptureStartupTest, StartsTheSelectedRouteWithAThreeSecondTimeout) {
    // USB is listed second but carries the default flag, so taking the first entry would fail this
    // test.
    recorder.routes = {route(1, "Built-in", "B", false, false, true, true), route(2, "USB", "U", true)};
    recorder.script = [](const MicrophoneRoute&) { return ScriptedRecorder::StartOutcome{0.2, true}; };
    auto task = open(options());
    EXPECT_EQ(task.result().name, "USB");
    EXPECT_EQ(recorder.log, (Strings{"snapshot", "start USB"}));
    EXPECT_EQ(recorder.startTimeouts, (std::vector<double>{3.0}));
    // No fake time passes before the first device list, so it is offered the whole budget.
    EXPECT_DOUBLE_EQ(recorder.lastSecondsLeft, 10.0);
}

TEST_F(MicrophoneCaptureStartupTest, ThreeEmptyPassesFailAfterTwoPauses) {
    auto task = open(options());
    expectNoInput(task);
    EXPECT_EQ(recorder.log, (Strings{"snapshot", "retry 1", "snapshot", "retry 2", "snapshot"}));
    // A pause of 0.3 s ends on a step of 1/128 s, at about 0.305 s, so two pauses take slightly
    // more than 0.6 s.
    EXPECT_NEAR(timeline.elapsed(), 0.6, 0.02);
}

TEST_F(MicrophoneCaptureStartupTest, RouteFailingTwiceIsExcludedThenEmptyPassesEnd) {
    // Passes one and two start the route and fail, which excludes it. Passes three, four and five
    // find nothing to select, and the third empty pass in a row ends the call. The retry number
    // counts on through both kinds of pass.
    recorder.routes = {route(57, "Desk Mic", std::nullopt, true)};
    bool excluded = false;
    auto o = options();
    // This replaces the fixture's callback, so it has to write the log entry itself.
    o.onUnavailable = [&](const MicrophoneRoute& r) {
        excluded = true;
        recorder.record("unavailable " + r.name);
    };
    auto task = open(o);
    expectNoInput(task); // the latest pass found no route, so not the start's error
    EXPECT_TRUE(excluded);
    EXPECT_EQ(recorder.log, (Strings{"snapshot", "start Desk Mic", "retire", "retry 1", "snapshot",
                                     "start Desk Mic", "retire", "unavailable Desk Mic", "retry 2",
                                     "snapshot", "retry 3", "snapshot", "retry 4", "snapshot"}));
}

TEST_F(MicrophoneCaptureStartupTest, ThirdFailedAttemptEndsTheCallWithItsOwnError) {
    // A fails twice and is excluded, then B's failure is the third attempt and ends the call
    // before C is tried. B failed just once, so it is not reported as unavailable.
    recorder.routes = {route(1, "A", "uid-a", true), route(2, "B", "uid-b"), route(3, "C", "uid-c")};
    auto task = open(options());
    EXPECT_EQ(thrownAttempt(task), 3);
    EXPECT_EQ(recorder.log, (Strings{"snapshot", "start A", "retire", "retry 1", "snapshot", "start A",
                                     "retire", "unavailable A", "retry 2", "snapshot", "start B", "retire"}));
}

TEST_F(MicrophoneCaptureStartupTest, NonRetryableErrorIsThrownAfterOneRetire) {
    recorder.routes = {route(1, "A", "uid-a", true), route(2, "B", "uid-b")};
    // The fields are seconds, succeeds and retryable: the start fails after 0.05 s with a final
    // error, so there is no pause and B is not tried.
    recorder.script = [](const MicrophoneRoute&) {
        return ScriptedRecorder::StartOutcome{0.05, false, false};
    };
    auto task = open(options());
    EXPECT_EQ(thrownAttempt(task), 1);
    EXPECT_EQ(recorder.log, (Strings{"snapshot", "start A", "retire"}));
}

TEST_F(MicrophoneCaptureStartupTest, ConnectingPreferredBluetoothGetsItsWindowThenFallsBack) {
    recorder.routes = {route(1, "Built-in", "builtin", true, false, true, true),
                       route(9, "Headset", "bt-headset", false, true, false)};
    recorder.script = [](const MicrophoneRoute&) { return ScriptedRecorder::StartOutcome{0.05, true}; };
    auto o = options();
    // The headset is listed but not available, and the built-in microphone could start at once.
    // The preference is what makes the call wait.
    o.preferredUID = "bt-headset";
    auto task = open(o);
    EXPECT_EQ(task.result().name, "Built-in");
    // Every pass of the window pauses instead of selecting; then the fallback starts.
    ASSERT_EQ(recorder.startTimes.size(), 1u);
    // The window is checked between pauses, so the fallback can start up to one pause after 5 s.
    // The upper tolerance is therefore 0.3 s plus some room for the steps.
    EXPECT_NEAR(recorder.startTimes[0], 5.0, 0.32);
    EXPECT_GE(recorder.startTimes[0], 5.0);
    // The entries end in different numbers, so they are counted by prefix.
    const auto retries = std::count_if(recorder.log.begin(), recorder.log.end(),
                                       [](const std::string& e) { return e.starts_with("retry"); });
    EXPECT_EQ(retries, 17); // 0, 0.3, ... 4.8 s
    EXPECT_EQ(recorder.log.back(), "start Built-in");
}

TEST_F(MicrophoneCaptureStartupTest, BluetoothThatConnectsDuringItsWindowIsUsed) {
    recorder.routes = {route(1, "Built-in", "builtin", true, false, true, true),
                       route(9, "Headset", std::string("bt"), false, true, false)};
    recorder.script = [](const MicrophoneRoute&) { return ScriptedRecorder::StartOutcome{0.05, true}; };
    auto o = options();
    o.preferredName = "Headset";
    auto task = MicrophoneCaptureStartup::open(o, timeline.clock, timeline.timers);
    spawn(timeline.executor, task);
    // Two seconds are well inside the 5 s window, and the available built-in microphone must still
    // be left alone.
    timeline.runFor(2.0);
    EXPECT_EQ(recorder.starts, 0);
    // The recorder returns its current routes at each snapshot, so the next pass sees the headset
    // as available.
    recorder.routes[1].isAvailable = true;
    timeline.runUntil([&] { return task.isDone(); });
    EXPECT_EQ(task.result().name, "Headset");
}

TEST_F(MicrophoneCaptureStartupTest, BluetoothFailuresInsideTheWindowNeitherCountNorExclude) {
    recorder.routes = {route(1, "Built-in", "builtin", false, false, true, true),
                       route(9, "Headset", "bt", true, true, true)};
    recorder.script = [](const MicrophoneRoute& r) {
        return ScriptedRecorder::StartOutcome{0.5, r.name == "Built-in"};
    };
    auto task = open(options());
    EXPECT_EQ(task.result().name, "Built-in");
    // Starts at 0, 0.8, 1.6, ... stay inside the 5 s window: more than three, none excluded. The
    // first failure after the window excludes the headset and selection falls back.
    const auto headsetStarts = std::count(recorder.log.begin(), recorder.log.end(), "start Headset");
    // A failed start of 0.5 s and a pause of 0.3 s make a cycle of about 0.8 s. The seventh start
    // begins near 4.8 s and fails near 5.3 s, past the window, so that failure counts.
    EXPECT_EQ(headsetStarts, 7);
    EXPECT_EQ(std::count(recorder.log.begin(), recorder.log.end(), "unavailable Headset"), 1);
    EXPECT_EQ(recorder.log.back(), "start Built-in");
    // One retire for each failed headset start; the capture that succeeded is kept.
    EXPECT_EQ(recorder.retires, 7);
}

TEST_F(MicrophoneCaptureStartupTest, StartTimeoutShrinksToTheTimeLeft) {
    struct Case {
        double snapshotSeconds;
        double timeout;
    };
    // The time-out is the smaller of 3 s and what the device list left of the 10 s: after 6.5 s
    // there are 3.5 s left, so 3 s; after 8 s it is 2 s.
    for (const Case c : {Case{0, 3.0}, Case{6.5, 3.0}, Case{8.0, 2.0}, Case{9.5, 0.5}}) {
        CaptureTimeline t;
        ScriptedRecorder r(t);
        r.routes = {route(1, "A", "uid-a", true)};
        r.snapshotSeconds = c.snapshotSeconds;
        r.script = [](const MicrophoneRoute&) { return ScriptedRecorder::StartOutcome{0.05, true}; };
        // The fixture's options point at its own recorder, so snapshot and start are redirected to
        // this case's recorder and its fresh timeline.
        auto o = options();
        o.snapshot = [&r](double left) { return r.snapshot(left); };
        o.start = [&r](MicrophoneRoute route, double timeout) { return r.start(std::move(route), timeout); };
        auto task = MicrophoneCaptureStartup::open(o, t.clock, t.timers);
        t.runToCompletion(task);
        ASSERT_EQ(r.startTimeouts.size(), 1u);
        EXPECT_NEAR(r.startTimeouts[0], c.timeout, 1e-9) << c.snapshotSeconds;
    }
}

TEST_F(MicrophoneCaptureStartupTest, SpentBudgetThrowsTheLatestStartError) {
    recorder.routes = {route(1, "A", "uid-a", true), route(2, "B", "uid-b")};
    // The start uses its full 3 s and fails. With the 0.3 s pause, the second device list begins
    // with about 6.7 s left.
    recorder.script = [](const MicrophoneRoute&) { return ScriptedRecorder::StartOutcome{3.0}; };
    auto o = options();
    o.snapshot = [this](double left) {
        // The second device list hangs past the end of the budget.
        recorder.snapshotSeconds = recorder.starts == 0 ? 0 : 20;
        return recorder.snapshot(left);
    };
    auto task = open(o);
    // The budget ran out while the list was being read, so the error of start 1 is thrown rather
    // than the no-input Failure.
    EXPECT_EQ(thrownAttempt(task), 1);
    EXPECT_EQ(recorder.log, (Strings{"snapshot", "start A", "retire", "retry 1", "snapshot"}));
    EXPECT_NEAR(recorder.lastSecondsLeft, 6.7, 0.02);
}

TEST_F(MicrophoneCaptureStartupTest, SuccessForAReplacedDictationIsRetiredAndCancelled) {
    recorder.routes = {route(1, "A", "uid-a", true)};
    recorder.script = [this](const MicrophoneRoute&) {
        // The flag flips as the start begins, so the start still succeeds and the check after it
        // has to discard the capture.
        current = false; // the user starts another dictation while this one opens
        return ScriptedRecorder::StartOutcome{0.1, true};
    };
    auto task = open(options());
    EXPECT_THROW((void)task.result(), CancellationError);
    EXPECT_EQ(recorder.log, (Strings{"snapshot", "start A", "retire"}));
}

TEST_F(MicrophoneCaptureStartupTest, NotCurrentAtTheFirstCheckReadsNothing) {
    current = false;
    auto task = open(options());
    EXPECT_THROW((void)task.result(), CancellationError);
    EXPECT_TRUE(recorder.log.empty());
}

TEST_F(MicrophoneCaptureStartupTest, CancellationEndsAPauseOrAStart) {
    // During a pause between empty passes.
    {
        auto task = MicrophoneCaptureStartup::open(options(), timeline.clock, timeline.timers);
        spawn(timeline.executor, task);
        timeline.runFor(0.1);
        task.cancel();
        // The limit is total elapsed time, not extra time. Ending by 0.2 s shows that cancellation
        // cuts the 0.3 s pause short.
        timeline.runUntil([&] { return task.isDone(); }, 0.2);
        ASSERT_TRUE(task.isDone());
        EXPECT_THROW((void)task.result(), CancellationError);
        EXPECT_EQ(recorder.log, (Strings{"snapshot", "retry 1"}));
    }
    // During a start: the half-started capture is retired.
    {
        CaptureTimeline t;
        ScriptedRecorder r(t);
        r.routes = {route(1, "A", "uid-a", true)};
        r.script = [](const MicrophoneRoute&) { return ScriptedRecorder::StartOutcome{2.0, true}; };
        auto o = options();
        o.snapshot = [&r](double left) { return r.snapshot(left); };
        o.start = [&r](MicrophoneRoute route, double timeout) { return r.start(std::move(route), timeout); };
        // Without this redirect the retire would go to the fixture's log and be missing from the
        // one compared below.
        o.retire = [&r] { r.retire(); };
        auto task = MicrophoneCaptureStartup::open(o, t.clock, t.timers);
        spawn(t.executor, task);
        t.runFor(1.0);
        task.cancel();
        // The start would finish at 2 s, so ending by 1.5 s shows that it was interrupted.
        t.runUntil([&] { return task.isDone(); }, 1.5);
        ASSERT_TRUE(task.isDone());
        EXPECT_THROW((void)task.result(), CancellationError);
        EXPECT_EQ(r.log, (Strings{"snapshot", "start A", "retire"}));
    }
}

TEST_F(MicrophoneCaptureStartupTest, MachineSleepDuringAPauseDoesNotSpendTheBudget) {
    recorder.routes = {};
    auto task = MicrophoneCaptureStartup::open(options(), timeline.clock, timeline.timers);
    spawn(timeline.executor, task);
    // Runs the first, empty pass up to its pause without moving time, so the sleep below falls
    // inside the pause.
    timeline.settle();
    ASSERT_EQ(recorder.log, (Strings{"snapshot", "retry 1"}));
    recorder.routes = {route(1, "A", "uid-a", true)};
    recorder.script = [](const MicrophoneRoute&) { return ScriptedRecorder::StartOutcome{0.05, true}; };
    timeline.systemSleep(3600); // the pause ends on the continuous clock
    timeline.runUntil([&] { return task.isDone(); });
    EXPECT_EQ(task.result().name, "A");
    EXPECT_EQ(recorder.startTimeouts, (std::vector<double>{3.0}));
    // The uptime clock stood still during the hour, so the second pass still has the full 10 s.
    EXPECT_NEAR(recorder.lastSecondsLeft, 10.0, 1e-9);
}

} // namespace
} // namespace vell
