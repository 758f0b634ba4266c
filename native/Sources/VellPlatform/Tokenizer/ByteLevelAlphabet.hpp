#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The byte-level alphabet of GPT-2 vocabularies: every byte stands for one printable character,
// so that tokens are plain text. Printable Latin-1 bytes stand for themselves; the others (control
// bytes, the space, U+007F to U+00A0 and the soft hyphen) take U+0100 upwards in byte order, which
// makes the space "Ġ" (U+0120).
namespace vell::ByteLevelAlphabet {

// The character (as UTF-8) that stands for the byte.
std::string character(std::uint8_t byte);

// The bytes a token stands for. A token with a character outside the alphabet is not written in
// it (an added token such as "<|en|>" or one holding a real space) and stands for its own UTF-8.
std::string decode(std::string_view token);

} // namespace vell::ByteLevelAlphabet
