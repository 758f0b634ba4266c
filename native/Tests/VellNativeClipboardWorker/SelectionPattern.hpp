#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vell::testing {

// The bytes the scripted owner serves for a target of `size` bytes: they depend on the target's
// name and on the position, so a chunk lost, repeated or given to the wrong type shows.
inline std::vector<std::uint8_t> selectionPattern(const std::string& target, std::size_t size) {
    std::uint32_t seed = 2166136261u;
    for (const char c : target)
        seed = (seed ^ static_cast<unsigned char>(c)) * 16777619u;
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((seed >> (i % 4 * 8)) + i * 31 + i / 251);
    }
    return bytes;
}

} // namespace vell::testing
