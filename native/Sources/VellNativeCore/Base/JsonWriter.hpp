#pragma once

#include "Base/JsonEncodingError.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vell {

// The default is the wire form: compact, keys in insertion order, "/" written as "\/".
// Files that want sorted keys or the pretty form (two spaces per level, " : " between key and
// value) say so.
struct JsonWriteOptions {
    bool sortKeys = false; // by the UTF-8 bytes of the keys, nested objects too
    bool prettyPrinted = false;
    bool escapeSlashes = true; // "a/b" is written "a\/b"
};

// Writes a value as JSON text (UTF-8, no trailing newline). Strings and keys holding ill-formed
// UTF-8 are written with U+FFFD in place of the bad bytes. Numbers are written as their shortest
// text that reads back as the same double. Throws JsonEncodingError for a NaN or an infinity.
std::string writeJson(const nlohmann::ordered_json& value, const JsonWriteOptions& options = {});
std::string writeJson(const nlohmann::json& value, const JsonWriteOptions& options = {});

} // namespace vell
