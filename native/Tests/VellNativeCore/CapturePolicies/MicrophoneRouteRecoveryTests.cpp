/*
 * Checks how MicrophoneRouteRecovery decides that a running recording must change its microphone.
 * selectionChanged compares the active route with a selected one; confirm uses such a comparison,
 * waits for the device list to settle, refreshes it and answers with a reason or none; monitor
 * repeats a check at intervals while the recording is current and listening. The coroutines run on
 * the fake timeline, and the fixtures' flags are read through callbacks, so a test can change the
 * situation in the middle of a pause.
 */
#include "Capture/MicrophoneRouteRecovery.hpp"

#include "Base/CancellationError.hpp"
#include "CaptureTimeline.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using testing::CaptureTimeline;
using testing::route;
using Reason = MicrophoneRouteRecovery::Reason;
using MicrophoneRouteRecovery::selectionChanged;

// The raw values have to survive a round trip, and the enumerator's own spelling is not accepted
// as one.
TEST(MicrophoneRouteRecovery, ReasonRawValues) {
    for (auto [reason, raw] : {std::pair{Reason::captureStalled, "capture_stalled"},
                               std::pair{Reason::selectionChanged, "selection_changed"},
                               std::pair{Reason::inputDisconnected, "input_disconnected"}}) {
        EXPECT_EQ(MicrophoneRouteRecovery::rawValue(reason), raw);
        EXPECT_EQ(MicrophoneRouteRecovery::reasonFromRawValue(raw), reason);
    }
    EXPECT_EQ(MicrophoneRouteRecovery::reasonFromRawValue("captureStalled"), std::nullopt);
    EXPECT_EQ(MicrophoneRouteRecovery::reasonFromRawValue(""), std::nullopt);
}

TEST(MicrophoneRouteRecovery, SelectionChangedTable) {
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::uint32_t> activeID;
        std::optional<std::string> activeUID;
        std::optional<MicrophoneRoute> selected;
        bool changed;
    };
    // When both sides have a UID, the UIDs decide. When one side has a UID, the selection counts
    // as changed even if the identifiers match. When neither has one, the identifiers decide, and
    // two absent routes are equal.
    const Case cases[] = {
        {57, "A", route(60, "X", "A"), false}, // equal UIDs win over different identifiers
        {57, "A", route(57, "X", "B"), true},
        {57, none, route(57, "X"), false},
        {57, none, route(57, "X", "B"), true}, // one side has a UID
        {57, "A", route(57, "X"), true},
        {57, none, route(60, "X"), true},
        {std::nullopt, none, route(57, "X"), true},
        {std::nullopt, "A", route(57, "X"), true},
        {std::nullopt, none, std::nullopt, false},
        {57, none, std::nullopt, true},
        {std::nullopt, "A", std::nullopt, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(selectionChanged(c.activeID, c.activeUID, c.selected), c.changed) << "case " << i;
    }
}

// The recording is on route 57 ("usb"); the catalog's selection and the fresh lists are scripted.
class ConfirmTest : public ::testing::Test {
  protected:
    CaptureTimeline timeline;
    bool current = true;
    // Read by needsRecovery; a stall is reported ahead of a changed selection.
    bool stalled = false;
    int refreshes = 0;
    // What the refreshed device list holds when it is read; none when it cannot be read.
    std::optional<std::vector<MicrophoneRoute>> freshList;
    // Run by confirm 0.1 s into the 0.3 s settle delay when set, to change flags while the call is
    // waiting.
    std::function<void()> duringSettle;

    MicrophoneRouteRecovery::ConfirmOptions options(std::optional<MicrophoneRoute> selected) {
        MicrophoneRouteRecovery::ConfirmOptions o;
        o.activeID = 57;
        o.activeUID = "usb";
        o.selected = std::move(selected);
        o.settleDelay = 0.3;
        o.isCurrent = [this] { return current; };
        o.needsRecovery = [this] { return stalled; };
        // This lambda is a coroutine that reads `this` from its closure, so the closure has to
        // stay alive until the coroutine has finished.
        o.refreshSelection = [this]() -> Task<std::optional<std::vector<MicrophoneRoute>>> {
            ++refreshes;
            co_return freshList;
        };
        // Selection gets nothing but the route list, so in these tests the default flag decides
        // which route wins.
        o.select = [](const std::vector<MicrophoneRoute>& routes) {
            return MicrophoneRoute::select(routes, std::nullopt, std::nullopt, {});
        };
        return o;
    }

    // Returns the finished task, so a test can read the reason or expect the exception. The limit
    // of 5 s is far beyond the settle delay and turns a hang into a failed check.
    Task<std::optional<Reason>> confirm(MicrophoneRouteRecovery::ConfirmOptions o) {
        auto task = MicrophoneRouteRecovery::confirm(std::move(o), timeline.timers);
        spawn(timeline.executor, task);
        if (duringSettle) {
            timeline.runFor(0.1);
            duringSettle();
        }
        timeline.runUntil([&] { return task.isDone(); }, 5);
        EXPECT_TRUE(task.isDone());
        return task;
    }
};

TEST_F(ConfirmTest, StalledCaptureIsReportedWithoutPauseOrRefresh) {
    stalled = true;
    // The selection differs as well, which alone would lead to a pause and a refresh; the stall
    // has to be answered before either.
    auto task = MicrophoneRouteRecovery::confirm(options(route(60, "Other", "other", true)), timeline.timers);
    spawn(timeline.executor, task);
    timeline.settle(); // no time passes
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.result(), Reason::captureStalled);
    EXPECT_EQ(refreshes, 0);
}

TEST_F(ConfirmTest, UnchangedSelectionAnswersNoneAtOnce) {
    // Called directly and settled without moving time, so a settle delay before the answer would
    // leave the task unfinished.
    auto task = MicrophoneRouteRecovery::confirm(options(route(57, "USB", "usb", true)), timeline.timers);
    spawn(timeline.executor, task);
    timeline.settle();
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.result(), std::nullopt);
    EXPECT_EQ(refreshes, 0);
}

TEST_F(ConfirmTest, ChangeThatPersistsAfterSettlingIsReported) {
    // Route 57 is still listed but is no longer the selected one, which makes this a changed
    // selection and not a disconnection.
    freshList = std::vector{route(57, "USB", "usb"), route(60, "Other", "other", true)};
    auto task = confirm(options(route(60, "Other", "other", true)));
    EXPECT_EQ(task.result(), Reason::selectionChanged);
    EXPECT_EQ(refreshes, 1);
    EXPECT_GE(timeline.elapsed(), 0.3);
}

TEST_F(ConfirmTest, DeviceGoneAfterSettlingIsADisconnection) {
    // An empty list was read successfully, unlike std::nullopt, and it no longer holds the
    // recording's route.
    freshList = std::vector<MicrophoneRoute>{};
    auto task = confirm(options(std::nullopt));
    EXPECT_EQ(task.result(), Reason::inputDisconnected);
}

TEST_F(ConfirmTest, ListThatChangesBackDuringTheSettleDelayAnswersNone) {
    // The selection passed in says 60, but the fresh list selects 57 again, so the answer has to
    // come from the fresh list.
    freshList = std::vector{route(57, "USB", "usb", true), route(60, "Other", "other")};
    auto task = confirm(options(route(60, "Other", "other", true)));
    EXPECT_EQ(task.result(), std::nullopt);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(ConfirmTest, UnreadableFreshListAnswersNone) {
    // Without a list nothing can be confirmed, so the recording stays on its route.
    freshList = std::nullopt;
    auto task = confirm(options(route(60, "Other", "other", true)));
    EXPECT_EQ(task.result(), std::nullopt);
}

TEST_F(ConfirmTest, StallDuringTheSettleDelayWins) {
    // This list would confirm a change, so the result shows that the stall is looked at again
    // after the delay.
    freshList = std::vector{route(60, "Other", "other", true)};
    duringSettle = [this] { stalled = true; };
    auto task = confirm(options(route(60, "Other", "other", true)));
    EXPECT_EQ(task.result(), Reason::captureStalled);
}

TEST_F(ConfirmTest, DictationReplacedDuringTheSettleDelayCancels) {
    freshList = std::vector{route(60, "Other", "other", true)};
    duringSettle = [this] { current = false; };
    auto task = confirm(options(route(60, "Other", "other", true)));
    EXPECT_THROW((void)task.result(), CancellationError);
    // The check after the delay comes before the refresh, so a replaced dictation does not read
    // the devices.
    EXPECT_EQ(refreshes, 0);
}

TEST_F(ConfirmTest, NotCurrentOrCancelledThrowsBeforeAnything) {
    current = false;
    // With a stall pending as well, the exception shows that being current is checked before the
    // stall.
    stalled = true;
    auto task = confirm(options(route(60, "Other", "other", true)));
    EXPECT_THROW((void)task.result(), CancellationError);

    current = true;
    auto cancelled =
        MicrophoneRouteRecovery::confirm(options(route(60, "Other", "other", true)), timeline.timers);
    // Cancelled before it is spawned, with the stall still set, so cancellation too has to come
    // before the stall answer.
    cancelled.cancel();
    timeline.runToCompletion(cancelled, 1);
    EXPECT_THROW((void)cancelled.result(), CancellationError);
}

class MonitorTest : public ::testing::Test {
  protected:
    CaptureTimeline timeline;
    bool current = true;
    bool listening = true;
    double checkSeconds = 0;    // how long each check takes
    std::vector<double> checks; // elapsed seconds at the start of each check

    // Spawns the monitor with an interval of 0.5 s and returns at once; the test moves time itself
    // and has to end the task.
    Task<void> monitor() {
        auto task = MicrophoneRouteRecovery::monitor(
            0.5, [this] { return current; }, [this] { return listening; },
            [this]() -> Task<void> {
                // Taken before the sleep, so the entries are start times even when a check is
                // slow.
                checks.push_back(timeline.elapsed());
                if (checkSeconds > 0) {
                    co_await sleep(timeline.timers, checkSeconds);
                }
            },
            timeline.timers);
        spawn(timeline.executor, task);
        return task;
    }
};

TEST_F(MonitorTest, ChecksEveryIntervalMeasuredFromTheEndOfTheLastCheck) {
    checkSeconds = 0.25;
    auto task = monitor();
    timeline.runFor(2.9);
    // A check of 0.25 s and a pause of 0.5 s put the starts 0.75 s apart. A fixed 0.5 s beat would
    // give five checks by 2.9 s.
    ASSERT_EQ(checks.size(), 4u); // 0.5, 1.25, 2.0, 2.75
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_NEAR(checks[i], 0.5 + 0.75 * static_cast<double>(i), 0.02) << i;
    }
    EXPECT_FALSE(task.isDone());
    // At 2.9 s the fourth check is still running, from 2.75 to 3.0 s; cancelling then must still
    // end the monitor without an exception.
    task.cancel();
    timeline.runUntil([&] { return task.isDone(); }, 5);
    EXPECT_TRUE(task.isDone());
    EXPECT_NO_THROW(task.result());
}

TEST_F(MonitorTest, EndsWithinOneIntervalOnceNotCurrent) {
    auto task = monitor();
    timeline.runFor(1.1);
    EXPECT_EQ(checks.size(), 2u);
    current = false;
    const double stoppedAt = timeline.elapsed();
    timeline.runUntil([&] { return task.isDone(); }, 5);
    ASSERT_TRUE(task.isDone());
    // The flag is read after the pause under way, so the end may lag by up to one interval plus
    // one time step.
    EXPECT_LE(timeline.elapsed() - stoppedAt, 0.5 + CaptureTimeline::step);
    EXPECT_EQ(checks.size(), 2u);
}

TEST_F(MonitorTest, CurrentButNotListeningPausesWithoutChecking) {
    listening = false;
    auto task = monitor();
    timeline.runFor(3.0);
    EXPECT_TRUE(checks.empty());
    EXPECT_FALSE(task.isDone());
    listening = true;
    // The pause that began at 3.0 s ends at 3.5 s, so one check fits before 3.6 s.
    timeline.runFor(0.6);
    EXPECT_EQ(checks.size(), 1u);
    task.cancel();
    timeline.runUntil([&] { return task.isDone(); }, 5);
}

TEST_F(MonitorTest, CancellationDuringThePauseEndsWithoutAnotherCheck) {
    auto task = monitor();
    timeline.runFor(0.7);
    ASSERT_EQ(checks.size(), 1u);
    task.cancel();
    // No time passes here, so the task can finish only if cancellation breaks off the pause that
    // would run until 1.0 s.
    timeline.settle();
    EXPECT_TRUE(task.isDone());
    EXPECT_NO_THROW(task.result());
    timeline.runFor(2.0);
    EXPECT_EQ(checks.size(), 1u);
}

} // namespace
} // namespace vell
