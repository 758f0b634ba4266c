/*
 * Judges each worker event against what the application expects and returns a verdict: ignore it,
 * confirm the route, accept the chunk, complete, or fail. The tests for version, epoch and session
 * come before those for the event's kind. The expectation is read as const, so its chunk count,
 * byte count and routeVerified have to be advanced by the caller between events.
 */
#include "Protocols/AudioWorkerEventGuard.hpp"

namespace vell {

namespace {

using Guard = AudioWorkerEventGuard;

Guard::Verdict invalid(Guard::Fault fault) {
    return {Guard::Outcome::fail, Guard::Failure::invalidWorkerResponse, fault};
}

} // namespace

// Samples are 16 bits wide, so an odd length would split one: 2 and 16,384 bytes pass, 0, 3 and
// 16,386 do not.
bool AudioWorkerEventGuard::isValidChunk(std::span<const std::uint8_t> samples) noexcept {
    return !samples.empty() && samples.size() <= AudioWorkerEvent::maximumSampleBytes &&
           samples.size() % 2 == 0;
}

AudioWorkerEventGuard::Verdict AudioWorkerEventGuard::check(const AudioWorkerEvent& event,
                                                            const Expectation& expectation,
                                                            const std::unordered_set<Uuid>& retiredSessions) {
    if (event.protocolVersion != AudioWorkerEvent::version) return invalid(Fault::unsupportedVersion);
    if (event.epoch != expectation.epoch) return invalid(Fault::foreignEpoch);
    // This must precede the session comparison, or a late event from an ended session would fail
    // the current one as foreignSession.
    if (retiredSessions.contains(event.session)) return {Outcome::ignore, std::nullopt, std::nullopt};
    if (event.session != expectation.session) return invalid(Fault::foreignSession);

    if (event.kind == AudioWorkerEvent::kindReady) {
        if (!event.route) return invalid(Fault::missingRoute);
        if (!event.route->matchesSelection(expectation.requestedDeviceID, expectation.requestedDeviceUID)) {
            return invalid(Fault::routeMismatch);
        }
        return {Outcome::confirmRoute, std::nullopt, std::nullopt};
    }
    if (event.kind == AudioWorkerEvent::kindAudio) {
        if (!event.samples || !isValidChunk(*event.samples)) return invalid(Fault::invalidSamples);
        if (!expectation.routeVerified) return invalid(Fault::chunkBeforeReady);
        // Chunks count from 1 without gaps. After 4 accepted chunks only sequence 5 passes; a
        // repeated 4, a 6 or an absent number fails.
        if (!event.sequence || *event.sequence != expectation.acceptedChunks + 1) {
            return invalid(Fault::sequenceOutOfOrder);
        }
        // Reaching the limit exactly is still accepted. Going over it is reported as
        // capacityExceeded without a fault, since the worker's response itself was well formed.
        if (expectation.recordedBytes + event.samples->size() > maximumRecordingBytes) {
            return {Outcome::fail, Failure::capacityExceeded, std::nullopt};
        }
        return {Outcome::acceptChunk, std::nullopt, std::nullopt};
    }
    if (event.kind == AudioWorkerEvent::kindStopped) {
        // The final count shows whether a chunk was lost: after 12 accepted chunks it must be 12,
        // and after none it must be present and 0.
        if (!event.sequence || *event.sequence != expectation.acceptedChunks) {
            return invalid(Fault::stoppedCountMismatch);
        }
        return {Outcome::complete, std::nullopt, std::nullopt};
    }
    if (event.kind == AudioWorkerEvent::kindFailed) {
        // Only these two kinds blame the chosen input. An absent, unknown or other failureKind,
        // such as "overflow", becomes processingFailed.
        const bool inputGone =
            event.failureKind && (*event.failureKind == AudioWorkerEvent::failureInputUnavailable ||
                                  *event.failureKind == AudioWorkerEvent::failureRouteChanged);
        return {Outcome::fail, inputGone ? Failure::selectedInputUnavailable : Failure::processingFailed,
                std::nullopt};
    }
    // "prepared" ends up here as well, as no branch above handles it.
    return invalid(Fault::unexpectedKind);
}

} // namespace vell
