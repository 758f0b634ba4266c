#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/Uuid.hpp"
#include "Protocols/AudioCaptureDiagnostic.hpp"
#include "Protocols/AudioCaptureRoute.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// One event line from the audio worker to the application.
struct AudioWorkerEvent {
    static constexpr std::int64_t version = 2;

    static constexpr std::string_view kindPrepared = "prepared";
    static constexpr std::string_view kindReady = "ready";
    static constexpr std::string_view kindAudio = "audio";
    static constexpr std::string_view kindStopped = "stopped";
    static constexpr std::string_view kindFailed = "failed";

    static constexpr std::string_view failureInputUnavailable = "input_unavailable";
    static constexpr std::string_view failureTeardownFailed = "teardown_failed";
    static constexpr std::string_view failureRouteChanged = "route_changed";
    static constexpr std::string_view failureOverflow = "overflow";

    // Audio chunks: signed 16-bit little-endian mono at 16 kHz, 2...16,384 bytes of even length
    // (at most 0.512 s); a level rides along at most once per levelIntervalSeconds.
    static constexpr double sampleRate = 16'000.0;
    static constexpr std::size_t maximumSampleBytes = 16'384;
    static constexpr double levelIntervalSeconds = 0.08;

    // Event lines: the application reads with a buffered reader up to this many bytes; the worker
    // writes each event within writeTimeout.
    static constexpr std::size_t maximumLineBytes = 262'144;
    static constexpr double writeTimeoutSeconds = 1.0;

    // The constructor's arguments by name, in the order of the wire's constructor.
    struct Fields {
        std::string kind;
        Uuid session;
        std::optional<std::vector<std::uint8_t>> samples;
        std::optional<double> level;
        std::optional<std::string> message;
        std::optional<AudioCaptureRoute> route;
        std::optional<std::string> failureKind;
        Uuid epoch;
        std::optional<std::uint64_t> sequence;
        std::optional<bool> reusedPreparation;
        std::optional<AudioCaptureDiagnostic> diagnostic;
    };

    explicit AudioWorkerEvent(Fields fields);

    // Always `version` when built here; a decoded event carries what the line said.
    std::int64_t protocolVersion = version;
    Uuid epoch;
    std::optional<std::uint64_t> sequence;
    std::optional<bool> reusedPreparation;
    std::string kind;
    Uuid session;
    std::optional<std::vector<std::uint8_t>> samples;
    std::optional<double> level;
    std::optional<std::string> message; // never set by this system; accepted on decode
    std::optional<AudioCaptureRoute> route;
    std::optional<std::string> failureKind;
    std::optional<AudioCaptureDiagnostic> diagnostic;

    friend bool operator==(const AudioWorkerEvent&, const AudioWorkerEvent&) = default;

    // Keys in the order of the fields above, absent optionals left out.
    JsonObjectWriter toJson() const;
    static AudioWorkerEvent fromJson(const JsonObjectReader& object);
    // One line of JSON without the newline. Throws JsonEncodingError (a non-finite level or
    // sample rate) / JsonDecodingError (missing or mistyped key, bad Base64, unknown stage).
    std::string encode() const;
    static AudioWorkerEvent decode(std::string_view line);
};

} // namespace vell
