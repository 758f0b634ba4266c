#pragma once

#include "Base/Uuid.hpp"
#include "Session/ParsedURL.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the page's REST-like requests read their input before a route acts: the method, the route
// path with its query items, and the checks of the routes' bodies. Bad input is refused with
// NativeParityError::invalidArguments.
namespace vell::NativeParityRequestInput {

// User-perceived characters of an edited transcript, at most.
inline constexpr std::int32_t maximumTranscriptCharacters = 20'000;

// The method in ASCII capitals (other letters as written).
std::string method(std::string text);

struct Route {
    std::string path;
    std::vector<ParsedURL::QueryItem> queryItems;
};
// The route path and the query items. A path that does not parse, or whose decoded form is not
// UTF-8, is matched as written with no query items.
Route route(const std::string& path);

// What follows `prefix` in `path`, when it starts with it.
std::optional<std::string_view> rest(std::string_view path, std::string_view prefix);

// A history record's id from the route.
Uuid recordID(std::string_view text);

// The body's "transcript", trimmed, of 1 to maximumTranscriptCharacters user-perceived characters.
std::string editedTranscript(const nlohmann::json& body);

// The body's "applications": at most NativeParityHistoryPayloads::maximumIconNames strings.
std::vector<std::string> iconNames(const nlohmann::json& body);

} // namespace vell::NativeParityRequestInput
