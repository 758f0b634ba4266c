#pragma once

#include <nlohmann/json.hpp>

#include <string>

// How every value that crosses the script bridge is written.
namespace vell::NativeParityJSON {

// The JSON text of the one-member object {"value": value}, which the page's script reads as an
// expression whatever the value (a bare string or null included). {"value":null} when the value
// cannot be written faithfully: a NaN or an infinity, a string or key that is not UTF-8.
// U+2028 and U+2029 are escaped too: older script parsers end a line at them.
std::string string(const nlohmann::json& value);

} // namespace vell::NativeParityJSON
