/*
 * Decides whether a command is acceptable in the worker's present state, returning its action or
 * throwing a Failure with a fixed sentence. check works on a const snapshot and changes nothing,
 * so adopting the epoch and tracking the session and capture are left to the caller.
 */
#include "Protocols/AudioWorkerCommandGuard.hpp"

namespace vell {

namespace {

const char* sentence(AudioWorkerCommandGuard::Violation violation) {
    using Violation = AudioWorkerCommandGuard::Violation;
    switch (violation) {
    case Violation::unsupportedVersion:
        return "The audio worker received a command with an unsupported protocol version.";
    case Violation::foreignEpoch:
        return "The audio worker received a command from another connection.";
    case Violation::unknownAction:
        return "The audio worker received an unknown command.";
    case Violation::sessionActive:
        return "The audio worker received a command that needs no recording while one was running.";
    case Violation::notActiveSession:
        return "The audio worker was asked to stop a recording that is not running.";
    case Violation::noOpenCapture:
        return "The audio worker was asked to stop without an open microphone.";
    }
    // Reached only by a value outside the enum, since each named case returns above.
    return "The audio worker received an invalid command.";
}

// The comparison is exact and case-sensitive: "Start" gives nullopt, which check reports as
// unknownAction.
std::optional<AudioWorkerCommandGuard::Action> actionFromRaw(std::string_view raw) {
    using Action = AudioWorkerCommandGuard::Action;
    if (raw == AudioWorkerCommand::actionStart) return Action::start;
    if (raw == AudioWorkerCommand::actionStop) return Action::stop;
    if (raw == AudioWorkerCommand::actionPrepare) return Action::prepare;
    if (raw == AudioWorkerCommand::actionInvalidate) return Action::invalidate;
    if (raw == AudioWorkerCommand::actionShutdown) return Action::shutdown;
    return std::nullopt;
}

} // namespace

AudioWorkerCommandGuard::Failure::Failure(Violation violation)
    : CaseError<Failure, Violation>(violation, sentence(violation)) {}

AudioWorkerCommandGuard::Action AudioWorkerCommandGuard::check(const AudioWorkerCommand& command,
                                                               const State& state) {
    // The version comes first because the other fields can only be judged under a known protocol.
    // When several rules are broken, the first one tested here is the one reported.
    if (command.protocolVersion != AudioWorkerCommand::version) throw Failure(Violation::unsupportedVersion);
    // Before the first command state.epoch is empty and any epoch passes.
    if (state.epoch && *state.epoch != command.epoch) throw Failure(Violation::foreignEpoch);
    const auto action = actionFromRaw(command.action);
    if (!action) throw Failure(Violation::unknownAction);
    switch (*action) {
    case Action::start:
    case Action::prepare:
    case Action::invalidate:
    case Action::shutdown:
        // Only a running session blocks these actions. captureOpen is not consulted, so start is
        // accepted while an input is merely prepared.
        if (state.activeSession) throw Failure(Violation::sessionActive);
        break;
    case Action::stop:
        // The session must be present and equal, so a stop meant for session A cannot end session
        // B.
        if (!state.activeSession || *state.activeSession != command.session) {
            throw Failure(Violation::notActiveSession);
        }
        if (!state.captureOpen) throw Failure(Violation::noOpenCapture);
        break;
    }
    return *action;
}

} // namespace vell
