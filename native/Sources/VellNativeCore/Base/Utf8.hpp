#pragma once

#include <string>
#include <string_view>

namespace vell {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes) noexcept;

// The bytes with every ill-formed part replaced by U+FFFD, one per maximal ill-formed subpart
// (the replacement practice Unicode recommends, which browsers and ICU follow).
std::string repairUtf8(std::string_view bytes);

} // namespace vell
