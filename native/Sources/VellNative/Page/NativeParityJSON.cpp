#include "Page/NativeParityJSON.hpp"

#include "Base/Json.hpp"
#include "Base/Utf8.hpp"

#include <string_view>

namespace vell::NativeParityJSON {

namespace {

constexpr std::string_view kNull = R"({"value":null})";

// The writer would mend bad bytes with U+FFFD; the page should rather get no value than a changed one.
bool holdsOnlyUtf8(const nlohmann::json& value) {
    if (value.is_string()) return isValidUtf8(value.get_ref<const std::string&>());
    if (value.is_array()) {
        for (const auto& element : value)
            if (!holdsOnlyUtf8(element)) return false;
    } else if (value.is_object()) {
        for (const auto& [key, element] : value.items())
            if (!isValidUtf8(key) || !holdsOnlyUtf8(element)) return false;
    }
    return true;
}

std::string escapingLineSeparators(std::string text) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; in valid UTF-8 those bytes are only ever these.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string string(const nlohmann::json& value) {
    if (!holdsOnlyUtf8(value)) return std::string(kNull);
    nlohmann::json wrapped = nlohmann::json::object();
    wrapped["value"] = value;
    try {
        return escapingLineSeparators(writeJson(wrapped));
    } catch (const JsonEncodingError&) {
        return std::string(kNull);
    }
}

} // namespace vell::NativeParityJSON
