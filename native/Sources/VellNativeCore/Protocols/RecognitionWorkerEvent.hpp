#pragma once

#include "Base/Uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// One event from the recognition worker to the application, one JSON line on the pipe.
struct RecognitionWorkerEvent {
    // The kinds the worker sends. Decoding takes any string; the client judges it.
    struct Kind {
        static constexpr std::string_view ready = "ready";
        static constexpr std::string_view accepted = "accepted";
        // A live caption: the session of "begin", no request.
        static constexpr std::string_view partial = "partial";
        static constexpr std::string_view progress = "progress";
        static constexpr std::string_view result = "result";
        // "text" is the user-facing message and "failureKind" its class.
        static constexpr std::string_view failed = "failed";
    };

    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    // Echoes the command's session.
    Uuid session;
    // Echoes the command's request; absent on "partial".
    std::optional<Uuid> request;
    std::string kind;
    std::optional<std::string> text;
    // Recognition time of a "final" result.
    std::optional<std::int64_t> milliseconds;
    std::optional<std::string> failureKind;
    // Download progress of an "install", as the downloader reports it.
    std::optional<double> progress;
    // Model directory of the "result" of "install".
    std::optional<std::string> directory;

    // Version 1 and the given values.
    RecognitionWorkerEvent(Uuid session, std::optional<Uuid> request, std::string kind,
                           std::optional<std::string> text = std::nullopt,
                           std::optional<std::int64_t> milliseconds = std::nullopt,
                           std::optional<std::string> failureKind = std::nullopt,
                           std::optional<double> progress = std::nullopt,
                           std::optional<std::string> directory = std::nullopt);

    // Compact JSON, keys in the order of the fields, absent optionals left out, no newline.
    // Throws JsonEncodingError for a progress that is not finite.
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    // Throws JsonDecodingError on text that is not a JSON object, a missing required key or a
    // value of the wrong type. Unknown keys are ignored and null optionals absent.
    static RecognitionWorkerEvent fromJson(const nlohmann::json& value);
    static RecognitionWorkerEvent decode(std::string_view line);

    friend bool operator==(const RecognitionWorkerEvent&, const RecognitionWorkerEvent&) = default;

  private:
    RecognitionWorkerEvent() = default;
};

} // namespace vell
