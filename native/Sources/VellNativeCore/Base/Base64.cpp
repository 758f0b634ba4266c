/*
 * Converts between bytes and padded Base64 text, three bytes to four characters at a time, through
 * a 24-bit value. Both encode() overloads end in appendEncoded(), which sizes the output once and
 * fills it in place. decode() is strict: a character outside the alphabet, a wrong length,
 * misplaced padding or non-zero leftover bits gives nullopt, never a partial result.
 */
#include "Base/Base64.hpp"

#include <array>

namespace vell::Base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, '=' among them, map to -1, which decode() detects by its sign.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kDecode = makeDecodeTable();

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendEncoded(out, bytes);
    return out;
}

// The input must not point into out, because the resize may move its buffer.
void appendEncoded(std::string& out, std::span<const std::uint8_t> bytes) {
    // Written through a pointer into the grown string: clipboard data makes megabyte-long texts.
    const std::size_t start = out.size();
    // Rounds up to whole groups, so 4 bytes take 8 characters; the '=' fill leaves the padding
    // already written.
    out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
    char* cursor = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 77, 97, 110 and splits into 19, 22, 5, 46, giving "TWFu".
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        cursor[0] = kAlphabet[(v >> 18) & 63];
        cursor[1] = kAlphabet[(v >> 12) & 63];
        cursor[2] = kAlphabet[(v >> 6) & 63];
        cursor[3] = kAlphabet[v & 63];
        cursor += 4;
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero: "M" gives 19 and 16, so "TQ==".
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        cursor[0] = kAlphabet[(v >> 18) & 63];
        cursor[1] = kAlphabet[(v >> 12) & 63];
        if (rest == 2) cursor[2] = kAlphabet[(v >> 6) & 63];
    }
}

std::string encode(std::string_view bytes) {
    return encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // The length check makes non-empty text at least 4 long, so size() - 2 is in range.
    const std::size_t padding =
        text.empty() || text.back() != '=' ? 0 : (text[text.size() - 2] == '=' ? 2 : 1);
    std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
    std::uint8_t* cursor = out.data();
    const std::size_t whole = padding == 0 ? text.size() : text.size() - 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        const std::int8_t a = kDecode[static_cast<unsigned char>(text[i])];
        const std::int8_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
        const std::int8_t c = kDecode[static_cast<unsigned char>(text[i + 2])];
        const std::int8_t d = kDecode[static_cast<unsigned char>(text[i + 3])];
        // -1 has all bits set, so one bad character makes the OR negative.
        if ((a | b | c | d) < 0) {
            return std::nullopt; // also catches '=' anywhere but the end
        }
        const std::uint32_t v =
            (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        cursor[0] = static_cast<std::uint8_t>(v >> 16);
        cursor[1] = static_cast<std::uint8_t>(v >> 8);
        cursor[2] = static_cast<std::uint8_t>(v);
        cursor += 3;
    }
    if (padding > 0) {
        const std::size_t i = whole;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4 - padding; ++k) {
            const std::int8_t d = kDecode[static_cast<unsigned char>(text[i + k])];
            if (d < 0) {
                return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        if (padding == 1) {
            // "TWE=" gives 18 bits; the low 2 must be zero and are dropped, leaving 77 and 97.
            if ((v & 0x3) != 0) {
                return std::nullopt;
            }
            v >>= 2;
            cursor[0] = static_cast<std::uint8_t>(v >> 8);
            cursor[1] = static_cast<std::uint8_t>(v);
        } else {
            // "TQ==" gives 1232, and shifting out 4 bits leaves 77. "TR==" has a 1 in those bits
            // and is refused, so a byte sequence has just one accepted text.
            if ((v & 0xF) != 0) {
                return std::nullopt;
            }
            v >>= 4;
            cursor[0] = static_cast<std::uint8_t>(v);
        }
    }
    return out;
}

} // namespace vell::Base64
