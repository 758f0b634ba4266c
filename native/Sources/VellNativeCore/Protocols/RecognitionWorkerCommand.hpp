#pragma once

#include "Base/Uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// One command from the application to the recognition worker, one JSON line on the pipe.
struct RecognitionWorkerCommand {
    enum class Action { prepare, begin, append, final, validate, install };

    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    Uuid session;
    // New for every command; the answering events echo it.
    Uuid request;
    Action action = Action::prepare;
    // Speech profile identifier.
    std::string profile;
    // Path of the profile's model directory.
    std::string directory;
    // The PCM file of a "final" command.
    std::optional<std::string> audioPath;
    // The PCM bytes of an "append" command (16-bit little-endian, 16 kHz mono).
    std::optional<std::vector<std::uint8_t>> samples;

    // Version 1, the given session and a fresh request identifier.
    RecognitionWorkerCommand(Uuid session, Action action, std::string profile, std::string directory,
                             std::optional<std::string> audioPath = std::nullopt,
                             std::optional<std::vector<std::uint8_t>> samples = std::nullopt);

    // Compact JSON, keys in the order of the fields, absent optionals left out, no newline.
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    // Throws JsonDecodingError on text that is not a JSON object, a missing required key, a value
    // of the wrong type or an unknown action. Unknown keys are ignored and null optionals absent.
    static RecognitionWorkerCommand fromJson(const nlohmann::json& value);
    static RecognitionWorkerCommand decode(std::string_view line);

    friend bool operator==(const RecognitionWorkerCommand&, const RecognitionWorkerCommand&) = default;

  private:
    RecognitionWorkerCommand() = default;
};

std::string_view rawValue(RecognitionWorkerCommand::Action action) noexcept;
// Exact match of one of the six action names; anything else is no action.
std::optional<RecognitionWorkerCommand::Action> recognitionActionFromRawValue(std::string_view raw) noexcept;

} // namespace vell
