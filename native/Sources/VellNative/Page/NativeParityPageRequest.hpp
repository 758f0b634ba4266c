#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vell {

// One command the page posted to the script bridge.
struct NativeParityPageRequest {
    std::int64_t id = 0;
    std::string command;
    nlohmann::json arguments; // always an object

    // A message body {id, command, args}: "id" an integer that fits 64 bits (7.0 is 7; "7", 7.5 and
    // true are not), "command" a string; "args" when it is an object, else no arguments. None for
    // any other body.
    static std::optional<NativeParityPageRequest> decode(const std::string& body);
};

} // namespace vell
