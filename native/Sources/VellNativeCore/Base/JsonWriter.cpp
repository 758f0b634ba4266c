/*
 * Turns a nlohmann value, ordered or not, into JSON text by walking it recursively and appending
 * to one string. Both public overloads share a template that runs a Writer from depth 0. The
 * Writer picks a routine by the value's type, and arrays and objects call back into it one level
 * deeper. Text goes through UTF-8 repair and then escaping. A non-finite number stops the walk
 * with an internal exception that gathers its key path from the containers it leaves, and it
 * becomes a JsonEncodingError at the top.
 */
#include "Base/JsonWriter.hpp"

#include "Base/Base64.hpp"
#include "Base/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace vell {

namespace {

// Carries the path of a non-finite number out of the recursion; the key path is built on the way
// up so that writing a good value costs nothing.
struct NonFiniteNumber {
    std::string path;
};

void prependKey(std::string& path, const std::string& key) {
    // Joins from the inside out: an empty path and "[2]" give "[2]", then key "a" gives "a[2]" and
    // key "b" gives "b.a[2]". A path that starts with an index takes no dot.
    path = path.empty() ? key : (path[0] == '[' ? key + path : key + "." + path);
}

class Writer {
  public:
    Writer(std::string& out, const JsonWriteOptions& options) : out_(out), options_(options) {}

    // A template because ordered_json and json are different types with the same value_t. `depth`
    // is the number of enclosing containers and serves only the indentation.
    template <typename Json> void value(const Json& v, int depth) {
        switch (v.type()) {
        case nlohmann::json::value_t::null:
            out_ += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out_ += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            integer(v.template get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            integer(v.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            floating(v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            string(v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::binary: {
            const auto& bytes = v.get_binary();
            // JSON has no binary type, so bytes are written as a Base64 string.
            string(Base64::encode(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
            break;
        }
        case nlohmann::json::value_t::array:
            array(v, depth);
            break;
        case nlohmann::json::value_t::object:
            object(v, depth);
            break;
        case nlohmann::json::value_t::discarded:
            // The containers catch only NonFiniteNumber, so this error leaves with an empty path
            // however deep the value lies.
            throw JsonEncodingError({}, "a discarded value cannot be written");
        }
    }

  private:
    template <typename Int> void integer(Int i) {
        // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run
        // out of room and its error code is not checked.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, i);
        out_.append(buffer, result.ptr);
    }

    void floating(double d) {
        if (!std::isfinite(d)) {
            // Thrown with an empty path; each enclosing array or object adds its own part while
            // the exception passes through.
            throw NonFiniteNumber{};
        }
        // The shortest digits that read back as exactly d, in plain notation from 1e-7 up to
        // 1e21 and with an exponent outside (the rule of JavaScript); integral values carry no ".0".
        const double magnitude = std::fabs(d);
        // Zero is tested on its own because it lies below 1e-7 and would otherwise come out as
        // "0e+00". For example 0.5 gives "0.5", and 1e21 gives "1e+21".
        const auto format = d == 0.0 || (magnitude >= 1e-7 && magnitude < 1e21)
                                ? std::chars_format::fixed
                                : std::chars_format::scientific;
        // Fixed notation is limited to magnitudes from 1e-7 up to 1e21, which keeps the text far
        // below 64 characters; without those bounds 1e300 would need 301.
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, format);
        out_.append(buffer, result.ptr);
    }

    void string(std::string_view s) {
        // Well-formed text is escaped straight from the source, so the repair runs only for
        // strings that need it.
        if (!isValidUtf8(s)) {
            escaped(repairUtf8(s));
        } else {
            escaped(s);
        }
    }

    void escaped(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        for (const char c : s) {
            // Plain char may be signed: UTF-8 bytes from 0x80 up would then be negative and pass
            // the `< 0x20` test below as control characters.
            const auto u = static_cast<unsigned char>(c);
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '/':
                out_ += options_.escapeSlashes ? "\\/" : "/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (u < 0x20) {
                    out_ += "\\u00";
                    out_ += kHex[u >> 4];
                    out_ += kHex[u & 0xF];
                } else {
                    out_ += c;
                }
            }
        }
        out_ += '"';
    }

    void newline(int depth) {
        out_ += '\n';
        // `depth` is that of the line being started: members pass depth + 1, the closing bracket
        // passes its container's own depth.
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    template <typename Json> void array(const Json& v, int depth) {
        // An empty container stays on one line in the pretty form too.
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        std::size_t index = 0;
        for (const auto& element : v) {
            if (index > 0) {
                out_ += ',';
            }
            if (options_.prettyPrinted) {
                newline(depth + 1);
            }
            try {
                value(element, depth + 1);
            } catch (NonFiniteNumber& e) {
                // The exception is caught by reference and rethrown with a bare `throw`, so the
                // next container out sees the path extended here.
                prependKey(e.path, "[" + std::to_string(index) + "]");
                throw;
            }
            ++index;
        }
        if (options_.prettyPrinted) {
            newline(depth);
        }
        out_ += ']';
    }

    template <typename Json> void object(const Json& v, int depth) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        // Keys are repaired before sorting so the order is that of the bytes written.
        std::vector<std::pair<std::string, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Only the key is copied; the pointer refers to the value inside `v`, which outlives
            // this list.
            members.emplace_back(repairUtf8(it.key()), &it.value());
        }
        // Without sorting, the container's own order stands: insertion order for ordered_json, key
        // order for json.
        if (options_.sortKeys) {
            // std::string compares as unsigned bytes, which is UTF-8 code point order.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            if (options_.prettyPrinted) {
                newline(depth + 1);
            }
            // The key was repaired when the list was built, so it skips the check in string().
            escaped(key);
            out_ += options_.prettyPrinted ? " : " : ":";
            try {
                value(*member, depth + 1);
            } catch (NonFiniteNumber& e) {
                prependKey(e.path, key);
                throw;
            }
        }
        if (options_.prettyPrinted) {
            newline(depth);
        }
        out_ += '}';
    }

    // Both references must outlive the Writer; write() uses it only as a temporary within one
    // expression.
    std::string& out_;
    const JsonWriteOptions& options_;
};

template <typename Json> std::string write(const Json& value, const JsonWriteOptions& options) {
    std::string out;
    try {
        Writer(out, options).value(value, 0);
    } catch (const NonFiniteNumber& e) {
        // The partly written text is dropped with `out`, so a caller gets a complete document or
        // an exception.
        throw JsonEncodingError(e.path, "a number that is not finite cannot be written as JSON");
    }
    return out;
}

} // namespace

std::string writeJson(const nlohmann::ordered_json& value, const JsonWriteOptions& options) {
    return write(value, options);
}

std::string writeJson(const nlohmann::json& value, const JsonWriteOptions& options) {
    return write(value, options);
}

} // namespace vell
