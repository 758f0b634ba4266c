/*
 * Pins which worker commands are accepted for a given worker state and which violation is reported
 * otherwise. Guard::check returns the action on success and throws Guard::Failure on refusal. The
 * checks have a fixed order, version, epoch, action name, then session and capture state, so a
 * command with several faults reports the first of them.
 */
#include "Protocols/AudioWorkerCommandGuard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

using Guard = AudioWorkerCommandGuard;
using Violation = Guard::Violation;

// The two epochs differ only in their last byte, as do the two sessions, so a comparison that
// stopped early would be caught.
const Uuid kCommandEpoch = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid kOtherEpoch = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E60");
const Uuid kCommandSession = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
const Uuid kOtherSession = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F1");

AudioWorkerCommand command(std::string action, Uuid session = kCommandSession, Uuid epoch = kCommandEpoch) {
    return AudioWorkerCommand(std::move(action), session, std::nullopt, std::nullopt, epoch);
}

// Capture is open here although no session is active, so a refused "stop" can be blamed on the
// session alone.
const Guard::State kIdle{.epoch = kCommandEpoch, .activeSession = std::nullopt, .captureOpen = true};
const Guard::State kRecording{.epoch = kCommandEpoch, .activeSession = kCommandSession, .captureOpen = true};

// An empty state has no epoch yet, so "start" passes with an epoch that kIdle would refuse.
// "prepare" and "shutdown" pass without captureOpen being set.
TEST(AudioWorkerCommandGuard, AcceptsEachActionInItsState) {
    struct Case {
        AudioWorkerCommand command;
        Guard::State state;
        Guard::Action action;
    };
    const std::vector<Case> cases = {
        {command("start", kCommandSession, kOtherEpoch), Guard::State{},
         Guard::Action::start}, // first command fixes the epoch
        {command("start"), kIdle, Guard::Action::start},
        {command("prepare"), Guard::State{.epoch = kCommandEpoch}, Guard::Action::prepare},
        {command("invalidate"), kIdle, Guard::Action::invalidate},
        {command("shutdown"), Guard::State{.epoch = kCommandEpoch}, Guard::Action::shutdown},
        {command("stop"), kRecording, Guard::Action::stop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Guard::check(c.command, c.state), c.action) << c.command.action;
    }
}

TEST(AudioWorkerCommandGuard, EveryViolationIsRefusedInTheWorkersOrder) {
    AudioWorkerCommand version3 = command("start");
    version3.protocolVersion = 3;
    // Wrong in version, epoch and action at once; the expected unsupportedVersion proves that the
    // version is looked at first.
    AudioWorkerCommand version3ForeignEpoch = command("dance", kCommandSession, kOtherEpoch);
    version3ForeignEpoch.protocolVersion = 3;
    struct Case {
        const char* name;
        AudioWorkerCommand command;
        Guard::State state;
        Violation violation;
    };
    const std::vector<Case> cases = {
        {"version 3", version3, kIdle, Violation::unsupportedVersion},
        {"version before epoch", version3ForeignEpoch, kIdle, Violation::unsupportedVersion},
        {"another epoch", command("start", kCommandSession, kOtherEpoch), kIdle, Violation::foreignEpoch},
        {"epoch before action", command("dance", kCommandSession, kOtherEpoch), kIdle, Violation::foreignEpoch},
        {"unknown action", command("dance"), kIdle, Violation::unknownAction},
        {"actions are case-sensitive", command("Start"), kIdle, Violation::unknownAction},
        {"empty action", command(""), kIdle, Violation::unknownAction},
        {"second start", command("start", kOtherSession), kRecording, Violation::sessionActive},
        {"prepare while recording", command("prepare"), kRecording, Violation::sessionActive},
        {"invalidate while recording", command("invalidate"), kRecording, Violation::sessionActive},
        {"shutdown while recording", command("shutdown"), kRecording, Violation::sessionActive},
        {"stop without session", command("stop"), kIdle, Violation::notActiveSession},
        {"stop for another session", command("stop", kOtherSession), kRecording, Violation::notActiveSession},
        {"stop without capture", command("stop"), Guard::State{.epoch = kCommandEpoch, .activeSession = kCommandSession},
         Violation::noOpenCapture},
    };
    for (const Case& c : cases) {
        // A try block is used instead of EXPECT_THROW because the caught failure's case and text
        // are checked too. ADD_FAILURE is reached only when check returns, that is, when the
        // command was wrongly accepted.
        try {
            Guard::check(c.command, c.state);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Guard::Failure& failure) {
            EXPECT_EQ(failure.errorCase(), c.violation) << c.name;
            EXPECT_FALSE(std::string(failure.what()).empty());
        }
    }
    // Pins the exit status as a fixed value, so changing the constant fails here.
    EXPECT_EQ(Guard::Failure::exitStatus, 2);
}

} // namespace
} // namespace vell
