#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

// A whole decimal number as a person or a page writes it: an optional sign, then ASCII digits
// only (no spaces, no other characters); none when anything else is there or it leaves int64.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

} // namespace vell
