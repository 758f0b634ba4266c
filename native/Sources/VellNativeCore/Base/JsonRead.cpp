#include "Base/JsonRead.hpp"

#include "Base/Base64.hpp"

namespace vell {

namespace {

// nlohmann parses without recursion, but copying, comparing and writing values recurse.
void checkDepth(std::string_view text, std::string_view path) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                throw JsonDecodingError(std::string(path), "JSON nested too deeply");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

} // namespace

nlohmann::json parseJson(std::string_view text, std::string_view path) {
    checkDepth(text, path);
    try {
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::parse_error& e) {
        // The position only: the text itself may hold anything.
        throw JsonDecodingError(std::string(path), "not valid JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::out_of_range&) {
        // A number past the largest double: the parser's own error type must not escape.
        throw JsonDecodingError(std::string(path), "a number is out of range");
    }
}

nlohmann::json parseJsonObject(std::string_view text, std::string_view path) {
    nlohmann::json value = parseJson(text, path);
    if (!value.is_object()) {
        throw JsonDecodingError(std::string(path), "expected an object");
    }
    return value;
}

std::string jsonKeyPath(std::string_view parent, std::string_view key) {
    std::string out;
    out.reserve(parent.size() + key.size() + 1);
    out += parent;
    if (!parent.empty()) {
        out += '.';
    }
    out += key;
    return out;
}

std::string jsonIndexPath(std::string_view parent, std::size_t index) {
    std::string out(parent);
    out += '[';
    out += std::to_string(index);
    out += ']';
    return out;
}

namespace JsonRead {

void fail(std::string_view path, std::string problem) {
    throw JsonDecodingError(std::string(path), std::move(problem));
}

bool boolean(const nlohmann::json& value, std::string_view path) {
    if (!value.is_boolean()) {
        fail(path, "expected a boolean");
    }
    return value.get<bool>();
}

double number(const nlohmann::json& value, std::string_view path) {
    if (!value.is_number()) {
        fail(path, "expected a number");
    }
    return value.get<double>();
}

std::string string(const nlohmann::json& value, std::string_view path) {
    if (!value.is_string()) {
        fail(path, "expected a string");
    }
    return value.get<std::string>();
}

Uuid uuid(const nlohmann::json& value, std::string_view path) {
    if (!value.is_string()) {
        fail(path, "expected a UUID string");
    }
    auto parsed = Uuid::parse(value.get_ref<const std::string&>());
    if (!parsed) {
        fail(path, "expected a UUID string");
    }
    return *parsed;
}

std::vector<std::uint8_t> data(const nlohmann::json& value, std::string_view path) {
    if (!value.is_string()) {
        fail(path, "expected Base64 data");
    }
    auto decoded = Base64::decode(value.get_ref<const std::string&>());
    if (!decoded) {
        fail(path, "expected Base64 data");
    }
    return std::move(*decoded);
}

} // namespace JsonRead

} // namespace vell
