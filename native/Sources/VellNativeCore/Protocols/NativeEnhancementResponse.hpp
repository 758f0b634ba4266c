#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/Uuid.hpp"
#include "Cleanup/GrammarCorrectionOutcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The cleanup worker's answer to one request.
struct NativeEnhancementResponse {
    NativeEnhancementResponse(std::string text, GrammarCorrectionOutcome outcome, std::int64_t version,
                              std::optional<Uuid> session, std::optional<Uuid> request)
        : session(session), request(request), version(version), text(std::move(text)), outcome(outcome) {}

    // Echoes of the request's identifiers; absent while the engine builds the answer, filled in
    // before the worker writes it.
    std::optional<Uuid> session;
    std::optional<Uuid> request;
    std::int64_t version;
    // The cleaned text when outcome is applied, otherwise the submitted text (empty after prepare).
    std::string text;
    GrammarCorrectionOutcome outcome;

    // The text compares by canonical equivalence.
    friend bool operator==(const NativeEnhancementResponse& a, const NativeEnhancementResponse& b);

    // Keys in field order, absent identifiers left out (never null), compact, no newline.
    JsonObjectWriter toJson() const;
    std::string encode() const;
    // Throws JsonDecodingError for a missing key, a wrong type, a bad UUID or an unknown outcome.
    // Unknown keys are ignored; a null identifier is absent; any version is read as written.
    static NativeEnhancementResponse fromJson(const JsonObjectReader& object);
    static NativeEnhancementResponse decode(std::string_view line);
};

} // namespace vell
