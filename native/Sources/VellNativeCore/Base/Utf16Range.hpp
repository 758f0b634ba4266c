#pragma once

#include <cstdint>

namespace vell {

// A span of text counted in UTF-16 code units from the start of the text, the unit in which
// match positions and protected spans are exchanged between the text stages.
struct Utf16Range {
    std::int32_t location = 0;
    std::int32_t length = 0;

    constexpr std::int32_t end() const noexcept { return location + length; }
    // True when the two spans share at least one code unit.
    constexpr bool overlaps(const Utf16Range& other) const noexcept {
        return location < other.end() && other.location < end();
    }
    friend constexpr bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

} // namespace vell
