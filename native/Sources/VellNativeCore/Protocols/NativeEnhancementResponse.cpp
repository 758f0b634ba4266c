/*
 * Converts the cleanup worker's answer to and from one line of JSON and compares answers. The
 * session and request identifiers are optional in both directions, while version, text and outcome
 * are required when reading.
 */
#include "Protocols/NativeEnhancementResponse.hpp"

#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/UnicodeText.hpp"

namespace vell {

// An absent identifier equals only another absent one, so an answer compares unequal to itself
// once its identifiers are filled in.
bool operator==(const NativeEnhancementResponse& a, const NativeEnhancementResponse& b) {
    return a.session == b.session && a.request == b.request && a.version == b.version &&
           a.outcome == b.outcome && UnicodeText::canonicallyEqual(a.text, b.text);
}

JsonObjectWriter NativeEnhancementResponse::toJson() const {
    JsonObjectWriter w;
    w.putOptional("session", session)
        .putOptional("request", request)
        .put("version", version)
        .put("text", text)
        .put("outcome", rawValue(outcome));
    return w;
}

std::string NativeEnhancementResponse::encode() const {
    return writeJson(toJson().value());
}

NativeEnhancementResponse NativeEnhancementResponse::fromJson(const JsonObjectReader& object) {
    // An answer without identifiers still decodes, so matching it to a request is left to the
    // caller.
    const std::optional<Uuid> session = object.optionalUuid("session");
    const std::optional<Uuid> request = object.optionalUuid("request");
    const auto version = object.requiredInt<std::int64_t>("version");
    std::string text = object.requiredString("text");
    // The outcome's names are defined with its own type, so its parser is passed in here instead
    // of a table.
    const GrammarCorrectionOutcome outcome = object.requiredEnum(
        "outcome", [](std::string_view raw) { return grammarCorrectionOutcomeFromRawValue(raw); });
    return NativeEnhancementResponse(std::move(text), outcome, version, session, request);
}

NativeEnhancementResponse NativeEnhancementResponse::decode(std::string_view line) {
    const nlohmann::json value = parseJsonObject(line);
    return fromJson(JsonObjectReader(value));
}

} // namespace vell
