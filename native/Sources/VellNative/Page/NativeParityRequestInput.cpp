/*
 * Turns the raw parts of a page request into checked values, with no state kept between calls.
 * Failure takes two forms: the route helpers fall back to the path as written or return none,
 * while the readers of the record id and the bodies throw invalidArguments, so a caller has to
 * allow for both.
 */
#include "Page/NativeParityRequestInput.hpp"

#include "Base/UnicodeText.hpp"
#include "Base/Utf8.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"

namespace vell::NativeParityRequestInput {

namespace {

using json = nlohmann::json;

// Only gives the path and its query a URL to be read from; nothing is fetched from it.
constexpr std::string_view kRouteBase = "vell://localhost";

} // namespace

std::string method(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

Route route(const std::string& path) {
    std::optional<ParsedURL> parsed = ParsedURL::parse(std::string(kRouteBase) + path);
    // The fallback keeps the whole input as the path, any "?" and query text included.
    if (!parsed || !isValidUtf8(parsed->path)) return {path, {}};
    return {std::move(parsed->path), parsed->queryItems()};
}

// The result points into the caller's text, which must outlive it. A path equal to the prefix
// gives an empty view, not none.
std::optional<std::string_view> rest(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
}

Uuid recordID(std::string_view text) {
    const std::optional<Uuid> id = Uuid::parse(text);
    if (!id) throw NativeParityError::invalidArguments();
    return *id;
}

std::string editedTranscript(const json& body) {
    // On a body that is not an object, find gives end(), so it is refused like a missing member.
    const auto found = body.find("transcript");
    if (found == body.end() || !found->is_string()) throw NativeParityError::invalidArguments();
    std::string text = UnicodeText::trimmed(found->get_ref<const std::string&>());
    const auto limit = static_cast<std::size_t>(maximumTranscriptCharacters);
    // Every character takes at least one byte: a short text needs no count.
    if (text.empty() ||
        (text.size() > limit && UnicodeText::graphemeCount(text) > maximumTranscriptCharacters))
        throw NativeParityError::invalidArguments();
    return text;
}

std::vector<std::string> iconNames(const json& body) {
    const auto found = body.find("applications");
    // A list of 25 names is refused, not cut to 24; an empty one passes.
    if (found == body.end() || !found->is_array() ||
        found->size() > NativeParityHistoryPayloads::maximumIconNames)
        throw NativeParityError::invalidArguments();
    std::vector<std::string> names;
    for (const json& name : *found) {
        if (!name.is_string()) throw NativeParityError::invalidArguments();
        names.push_back(name.get<std::string>());
    }
    return names;
}

} // namespace vell::NativeParityRequestInput
