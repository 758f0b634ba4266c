/*
 * Checks the form of the text by hand first, then leaves the conversion and the range check to
 * std::from_chars.
 */
#include "DecimalText.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace vell {

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Refuses a lone sign, and "+-5" too, since only one sign was taken off.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // The sign goes back on before parsing, so that the most negative value is in range.
    std::string signedDigits = negative ? "-" : "";
    // A plus stays off, because from_chars accepts only a minus.
    signedDigits.append(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // With the form already checked, overflow fails here: 9223372036854775808 does,
    // -9223372036854775808 fits.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

} // namespace vell
