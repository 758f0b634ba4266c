#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/Uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// One request from the application's cleanup client to the writing-cleanup worker.
struct NativeEnhancementRequest {
    enum class Command { prepare, correct, shutdown };

    static constexpr std::int64_t currentVersion = 2;

    NativeEnhancementRequest(std::string text, std::string modelPath, std::vector<std::string> vocabulary,
                             Command command, std::int64_t version, Uuid session, Uuid request)
        : session(session), request(request), version(version), command(command), text(std::move(text)),
          modelPath(std::move(modelPath)), vocabulary(std::move(vocabulary)) {}

    // The same for every request to one worker process.
    Uuid session;
    // New for every request; the response echoes it.
    Uuid request;
    std::int64_t version;
    Command command;
    // The transcript to clean up; empty for prepare.
    std::string text;
    // The cleanup model file.
    std::string modelPath;
    // The user's saved terms in the user's order; empty for prepare.
    std::vector<std::string> vocabulary;

    // Strings compare by canonical equivalence, the vocabulary element by element.
    friend bool operator==(const NativeEnhancementRequest& a, const NativeEnhancementRequest& b);

    // Keys in field order, compact, no newline.
    JsonObjectWriter toJson() const;
    std::string encode() const;
    // Throws JsonDecodingError for a missing key, a wrong type, a bad UUID or an unknown command.
    // Unknown keys are ignored; any version is read as written.
    static NativeEnhancementRequest fromJson(const JsonObjectReader& object);
    static NativeEnhancementRequest decode(std::string_view line);
};

// "prepare", "correct", "shutdown".
std::string_view rawValue(NativeEnhancementRequest::Command command) noexcept;
// Exact and case-sensitive.
std::optional<NativeEnhancementRequest::Command>
nativeEnhancementCommandFromRawValue(std::string_view raw) noexcept;

} // namespace vell
