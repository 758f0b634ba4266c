/*
 * Classifies bytes as well-formed UTF-8 or not, and rebuilds broken text. Both public functions
 * walk the input from the front through sequenceLength, which either gives the size of a good
 * sequence or reports how many bytes to skip. Validation stops at the first break, while repair
 * copies good sequences and puts one replacement character in for each skipped part.
 */
#include "Base/Utf8.hpp"

#include <cstddef>

namespace vell {

namespace {

// Length of the well-formed sequence starting at i, or 0 with `consumedWhenInvalid` set to the length of the
// maximal ill-formed prefix (at least 1) when the sequence is broken.
std::size_t sequenceLength(std::string_view s, std::size_t i, std::size_t& consumedWhenInvalid) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte alone, where overlong forms, surrogates and too large
    // values show. E0 80 fails at once because E0 needs at least A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) {
            low = 0xA0;
        } else if (b == 0xED) {
            high = 0x9F; // surrogates
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) {
            low = 0x90;
        } else if (b == 0xF4) {
            high = 0x8F; // past U+10FFFF
        }
    } else {
        consumedWhenInvalid = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            consumedWhenInvalid = k;
            return 0;
        }
        const unsigned char c = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            // The byte that broke the sequence is not consumed and may start the next one: E2 82
            // 41 stops at k = 2, so one replacement covers E2 82 and 41 is kept as "A".
            consumedWhenInvalid = k;
            return 0;
        }
    }
    return length;
}

} // namespace

bool isValidUtf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t skip = 0;
        const std::size_t n = sequenceLength(bytes, i, skip);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t skip = 0;
        const std::size_t n = sequenceLength(bytes, i, skip);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // The skip is at least 1, so the loop advances even on a stray byte.
            i += skip;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace vell
