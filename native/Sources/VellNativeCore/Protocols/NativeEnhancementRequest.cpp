/*
 * Converts a cleanup request to and from its one-line JSON form and defines when two requests are
 * equal. Encoding builds an ordered object and writes it out; decoding parses the line, then reads
 * each key into a local before constructing the request. One table of command names serves both
 * directions, so a name that is written is also one that can be read.
 */
#include "Protocols/NativeEnhancementRequest.hpp"

#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/UnicodeText.hpp"

#include <algorithm>

namespace vell {

namespace {

// A new command needs a row here to have a wire name; fromJson() looks commands up in this table
// too.
constexpr JsonEnumCase<NativeEnhancementRequest::Command> kCommands[] = {
    {"prepare", NativeEnhancementRequest::Command::prepare},
    {"correct", NativeEnhancementRequest::Command::correct},
    {"shutdown", NativeEnhancementRequest::Command::shutdown},
};

// Gives std::equal a plain function to call on each pair of vocabulary terms.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    return UnicodeText::canonicallyEqual(a, b);
}

} // namespace

std::string_view rawValue(NativeEnhancementRequest::Command command) noexcept {
    return jsonEnumRaw(kCommands, command);
}

std::optional<NativeEnhancementRequest::Command>
nativeEnhancementCommandFromRawValue(std::string_view raw) noexcept {
    return jsonEnumFromRaw(kCommands, raw);
}

// Identifiers, version and command must match exactly. Text may differ in its code points: "é" as
// U+00E9 equals "e" followed by U+0301.
bool operator==(const NativeEnhancementRequest& a, const NativeEnhancementRequest& b) {
    return a.session == b.session && a.request == b.request && a.version == b.version &&
           a.command == b.command && canonicallyEqual(a.text, b.text) &&
           canonicallyEqual(a.modelPath, b.modelPath) &&
           std::equal(a.vocabulary.begin(), a.vocabulary.end(), b.vocabulary.begin(), b.vocabulary.end(),
                      canonicallyEqual);
}

JsonObjectWriter NativeEnhancementRequest::toJson() const {
    JsonObjectWriter w;
    // Text, path and vocabulary are put in even when empty, because fromJson() requires every one
    // of these keys.
    w.put("session", session)
        .put("request", request)
        .put("version", version)
        .put("command", rawValue(command))
        .put("text", text)
        .put("modelPath", modelPath)
        .put("vocabulary", nlohmann::ordered_json(vocabulary));
    return w;
}

std::string NativeEnhancementRequest::encode() const {
    return writeJson(toJson().value());
}

NativeEnhancementRequest NativeEnhancementRequest::fromJson(const JsonObjectReader& object) {
    // Read in key order so that the first problem named is the first key's.
    const Uuid session = object.requiredUuid("session");
    const Uuid request = object.requiredUuid("request");
    const auto version = object.requiredInt<std::int64_t>("version");
    const Command command = object.requiredEnum("command", kCommands);
    std::string text = object.requiredString("text");
    std::string modelPath = object.requiredString("modelPath");
    std::vector<std::string> vocabulary = object.requiredArray("vocabulary").strings();
    // The values are read into locals first because C++ does not fix the order in which arguments
    // are evaluated, and the constructor takes them in another order than the keys.
    return NativeEnhancementRequest(std::move(text), std::move(modelPath), std::move(vocabulary), command,
                                    version, session, request);
}

NativeEnhancementRequest NativeEnhancementRequest::decode(std::string_view line) {
    const nlohmann::json value = parseJsonObject(line);
    return fromJson(JsonObjectReader(value));
}

} // namespace vell
