#include "VellPlatform/Tokenizer/ByteLevelAlphabet.hpp"

#include <unicode/utf8.h>

#include <array>

namespace vell::ByteLevelAlphabet {

namespace {

constexpr bool standsForItself(unsigned byte) {
    return (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE && byte <= 0xFF);
}

struct Tables {
    std::array<char32_t, 256> characterOfByte{};
    // Indexed by character; -1 where a character is outside the alphabet.
    std::array<std::int16_t, 0x144> byteOfCharacter{};

    constexpr Tables() {
        byteOfCharacter.fill(-1);
        char32_t next = 0x100;
        for (unsigned byte = 0; byte < 256; ++byte) {
            const char32_t c = standsForItself(byte) ? static_cast<char32_t>(byte) : next++;
            characterOfByte[byte] = c;
            byteOfCharacter[c] = static_cast<std::int16_t>(byte);
        }
    }
};

constexpr Tables kTables;
static_assert(kTables.characterOfByte[' '] == U'\u0120');
static_assert(kTables.characterOfByte[0xFF] == U'\u00FF');

} // namespace

std::string character(std::uint8_t byte) {
    const char32_t c = kTables.characterOfByte[byte];
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string decode(std::string_view token) {
    std::string bytes;
    bytes.reserve(token.size());
    const auto* units = reinterpret_cast<const std::uint8_t*>(token.data());
    const auto length = static_cast<std::int32_t>(token.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c;
        U8_NEXT(units, at, length, c);
        if (c < 0 || c >= static_cast<UChar32>(kTables.byteOfCharacter.size()) ||
            kTables.byteOfCharacter[static_cast<std::size_t>(c)] < 0)
            return std::string(token);
        bytes += static_cast<char>(kTables.byteOfCharacter[static_cast<std::size_t>(c)]);
    }
    return bytes;
}

} // namespace vell::ByteLevelAlphabet
