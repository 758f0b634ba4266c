#pragma once

#include "Base/Uuid.hpp"
#include "Base/VellError.hpp"
#include "Protocols/AudioWorkerCommand.hpp"

#include <cstdint>
#include <optional>

namespace vell {

// What the audio worker accepts from the application. The worker ends with status 2 on any
// violation; the application's tests use the same rule to know what a worker will refuse.
struct AudioWorkerCommandGuard {
    enum class Action : std::uint8_t { start, stop, prepare, invalidate, shutdown };

    enum class Violation : std::uint8_t {
        unsupportedVersion, // protocolVersion other than 2
        foreignEpoch,       // an epoch other than the one the first command fixed
        unknownAction,
        sessionActive,    // start, prepare, invalidate or shutdown while a session runs
        notActiveSession, // stop without a session, or for another session
        noOpenCapture,    // stop with nothing to stop
    };

    class Failure : public CaseError<Failure, Violation> {
      public:
        explicit Failure(Violation violation);
        // The worker's exit status for every protocol violation.
        static constexpr int exitStatus = 2;
    };

    // The worker's state when a command arrives.
    struct State {
        std::optional<Uuid> epoch;         // fixed by the first command
        std::optional<Uuid> activeSession; // set by start, cleared when it stops
        bool captureOpen = false;          // an input is prepared or running
    };

    // Checks in the worker's order: version, epoch, action, then the action's state. On
    // success the worker adopts command.epoch. Throws Failure.
    static Action check(const AudioWorkerCommand& command, const State& state);
};

} // namespace vell
