#include "Base/JsonRead.hpp"

#include "Base/Base64.hpp"
#include "Base/LargeJsonDocument.hpp"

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

// Below this size a wire line or a settings file parses as fast with nlohmann alone; above it the
// history and its backup take several times less with simdjson.
constexpr std::size_t kFastParseMinimumBytes = 16 * 1024;

// Copies a document simdjson accepted into nlohmann's form with nlohmann's own conventions: a
// non-negative integer is unsigned, a negative one signed, anything with a fraction or exponent a
// double, and a repeated key keeps its last value. Containers deeper than kMaxJsonDepth fail as
// checkDepth fails them.
nlohmann::json convert(simdjson::dom::element element, int depth, std::string_view path) {
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::ARRAY: {
        if (depth + 1 > kMaxJsonDepth) throw JsonDecodingError(std::string(path), "JSON nested too deeply");
        nlohmann::json array = nlohmann::json::array();
        auto& elements = array.get_ref<nlohmann::json::array_t&>();
        const simdjson::dom::array source = element.get_array().value_unsafe();
        for (simdjson::dom::element child : source)
            elements.push_back(convert(child, depth + 1, path));
        return array;
    }
    case element_type::OBJECT: {
        if (depth + 1 > kMaxJsonDepth) throw JsonDecodingError(std::string(path), "JSON nested too deeply");
        nlohmann::json object = nlohmann::json::object();
        auto& members = object.get_ref<nlohmann::json::object_t&>();
        const simdjson::dom::object source = element.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair field : source)
            members[std::string(field.key)] = convert(field.value, depth + 1, path);
        return object;
    }
    case element_type::STRING:
        return std::string(element.get_string().value_unsafe());
    case element_type::INT64: {
        const std::int64_t value = element.get_int64().value_unsafe();
        if (value >= 0) return static_cast<std::uint64_t>(value);
        return value;
    }
    case element_type::UINT64:
        return element.get_uint64().value_unsafe();
    case element_type::DOUBLE:
        return element.get_double().value_unsafe();
    case element_type::BOOL:
        return element.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
        return nullptr;
    }
    throw JsonDecodingError(std::string(path), "not valid JSON");
}

// nlohmann's parse with its own checks; every failure becomes a JsonDecodingError.
nlohmann::json parseWithNlohmann(std::string_view text, std::string_view path) {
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

// simdjson refuses everything nlohmann refuses (and a little more); whatever it refuses goes
// through nlohmann, so the outcome and the message are nlohmann's either way.
nlohmann::json parseLarge(std::string_view text, bool padded, std::string_view path) {
    LargeJsonDocument document;
    const std::optional<simdjson::dom::element> root = document.parse(text, padded);
    if (!root) return parseWithNlohmann(text, path);
    return convert(*root, 0, path);
}

} // namespace

nlohmann::json parseJson(std::string_view text, std::string_view path) {
    if (text.size() >= kFastParseMinimumBytes) return parseLarge(text, false, path);
    return parseWithNlohmann(text, path);
}

nlohmann::json parseJsonDocument(const std::string& bytes, std::string_view path) {
    if (bytes.size() < kFastParseMinimumBytes) return parseWithNlohmann(bytes, path);
    return parseLarge(bytes, bytes.capacity() - bytes.size() >= kJsonParsePadding, path);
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
