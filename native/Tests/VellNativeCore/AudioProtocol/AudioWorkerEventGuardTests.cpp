/*
 * Pins how an incoming worker event is judged against what is expected of the current recording.
 * EventGuard::check takes the event, an Expectation and the set of retired sessions, and returns a
 * Verdict of outcome, failure and fault. It does not update the Expectation, so the caller must
 * record a confirmed route and accepted chunks before checking the next event. A table tests
 * single rules, and a second test plays a whole recording with that bookkeeping, passing the
 * events through the JSON codec.
 */
#include "Protocols/AudioWorkerEventGuard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

using EventGuard = AudioWorkerEventGuard;
using Outcome = EventGuard::Outcome;
using Failure = EventGuard::Failure;
using Fault = EventGuard::Fault;

// As the epochs differ only in the last byte, and the three sessions too, a match on part of the
// identifier would be noticed.
const Uuid kEventEpoch = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid kOtherEventEpoch = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E60");
const Uuid kEventSession = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
const Uuid kRetired = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F1");
const Uuid kStranger = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F2");
const std::unordered_set<Uuid> kRetiredSessions{kRetired};

// Returns the plain fields with a good header, so the helpers below can fill in optional members
// before the event is built.
AudioWorkerEvent::Fields fields(std::string kind) {
    return {.kind = std::move(kind), .session = kEventSession, .epoch = kEventEpoch};
}

// The samples are all zero because the guard tests look at their size and not their content.
AudioWorkerEvent chunk(std::size_t bytes, std::optional<std::uint64_t> sequence) {
    auto f = fields("audio");
    f.samples = std::vector<std::uint8_t>(bytes, 0);
    f.sequence = sequence;
    return AudioWorkerEvent(f);
}

AudioWorkerEvent ready(std::optional<AudioCaptureRoute> route) {
    auto f = fields("ready");
    f.route = std::move(route);
    return AudioWorkerEvent(f);
}

AudioWorkerEvent stopped(std::optional<std::uint64_t> sequence) {
    auto f = fields("stopped");
    f.sequence = sequence;
    return AudioWorkerEvent(f);
}

// An absent failureKind is allowed and still yields a verdict: processingFailed, the same as for
// kinds not tied to the input.
AudioWorkerEvent failed(std::optional<std::string> failureKind) {
    auto f = fields("failed");
    f.failureKind = std::move(failureKind);
    return AudioWorkerEvent(f);
}

// Takes the value by copy, applies one change and returns it, so a table row can state just what
// differs from a good event or expectation.
template <typename T> T with(T value, auto change) {
    change(value);
    return value;
}

// A recording that asked for device 7 / "USB-7", has its route and two chunks of 100 bytes.
EventGuard::Expectation recording() {
    // The counters belong together: with two chunks accepted, the next valid sequence is 3 and a
    // matching "stopped" must carry 2.
    return {.epoch = kEventEpoch,
            .session = kEventSession,
            .requestedDeviceID = 7,
            .requestedDeviceUID = "USB-7",
            .routeVerified = true,
            .acceptedChunks = 2,
            .recordedBytes = 200};
}

// The same request before "ready" has arrived: no verified route, and the counters back at zero to
// agree with that.
EventGuard::Expectation starting() {
    auto expectation = recording();
    expectation.routeVerified = false;
    expectation.acceptedChunks = 0;
    expectation.recordedBytes = 0;
    return expectation;
}

EventGuard::Verdict accept(Outcome outcome) {
    return {outcome, std::nullopt, std::nullopt};
}
// A broken protocol rule gives invalidWorkerResponse plus the fault that names the rule. failWith
// below leaves the fault empty, since there the event is well-formed and the recording itself
// cannot go on.
EventGuard::Verdict reject(Fault fault) {
    return {Outcome::fail, Failure::invalidWorkerResponse, fault};
}
EventGuard::Verdict failWith(Failure failure) {
    return {Outcome::fail, failure, std::nullopt};
}

TEST(AudioWorkerEventGuard, EachRuleHasItsVerdict) {
    struct Case {
        const char* name;
        AudioWorkerEvent event;
        EventGuard::Expectation expectation;
        EventGuard::Verdict verdict;
    };
    const AudioCaptureRoute usb7(7, "USB-7", 48'000, 1);
    // chunk(2, 3) is valid for recording(), so the change made by a row decides its verdict. Epoch
    // is tested before retirement, and retirement before the content: a retired session with a
    // foreign epoch is rejected, but with the right epoch even a 3-byte chunk is ignored. For
    // capacity, 200 bytes on top of the maximum less 200 just fit, while 202 go over by 2 and give
    // capacityExceeded, not a fault.
    const std::vector<Case> cases = {
        // Header checks, in order.
        {"version 3", with(chunk(2, 3), [](auto& e) { e.protocolVersion = 3; }), recording(),
         reject(Fault::unsupportedVersion)},
        {"another epoch", with(chunk(2, 3), [](auto& e) { e.epoch = kOtherEventEpoch; }), recording(),
         reject(Fault::foreignEpoch)},
        {"retired session with another epoch",
         with(chunk(2, 3), [](auto& e) { e.epoch = kOtherEventEpoch, e.session = kRetired; }), recording(),
         reject(Fault::foreignEpoch)},
        {"retired session is skipped", with(stopped(99), [](auto& e) { e.session = kRetired; }), recording(),
         accept(Outcome::ignore)},
        {"retired session, even a broken kind",
         with(chunk(3, std::nullopt), [](auto& e) { e.session = kRetired; }), recording(),
         accept(Outcome::ignore)},
        {"another session", with(chunk(2, 3), [](auto& e) { e.session = kStranger; }), recording(),
         reject(Fault::foreignSession)},
        // "ready".
        {"ready with route", ready(usb7), starting(), accept(Outcome::confirmRoute)},
        {"ready without route", ready(std::nullopt), starting(), reject(Fault::missingRoute)},
        {"ready on another device", ready(AudioCaptureRoute(8, "USB-8", 48'000, 1)), starting(),
         reject(Fault::routeMismatch)},
        {"ready by UID ignores identifier", ready(AudioCaptureRoute(9, "USB-7", 48'000, 1)), starting(),
         accept(Outcome::confirmRoute)},
        {"ready with implausible route", ready(AudioCaptureRoute(7, "USB-7", 0, 1)), starting(),
         reject(Fault::routeMismatch)},
        // "audio".
        {"next chunk", chunk(16'384, 3), recording(), accept(Outcome::acceptChunk)},
        {"smallest chunk", chunk(2, 3), recording(), accept(Outcome::acceptChunk)},
        {"no samples", with(chunk(2, 3), [](auto& e) { e.samples.reset(); }), recording(),
         reject(Fault::invalidSamples)},
        {"empty samples", chunk(0, 3), recording(), reject(Fault::invalidSamples)},
        {"16,385 bytes", chunk(16'385, 3), recording(), reject(Fault::invalidSamples)},
        {"16,383 bytes", chunk(16'383, 3), recording(), reject(Fault::invalidSamples)},
        {"16,386 bytes", chunk(16'386, 3), recording(), reject(Fault::invalidSamples)},
        {"chunk before ready", chunk(2, 1), starting(), reject(Fault::chunkBeforeReady)},
        {"no sequence", chunk(2, std::nullopt), recording(), reject(Fault::sequenceOutOfOrder)},
        {"sequence skips one", chunk(2, 4), recording(), reject(Fault::sequenceOutOfOrder)},
        {"sequence repeats", chunk(2, 2), recording(), reject(Fault::sequenceOutOfOrder)},
        {"chunk filling the recording exactly", chunk(200, 3),
         with(recording(), [](auto& x) { x.recordedBytes = EventGuard::maximumRecordingBytes - 200; }),
         accept(Outcome::acceptChunk)},
        {"chunk past capacity", chunk(202, 3),
         with(recording(), [](auto& x) { x.recordedBytes = EventGuard::maximumRecordingBytes - 200; }),
         failWith(Failure::capacityExceeded)},
        // "stopped".
        {"stopped with the count", stopped(2), recording(), accept(Outcome::complete)},
        {"stopped before any chunk", stopped(0), starting(), accept(Outcome::complete)},
        {"stopped with another count", stopped(3), recording(), reject(Fault::stoppedCountMismatch)},
        {"stopped without count", stopped(std::nullopt), recording(), reject(Fault::stoppedCountMismatch)},
        // "failed".
        {"input unavailable", failed("input_unavailable"), recording(),
         failWith(Failure::selectedInputUnavailable)},
        {"route changed", failed("route_changed"), starting(), failWith(Failure::selectedInputUnavailable)},
        {"overflow", failed("overflow"), recording(), failWith(Failure::processingFailed)},
        {"teardown failed", failed("teardown_failed"), recording(), failWith(Failure::processingFailed)},
        {"no failure kind", failed(std::nullopt), recording(), failWith(Failure::processingFailed)},
        // Anything else.
        {"prepared", AudioWorkerEvent(fields("prepared")), starting(), reject(Fault::unexpectedKind)},
        {"unknown kind", AudioWorkerEvent(fields("Audio")), recording(), reject(Fault::unexpectedKind)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EventGuard::check(c.event, c.expectation, kRetiredSessions), c.verdict) << c.name;
    }
}

TEST(AudioWorkerEventGuard, ARecordingFromReadyToStoppedOverDecodedLines) {
    // No UID is requested, so the route is matched by identifier 7 and its UID "any" does not
    // matter. The counters start at their defaults, and the loop below advances them.
    EventGuard::Expectation expectation{.epoch = kEventEpoch, .session = kEventSession, .requestedDeviceID = 7};
    std::vector<AudioWorkerEvent> events;
    {
        auto f = fields("ready");
        f.route = AudioCaptureRoute(7, "any", 44'100, 2);
        f.reusedPreparation = false;
        events.emplace_back(f);
    }
    events.push_back(chunk(640, 1));
    // Its count of 7 would be a mismatch for the current recording. Being from a retired session
    // it must be ignored, without ending the recording or shifting the sequence, so the next chunk
    // is still number 2.
    events.push_back(
        with(stopped(7), [](auto& e) { e.session = kRetired; })); // a late line of an old recording
    events.push_back(chunk(320, 2));
    events.push_back(stopped(2));

    std::vector<Outcome> outcomes;
    for (const AudioWorkerEvent& sent : events) {
        // Encoding and decoding first makes the guard see what would arrive as a line of text,
        // including absent optionals.
        const AudioWorkerEvent event = AudioWorkerEvent::decode(sent.encode());
        const EventGuard::Verdict verdict = EventGuard::check(event, expectation, kRetiredSessions);
        // ASSERT ends the test at the first failure, because later verdicts depend on the state
        // built up by the earlier ones.
        ASSERT_FALSE(verdict.failure.has_value()) << event.kind;
        outcomes.push_back(verdict.outcome);
        // Without this step the first chunk would be rejected as chunkBeforeReady.
        if (verdict.outcome == Outcome::confirmRoute) expectation.routeVerified = true;
        // An accepted chunk is sure to have samples, since a missing buffer is rejected as
        // invalidSamples, so the dereference below is sound. Counting it makes the following
        // sequence number the expected one.
        if (verdict.outcome == Outcome::acceptChunk) {
            ++expectation.acceptedChunks;
            expectation.recordedBytes += event.samples->size();
        }
    }
    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::confirmRoute, Outcome::acceptChunk, Outcome::ignore,
                                              Outcome::acceptChunk, Outcome::complete}));
    // 640 + 320 = 960; the ignored event adds nothing.
    EXPECT_EQ(expectation.recordedBytes, 960u);
}

// A chunk holds an even number of bytes, from 2 up to the maximum, so samples of two bytes are
// never split. The upper failing case adds 2 rather than 1 to stay even, which leaves the size
// limit as the only reason for refusal.
TEST(AudioWorkerEventGuard, ChunkSizesBothEndsAgreeOn) {
    EXPECT_FALSE(EventGuard::isValidChunk(std::vector<std::uint8_t>{}));
    EXPECT_FALSE(EventGuard::isValidChunk(std::vector<std::uint8_t>(1)));
    EXPECT_TRUE(EventGuard::isValidChunk(std::vector<std::uint8_t>(2)));
    EXPECT_TRUE(EventGuard::isValidChunk(std::vector<std::uint8_t>(AudioWorkerEvent::maximumSampleBytes)));
    EXPECT_FALSE(EventGuard::isValidChunk(std::vector<std::uint8_t>(AudioWorkerEvent::maximumSampleBytes + 2)));
    // The largest chunk lasts 0.512 seconds: 16384 bytes are 8192 two-byte samples, which
    // corresponds to a rate of 16000 per second. Changing either constant alone breaks this
    // equality.
    EXPECT_EQ(AudioWorkerEvent::maximumSampleBytes / 2 / AudioWorkerEvent::sampleRate, 0.512);
}

} // namespace
} // namespace vell
