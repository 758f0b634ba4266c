#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// Standard-alphabet Base64 with padding (RFC 4648 section 4). Decoding is strict: any character
// outside the alphabet (whitespace included), a length that is not a multiple of four, misplaced or
// missing padding, and non-zero bits after the last byte all refuse the whole text.
namespace Base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Appends the encoding to `out`, without a temporary copy of a long text.
void appendEncoded(std::string& out, std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace Base64

} // namespace vell
