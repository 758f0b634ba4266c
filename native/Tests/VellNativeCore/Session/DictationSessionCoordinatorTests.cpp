/*
 * Tests the coordinator that takes one dictation at a time from begin to finish through an ordered
 * set of stages. begin hands out a generation, and later steps must present it, so work left over
 * from an ended dictation is refused or ignored. The tests use reach to bring a coordinator to a
 * chosen stage and expectFailure to check that a refused call throws the right case and changes
 * nothing. Ending a dictation, whether by finish, fail or cancel, returns to idle and drops the
 * settings, but the endings differ in whether the generation survives.
 */
#include "Session/DictationSessionCoordinator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

namespace vell {
namespace {

// Stands in for the application's settings record, which the coordinator only carries.
struct FakeSettings {
    std::string microphone;
    // Comparing whole coordinators and their configuration relies on this equality.
    friend bool operator==(const FakeSettings&, const FakeSettings&) = default;
};

using Coordinator = DictationSessionCoordinator<FakeSettings>;
using Stage = Coordinator::Stage;
using Failure = Coordinator::Failure;
using FailureCase = DictationSessionFailureCase;

// The forward path to each stage (recovering is reached through listening).
Coordinator reach(Stage target, Uuid& generation) {
    // Order matters, since each entry must be a legal advance from the one before it. Recovering
    // is left out because it is a side branch off listening.
    static const Stage path[] = {Stage::listening, Stage::stopping,   Stage::recognizing,
                                 Stage::cleaning,  Stage::delivering, Stage::persisting};
    Coordinator coordinator;
    // For idle the caller gets the generation a new coordinator already holds, which lets tests
    // show that even this matching value is refused while nothing is active.
    generation = coordinator.generation();
    if (target == Stage::idle) return coordinator;
    // begin replaces the idle generation, so the value must be taken again here or every advance
    // below would throw as stale.
    generation = coordinator.begin(FakeSettings{"mic"});
    if (target == Stage::starting) return coordinator;
    if (target == Stage::recovering) {
        coordinator.advance(generation, Stage::listening);
        coordinator.advance(generation, Stage::recovering);
        return coordinator;
    }
    for (const Stage stage : path) {
        coordinator.advance(generation, stage);
        // Stops once the target is reached. For cleaning the loop makes four advances: listening,
        // stopping, recognizing, cleaning.
        if (stage == target) break;
    }
    return coordinator;
}

// Runs `op` and checks it throws `expected` and leaves the coordinator exactly as it was.
void expectFailure(Coordinator& coordinator, FailureCase expected,
                   const std::function<void(Coordinator&)>& op) {
    // A full copy taken before the call, so a partial change made ahead of the throw shows up in
    // the final comparison.
    const Coordinator before = coordinator;
    try {
        op(coordinator);
        // Does not end the function, so an operation that wrongly succeeds is also compared with
        // the copy.
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.errorCase(), expected);
    }
    EXPECT_TRUE(coordinator == before);
}

TEST(DictationSessionCoordinatorTests, StageRawValuesAndPhases) {
    const std::pair<const char*, DictationPhase> rows[] = {
        {"idle", DictationPhase::idle},
        {"starting", DictationPhase::idle},
        {"listening", DictationPhase::listening},
        {"recovering", DictationPhase::listening},
        {"stopping", DictationPhase::listening},
        {"recognizing", DictationPhase::transcribing},
        {"cleaning", DictationPhase::transcribing},
        {"delivering", DictationPhase::transcribing},
        {"persisting", DictationPhase::transcribing},
    };
    // Must be fatal: the loop indexes allCases by the table's size, and a shorter list would be
    // read past its end.
    ASSERT_EQ(Stage::allCases().size(), std::size(rows));
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const Stage stage = Stage::allCases()[index];
        EXPECT_EQ(static_cast<std::size_t>(stage.value()), index);
        EXPECT_EQ(stage.rawValue(), rows[index].first);
        EXPECT_EQ(Stage::fromRawValue(rows[index].first), stage);
        Uuid generation;
        // The lifecycle phase lags behind the stage at both ends: starting still counts as idle,
        // because capture has not begun, and stopping still counts as listening until recognizing
        // is entered.
        EXPECT_EQ(reach(stage, generation).lifecycle().phase(), rows[index].second) << rows[index].first;
    }
    EXPECT_FALSE(Stage::fromRawValue("Idle"));
    EXPECT_FALSE(Stage::fromRawValue(""));
}

TEST(DictationSessionCoordinatorTests, NewCoordinatorIsIdle) {
    const Coordinator a;
    const Coordinator b;
    EXPECT_EQ(a.stage(), Stage::idle);
    EXPECT_FALSE(a.configuration());
    EXPECT_FALSE(a.deliveryCommitted());
    EXPECT_FALSE(a.generation().isNil());
    // Generations differ between coordinators too, so one taken from another instance does not
    // match by accident.
    EXPECT_NE(a.generation(), b.generation());
}

// Every (from, to) pair of advance: the allowed edges, and the failure of every other one.
TEST(DictationSessionCoordinatorTests, AdvanceFollowsTheStageTableExactly) {
    const std::set<std::pair<Stage::Value, Stage::Value>> allowed = {
        {Stage::starting, Stage::listening},    {Stage::listening, Stage::recovering},
        {Stage::listening, Stage::stopping},    {Stage::recovering, Stage::listening},
        {Stage::recovering, Stage::stopping},   {Stage::stopping, Stage::recognizing},
        {Stage::recognizing, Stage::cleaning},  {Stage::cleaning, Stage::delivering},
        {Stage::delivering, Stage::persisting},
    };
    for (const Stage from : Stage::allCases()) {
        for (const Stage to : Stage::allCases()) {
            SCOPED_TRACE(std::string(from.rawValue()) + " -> " + std::string(to.rawValue()));
            Uuid generation;
            Coordinator coordinator = reach(from, generation);
            ASSERT_EQ(coordinator.stage(), from);
            // Nine stages give 81 pairs, of which 9 are edges. The other 72 must fail: the 9 from
            // idle as stale and the remaining 63 as invalid transitions.
            const bool edge = allowed.count({from.value(), to.value()}) > 0;
            // canAdvance looks at the two stages alone, with no generation, so it can be compared
            // with the table directly.
            EXPECT_EQ(from.canAdvance(to), edge);
            if (edge) {
                coordinator.advance(generation, to);
                EXPECT_EQ(coordinator.stage(), to);
                // Entering persisting is the moment the delivery becomes committed; no earlier
                // edge sets the flag.
                EXPECT_EQ(coordinator.deliveryCommitted(), to == Stage::persisting);
                EXPECT_EQ(coordinator.configuration(), FakeSettings{"mic"});
            } else {
                // From idle every advance is stale, never an invalid transition.
                const FailureCase expected =
                    from == Stage::idle ? FailureCase::staleSession : FailureCase::invalidTransition;
                expectFailure(coordinator, expected, [&](Coordinator& c) { c.advance(generation, to); });
            }
            // An old generation is stale whatever the edge.
            if (from != Stage::idle) {
                // After a successful edge the coordinator already stands in `to`, and advancing to
                // the same stage is not an edge. Getting staleSession and not invalidTransition
                // therefore shows that the generation is checked before the stage.
                expectFailure(coordinator, FailureCase::staleSession,
                              [&](Coordinator& c) { c.advance(Uuid::random(), to); });
            }
        }
    }
}

TEST(DictationSessionCoordinatorTests, RecoveringReturnsToListeningAnyNumberOfTimes) {
    Uuid generation;
    Coordinator coordinator = reach(Stage::listening, generation);
    // Each round goes out and back with the same generation, so a recovery neither renews it nor
    // uses up a limited number of attempts.
    for (int round = 0; round < 3; ++round) {
        coordinator.advance(generation, Stage::recovering);
        coordinator.advance(generation, Stage::listening);
    }
    EXPECT_EQ(coordinator.stage(), Stage::listening);
}

TEST(DictationSessionCoordinatorTests, BeginWhileActiveIsBusyAndKeepsTheFirst) {
    Coordinator coordinator;
    const Uuid first = coordinator.begin(FakeSettings{"first"});
    EXPECT_EQ(first, coordinator.generation());
    EXPECT_EQ(coordinator.stage(), Stage::starting);
    // The refused settings must not leak in: the first dictation keeps both its generation and its
    // configuration.
    expectFailure(coordinator, FailureCase::busy, [](Coordinator& c) { c.begin(FakeSettings{"second"}); });
    EXPECT_EQ(coordinator.generation(), first);
    EXPECT_EQ(coordinator.configuration(), FakeSettings{"first"});

    // Busy in every active stage, including after the delivery.
    for (const Stage stage : Stage::allCases()) {
        if (stage == Stage::idle) continue;
        Uuid generation;
        Coordinator active = reach(stage, generation);
        expectFailure(active, FailureCase::busy, [](Coordinator& c) { c.begin(FakeSettings{}); });
    }
}

TEST(DictationSessionCoordinatorTests, ConfigureStartingOnlyWhileStarting) {
    Uuid generation;
    Coordinator coordinator = reach(Stage::starting, generation);
    // Replaces the settings given to begin, here "mic" by "loaded", without changing the stage or
    // needing a new generation.
    coordinator.configureStarting(generation, FakeSettings{"loaded"});
    EXPECT_EQ(coordinator.configuration(), FakeSettings{"loaded"});
    expectFailure(coordinator, FailureCase::staleSession,
                  [](Coordinator& c) { c.configureStarting(Uuid::random(), FakeSettings{"x"}); });

    coordinator.advance(generation, Stage::listening);
    // The generation is still current, so this failure comes from the stage alone: settings are
    // fixed once listening starts.
    expectFailure(coordinator, FailureCase::invalidTransition,
                  [&](Coordinator& c) { c.configureStarting(generation, FakeSettings{"late"}); });

    Coordinator idle;
    const Uuid idleGeneration = idle.generation();
    // The generation matches, yet the call is stale, because a generation counts only while a
    // dictation is active.
    expectFailure(idle, FailureCase::staleSession,
                  [&](Coordinator& c) { c.configureStarting(idleGeneration, FakeSettings{"x"}); });
}

TEST(DictationSessionCoordinatorTests, CheckNeedsTheCurrentActiveGeneration) {
    Uuid generation;
    Coordinator coordinator = reach(Stage::cleaning, generation);
    EXPECT_NO_THROW(coordinator.check(generation));
    expectFailure(coordinator, FailureCase::staleSession, [](Coordinator& c) { c.check(Uuid::random()); });
    Coordinator idle;
    const Uuid idleGeneration = idle.generation();
    expectFailure(idle, FailureCase::staleSession, [&](Coordinator& c) { c.check(idleGeneration); });
}

TEST(DictationSessionCoordinatorTests, RequestStopOnlyFromCaptureStages) {
    for (const Stage stage : Stage::allCases()) {
        SCOPED_TRACE(std::string(stage.rawValue()));
        Uuid generation;
        Coordinator coordinator = reach(stage, generation);
        const Coordinator before = coordinator;
        // Unlike advance, requestStop reports a refusal through its result and does not throw, so
        // a late or repeated stop needs no error handling.
        EXPECT_FALSE(coordinator.requestStop(Uuid::random()));
        EXPECT_TRUE(coordinator == before);
        // Starting is not a capture stage, so a stop requested that early is dropped and not
        // remembered for later.
        const bool claims = stage == Stage::listening || stage == Stage::recovering;
        EXPECT_EQ(coordinator.requestStop(generation), claims);
        EXPECT_EQ(coordinator.stage(), claims ? Stage(Stage::stopping) : stage);
        // A second stop request is dropped.
        EXPECT_FALSE(coordinator.requestStop(generation));
    }
}

TEST(DictationSessionCoordinatorTests, FinishOnlyAfterTheDeliveryIsCommitted) {
    Uuid generation;
    Coordinator coordinator = reach(Stage::delivering, generation);
    // In delivering the commitment is not yet made, so finish is refused even with the right
    // generation. The dictation has to pass through persisting first.
    expectFailure(coordinator, FailureCase::invalidTransition, [&](Coordinator& c) { c.finish(generation); });
    coordinator.advance(generation, Stage::persisting);
    expectFailure(coordinator, FailureCase::staleSession, [](Coordinator& c) { c.finish(Uuid::random()); });
    coordinator.finish(generation);
    EXPECT_EQ(coordinator.stage(), Stage::idle);
    EXPECT_FALSE(coordinator.configuration());
    // finish keeps the generation, so it is the idle stage that makes the old value stale in the
    // calls below, not a changed identifier.
    EXPECT_EQ(coordinator.generation(), generation);
    EXPECT_TRUE(coordinator.deliveryCommitted());

    // The finished generation is now stale everywhere.
    expectFailure(coordinator, FailureCase::staleSession, [&](Coordinator& c) { c.finish(generation); });
    expectFailure(coordinator, FailureCase::staleSession, [&](Coordinator& c) { c.check(generation); });
    expectFailure(coordinator, FailureCase::staleSession,
                  [&](Coordinator& c) { c.advance(generation, Stage::listening); });
    EXPECT_FALSE(coordinator.cancelActiveOperation());
    // The flag outlives the dictation, so callers can still ask after the end whether the last one
    // was delivered.
    EXPECT_TRUE(coordinator.deliveryCommitted());

    // Only the next begin clears the commitment.
    coordinator.begin(FakeSettings{"next"});
    EXPECT_FALSE(coordinator.deliveryCommitted());
}

TEST(DictationSessionCoordinatorTests, CancelActiveOperationBeforeDelivery) {
    for (const Stage stage : Stage::allCases()) {
        SCOPED_TRACE(std::string(stage.rawValue()));
        Uuid generation;
        Coordinator coordinator = reach(stage, generation);
        const Coordinator before = coordinator;
        const std::optional<Uuid> cancelled = coordinator.cancelActiveOperation();
        // Idle has nothing to cancel, and in persisting the delivery is already committed, so both
        // return an empty result and keep the generation.
        if (stage == Stage::idle || stage == Stage::persisting) {
            EXPECT_FALSE(cancelled);
            EXPECT_TRUE(coordinator == before);
            continue;
        }
        ASSERT_TRUE(cancelled);
        // The result is the generation that was ended, while the coordinator has already moved on
        // to a new one.
        EXPECT_EQ(*cancelled, generation);
        EXPECT_NE(coordinator.generation(), generation);
        EXPECT_EQ(coordinator.stage(), Stage::idle);
        EXPECT_FALSE(coordinator.configuration());
        EXPECT_EQ(coordinator.lifecycle(), DictationLifecycle());
        // Every step of the cancelled dictation is now refused.
        expectFailure(coordinator, FailureCase::staleSession, [&](Coordinator& c) { c.check(generation); });
        expectFailure(coordinator, FailureCase::staleSession,
                      [&](Coordinator& c) { c.advance(generation, Stage::listening); });
        expectFailure(coordinator, FailureCase::staleSession,
                      [&](Coordinator& c) { c.configureStarting(generation, FakeSettings{}); });
        expectFailure(coordinator, FailureCase::staleSession, [&](Coordinator& c) { c.finish(generation); });
        // Taken after the cancel, as the reference for the two calls that ignore an old generation
        // silently where the ones above throw.
        const Coordinator afterCancel = coordinator;
        EXPECT_FALSE(coordinator.requestStop(generation));
        coordinator.fail(generation);
        EXPECT_TRUE(coordinator == afterCancel);
    }
}

TEST(DictationSessionCoordinatorTests, CancelAndFailStillEndADeliveredDictation) {
    Uuid generation;
    Coordinator cancelled = reach(Stage::persisting, generation);
    // cancel is unconditional, where cancelActiveOperation would have declined at this stage. It
    // ends the dictation and draws a new generation, but leaves the commitment standing.
    cancelled.cancel();
    EXPECT_EQ(cancelled.stage(), Stage::idle);
    EXPECT_NE(cancelled.generation(), generation);
    EXPECT_FALSE(cancelled.configuration());
    EXPECT_TRUE(cancelled.deliveryCommitted());

    Coordinator failed = reach(Stage::persisting, generation);
    failed.fail(generation);
    EXPECT_EQ(failed.stage(), Stage::idle);
    // fail also ends a delivered dictation, but keeps the generation, which is what separates it
    // from cancel here.
    EXPECT_EQ(failed.generation(), generation);
    EXPECT_FALSE(failed.configuration());

    // cancel draws a new generation even when idle.
    Coordinator idle;
    const Uuid before = idle.generation();
    idle.cancel();
    EXPECT_NE(idle.generation(), before);
}

TEST(DictationSessionCoordinatorTests, FailKeepsTheGenerationAndIgnoresOthers) {
    Uuid generation;
    Coordinator coordinator = reach(Stage::recognizing, generation);
    const Coordinator before = coordinator;
    // A failure reported with a foreign generation is ignored without a throw, so it cannot end a
    // dictation it does not belong to.
    coordinator.fail(Uuid::random());
    EXPECT_TRUE(coordinator == before);

    coordinator.fail(generation);
    EXPECT_EQ(coordinator.stage(), Stage::idle);
    EXPECT_EQ(coordinator.generation(), generation);
    expectFailure(coordinator, FailureCase::staleSession,
                  [&](Coordinator& c) { c.advance(generation, Stage::cleaning); });
    EXPECT_FALSE(coordinator.requestStop(generation));
    // A second failure for the same dictation finds the coordinator idle and has no effect on the
    // stage, so reporting it twice does no harm.
    coordinator.fail(generation);
    EXPECT_EQ(coordinator.stage(), Stage::idle);

    // An old dictation's failure does not touch the next one.
    const Uuid next = coordinator.begin(FakeSettings{"next"});
    // begin has drawn a new generation, so the old one no longer matches and the new dictation
    // stays in starting with its own settings.
    coordinator.fail(generation);
    EXPECT_EQ(coordinator.stage(), Stage::starting);
    EXPECT_EQ(coordinator.generation(), next);
    EXPECT_EQ(coordinator.configuration(), FakeSettings{"next"});
}

} // namespace
} // namespace vell
