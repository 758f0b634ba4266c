#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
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
    // A longer body is not decoded: far more than anything the page sends.
    static constexpr std::size_t maximumBodyBytes = 16 * 1024 * 1024;

    // None for any body that is not as above, and for one longer than maximumBodyBytes or nested
    // deeper than the JSON reader takes.
    static std::optional<NativeParityPageRequest> decode(const std::string& body);

    // For a body decode() drops: its id when the body is still a JSON object whose top level holds
    // an integer "id" and a string "command" (one too long or too deep to decode), so that the
    // request is answered with an error instead of never. Reads the text at any depth, without
    // recursion and without keeping what it reads, and only until it has seen both.
    static std::optional<std::int64_t> unreadableRequestID(const std::string& body);
};

} // namespace vell
