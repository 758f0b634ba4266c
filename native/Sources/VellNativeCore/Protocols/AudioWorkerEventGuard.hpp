#pragma once

#include "Base/Uuid.hpp"
#include "Protocols/AudioWorkerEvent.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

namespace vell {

// What the application accepts from the audio worker for one recording. Pure: the recorder
// keeps the Expectation and, after acting on a verdict, updates it (route verified, one more
// chunk and its bytes).
struct AudioWorkerEventGuard {
    // A recording is refused beyond this many bytes of 16 kHz PCM (30 minutes).
    static constexpr std::uint64_t maximumRecordingBytes = 57'600'000;

    struct Expectation {
        Uuid epoch;   // the connection's
        Uuid session; // the current recording's
        std::optional<std::uint32_t> requestedDeviceID;
        std::optional<std::string> requestedDeviceUID;
        bool routeVerified = false;       // a "ready" was accepted in this recording
        std::uint64_t acceptedChunks = 0; // "audio" events accepted so far
        std::uint64_t recordedBytes = 0;  // their total size
    };

    enum class Outcome : std::uint8_t {
        ignore,       // an event of a session the connection gave up: keep reading
        confirmRoute, // "ready": record event.route and event.reusedPreparation (absent = false)
        acceptChunk,  // "audio": append event.samples, pass event.level on
        complete,     // "stopped": the recording is complete
        fail,         // the recording fails with `failure`
    };

    // How the recording fails; the recorder maps these onto its own errors.
    enum class Failure : std::uint8_t {
        invalidWorkerResponse,
        capacityExceeded,
        selectedInputUnavailable, // the worker reported "input_unavailable" or "route_changed"
        processingFailed,         // the worker reported any other failure, or none
    };

    // Which rule an invalid response broke, for logs and tests.
    enum class Fault : std::uint8_t {
        unsupportedVersion,
        foreignEpoch,
        foreignSession,
        missingRoute,
        routeMismatch,
        invalidSamples,
        chunkBeforeReady,
        sequenceOutOfOrder,
        stoppedCountMismatch,
        unexpectedKind,
    };

    struct Verdict {
        Outcome outcome;
        std::optional<Failure> failure;
        std::optional<Fault> fault; // only with invalidWorkerResponse

        friend bool operator==(const Verdict&, const Verdict&) = default;
    };

    // Checks in order: version, epoch, retired session (ignored), current session, then the
    // kind's own rules. A "failed" event's diagnostic, when present, is the recorder's to log.
    static Verdict check(const AudioWorkerEvent& event, const Expectation& expectation,
                         const std::unordered_set<Uuid>& retiredSessions);

    // A chunk both ends agree on: 2...16,384 bytes of whole 16-bit samples.
    static bool isValidChunk(std::span<const std::uint8_t> samples) noexcept;
};

} // namespace vell
