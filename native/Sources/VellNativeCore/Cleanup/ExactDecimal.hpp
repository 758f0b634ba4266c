#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// A decimal number held exactly, without any limit on its digits: the meaning guard compares
// numbers that must not pick up binary rounding ("0.1" plus "0.2" is "0.3", "3.50" is "3.5").
// Only what spoken and written numbers need: parsing, addition, multiplication, comparison.
class ExactDecimal {
  public:
    // Zero.
    ExactDecimal() = default;
    explicit ExactDecimal(std::int64_t value);

    // Plain ASCII decimal text: an optional sign, digits, and optionally "." and more digits
    // ("-12", "+3.50", "007"). Anything else (exponents, grouping, blanks, "5.", ".5") is nothing.
    static std::optional<ExactDecimal> parse(std::string_view text);

    bool isZero() const noexcept { return digits_.empty(); }
    bool isNegative() const noexcept { return negative_; }
    // True when there is no fractional part.
    bool isInteger() const noexcept { return scale_ == 0; }

    // "-" when negative, the integer digits without grouping, and "." with the fractional digits
    // only when there are any, never with trailing zeros: "1000", "-3.5", "0.25".
    std::string plainString() const;

    friend ExactDecimal operator+(const ExactDecimal& a, const ExactDecimal& b);
    friend ExactDecimal operator-(const ExactDecimal& a, const ExactDecimal& b);
    friend ExactDecimal operator*(const ExactDecimal& a, const ExactDecimal& b);
    ExactDecimal operator-() const;
    ExactDecimal& operator+=(const ExactDecimal& other) { return *this = *this + other; }

    // Numeric equality: 3.50 == 3.5.
    friend bool operator==(const ExactDecimal&, const ExactDecimal&) = default;
    // Numeric order: negative, zero or positive.
    static int compare(const ExactDecimal& a, const ExactDecimal& b);
    friend bool operator<(const ExactDecimal& a, const ExactDecimal& b) { return compare(a, b) < 0; }

  private:
    // The magnitude is digits_ (most significant first, no leading zero; empty for zero) times
    // 10^-scale_, with no trailing zero in the digits while scale_ > 0. Zero is never negative.
    // Kept normalised this way, equal numbers have equal members.
    void normalize();

    bool negative_ = false;
    std::string digits_;
    std::int32_t scale_ = 0;
};

} // namespace vell
