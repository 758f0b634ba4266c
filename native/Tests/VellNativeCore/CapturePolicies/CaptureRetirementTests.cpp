/*
 * Checks how CaptureRetirement closes a capture when several paths ask for it at once. finish()
 * starts a stop or joins the one pending for the same owner; when that stop ends, its audio goes
 * to one caller that is still current, and the pending stop is cleared. ScriptedStoppingRecorder
 * holds a stop open until finishStop. The usual order is therefore finish, settle so that the stop
 * begins, finishStop, settle again, and then a look at consumed and stops.
 */
#include "Capture/CaptureRetirement.hpp"

#include "Base/Async/Continuation.hpp"
#include "CaptureTimeline.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vell {
namespace {

using testing::CaptureTimeline;

// Builds two 16-bit mono samples from the marker, so audio made with different markers compares
// unequal and a test can tell which stop it came from.
PCM16Audio audio(std::uint8_t marker) {
    return PCM16Audio({marker, 0, marker, 0}, 16000, 1);
}

// Stands in for the recorder's stop, which needs a running audio worker: each stop waits until the
// test ends it with the audio it chooses.
class ScriptedStoppingRecorder {
  public:
    // Counts stops that began to run; stop() itself only builds the function and leaves this
    // unchanged.
    int stops = 0;
    std::vector<Continuation<std::optional<PCM16Audio>>> pendingStops;

    CaptureRetirement::Stop stop() {
        // The captured this lives in the function object, not in the coroutine, so after the
        // co_await only local variables are used.
        return [this]() -> Task<std::optional<PCM16Audio>> {
            ++stops;
            Continuation<std::optional<PCM16Audio>> done;
            // Stored before the wait so that finishStop can resume through this copy. The index of
            // a stop is the order in which it began.
            pendingStops.push_back(done);
            std::optional<PCM16Audio> result = co_await done;
            co_return result;
        };
    }

    void finishStop(std::size_t index, std::optional<PCM16Audio> result) {
        // at() throws if that stop has not begun, so a test has to settle between finish and this
        // call.
        pendingStops.at(index).resume(result);
    }
};

class CaptureRetirementTest : public ::testing::Test {
  protected:
    CaptureTimeline timeline;
    CaptureRetirement retirement;
    ScriptedStoppingRecorder recorder;
    Uuid session = Uuid::random(); // the controller's current dictation
    std::vector<std::pair<std::string, PCM16Audio>> consumed;

    // One path of the controller asking to close the capture of `owner`.
    Task<void> finish(Uuid owner, std::string caller) {
        // The current test reads session when it is called, not when finish is, so a test can
        // change the dictation while a stop is pending.
        auto task = retirement.finish(
            owner, recorder.stop(), [this, owner] { return session == owner; },
            [this, caller](PCM16Audio a) { consumed.emplace_back(caller, std::move(a)); });
        spawn(timeline.executor, task);
        return task;
    }
};

TEST_F(CaptureRetirementTest, ConcurrentCallersShareOneStopAndConsumeOnce) {
    const Uuid owner = session;
    std::vector<Task<void>> callers = {finish(owner, "shortcut"), finish(owner, "recovery"),
                                       finish(owner, "safety stop")};
    timeline.settle();
    EXPECT_EQ(recorder.stops, 1);
    recorder.finishStop(0, audio(7));
    timeline.settle();
    for (const auto& c : callers) {
        EXPECT_TRUE(c.isDone());
    }
    ASSERT_EQ(consumed.size(), 1u);
    EXPECT_EQ(consumed[0].first, "shortcut"); // the first to resume
    EXPECT_EQ(consumed[0].second, audio(7));

    // The stop was consumed: the next request for the same owner is a new stop.
    auto again = finish(owner, "late");
    timeline.settle();
    EXPECT_EQ(recorder.stops, 2);
    recorder.finishStop(1, std::nullopt);
    timeline.settle();
    EXPECT_TRUE(again.isDone());
    EXPECT_EQ(consumed.size(), 1u);
}

TEST_F(CaptureRetirementTest, InvalidateWhileWaitingConsumesNothingAndLetsTheStopFinish) {
    auto first = finish(session, "shortcut");
    auto second = finish(session, "recovery");
    timeline.settle();
    retirement.invalidate(); // the user cancelled
    // invalidate() did not end the stop: it is still pending and finishes here as usual, and only
    // its audio is dropped.
    recorder.finishStop(0, audio(1));
    timeline.settle();
    EXPECT_TRUE(first.isDone());
    EXPECT_TRUE(second.isDone());
    EXPECT_TRUE(consumed.empty());
    EXPECT_EQ(recorder.stops, 1);
}

TEST_F(CaptureRetirementTest, NewOwnerStartsItsOwnStopAndTheOldCallerDoesNotConsume) {
    const Uuid a = session;
    auto callerA = finish(a, "A");
    timeline.settle();
    const Uuid b = Uuid::random();
    session = b; // a new dictation began
    auto callerB = finish(b, "B");
    timeline.settle();
    EXPECT_EQ(recorder.stops, 2);

    session = a; // even where A passes its own current test, its stop was superseded
    recorder.finishStop(0, audio(1));
    timeline.settle();
    EXPECT_TRUE(callerA.isDone());
    EXPECT_TRUE(consumed.empty());

    // B's stop stayed pending while A's ended, so it can still deliver its own audio once B is
    // current again.
    session = b;
    recorder.finishStop(1, audio(2));
    timeline.settle();
    ASSERT_EQ(consumed.size(), 1u);
    EXPECT_EQ(consumed[0].first, "B");
    EXPECT_EQ(consumed[0].second, audio(2));
}

TEST_F(CaptureRetirementTest, StopWithoutAudioConsumesNothingAndClearsThePendingStop) {
    auto caller = finish(session, "shortcut");
    timeline.settle();
    recorder.finishStop(0, std::nullopt);
    timeline.settle();
    EXPECT_TRUE(caller.isDone());
    EXPECT_TRUE(consumed.empty());
    // A second stop shows that an ending without audio also clears the pending one. Otherwise this
    // caller would join the finished stop and the count would stay at 1.
    auto next = finish(session, "again");
    timeline.settle();
    EXPECT_EQ(recorder.stops, 2);
    // Ends the second stop too, so that its caller is not left suspended when the fixture is
    // destroyed.
    recorder.finishStop(1, std::nullopt);
    timeline.settle();
}

TEST_F(CaptureRetirementTest, CallerNoLongerCurrentLeavesThePendingStopInPlace) {
    const Uuid owner = session;
    auto early = finish(owner, "early");
    timeline.settle();
    session = Uuid::random(); // the dictation stops being current during the stop
    recorder.finishStop(0, audio(3));
    timeline.settle();
    EXPECT_TRUE(early.isDone());
    EXPECT_TRUE(consumed.empty());

    // The stop stays recorded for its owner: a later call gets the same audio, no second stop.
    session = owner;
    auto later = finish(owner, "later");
    timeline.settle();
    // No finishStop comes before this: the stop has already ended, so the caller takes the kept
    // result at once.
    EXPECT_TRUE(later.isDone());
    EXPECT_EQ(recorder.stops, 1);
    ASSERT_EQ(consumed.size(), 1u);
    EXPECT_EQ(consumed[0].first, "later");
    EXPECT_EQ(consumed[0].second, audio(3));
}

TEST_F(CaptureRetirementTest, CancellingAWaitingCallerDoesNotStopTheRecorderStop) {
    auto cancelled = finish(session, "cancelled");
    auto other = finish(session, "other");
    timeline.settle();
    cancelled.cancel();
    timeline.settle();
    // The cancellation must not reach the shared stop, because the other caller still waits for
    // its audio.
    EXPECT_FALSE(recorder.pendingStops.at(0).finished());
    recorder.finishStop(0, audio(4));
    timeline.settle();
    EXPECT_TRUE(cancelled.isDone());
    EXPECT_TRUE(other.isDone());
    // Only the count is checked; which of the two callers consumed the audio is left open.
    EXPECT_EQ(consumed.size(), 1u);
    EXPECT_EQ(recorder.stops, 1);
}

TEST_F(CaptureRetirementTest, FailingStopCountsAsNoAudio) {
    auto task = retirement.finish(
        session,
        []() -> Task<std::optional<PCM16Audio>> {
            throw std::runtime_error("the audio worker died");
            // Never reached, but it makes the lambda a coroutine, so the exception goes through
            // the task instead of leaving the plain call that creates it.
            co_return std::nullopt;
        },
        [] { return true; }, [this](PCM16Audio a) { consumed.emplace_back("x", std::move(a)); });
    timeline.runToCompletion(task, 1);
    ASSERT_TRUE(task.isDone());
    // The failure ends inside finish(): the caller's task completes normally and does not throw it
    // again.
    EXPECT_NO_THROW(task.result());
    EXPECT_TRUE(consumed.empty());
}

} // namespace
} // namespace vell
