/*
 * Checks decimal arithmetic that must not round: parsing, plain output, sums, products and
 * ordering. Values enter as text through d() or as integers, and most results are compared through
 * plainString(), so a fault in parsing or writing can also show up in the arithmetic tests.
 */
#include "Cleanup/ExactDecimal.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

// A text that does not parse records a failure, then yields a default value so that the remaining
// checks still run.
ExactDecimal d(std::string_view text) {
    const auto parsed = ExactDecimal::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(ExactDecimal());
}

// Signs on zero, leading zeros and trailing zeros vanish. The two long rows exceed what a 64-bit
// integer or a double can hold exactly.
TEST(ExactDecimal, ParsesPlainTextAndWritesItWithoutTrailingZeros) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"+0.000", "0"},
        {"007", "7"},
        {"3.50", "3.5"},
        {"-3.50", "-3.5"},
        {"+12", "12"},
        {"0.05", "0.05"},
        {"100.00", "100"},
        {"1000000000000000000000000000000000000000001", "1000000000000000000000000000000000000000001"},
        {"0.000000000000000000000000000000000000000001", "0.000000000000000000000000000000000000000001"},
    };
    for (const auto& [text, plain] : cases) {
        EXPECT_EQ(d(text).plainString(), plain) << text;
    }
}

// Grouping commas and non-ASCII digits are refused here, while GrammarMeaningGuard::numeric
// accepts both.
TEST(ExactDecimal, RefusesAnythingButSignDigitsAndOnePoint) {
    for (std::string_view text :
         {"", "-", "+", ".5", "5.", "1,000", "1e3", " 1", "1 ", "1.2.3", "--1", "١", "NaN"}) {
        EXPECT_FALSE(ExactDecimal::parse(text).has_value()) << text;
    }
}

TEST(ExactDecimal, AddsAndMultipliesExactly) {
    // In double arithmetic this sum would print as 0.30000000000000004.
    EXPECT_EQ((d("0.1") + d("0.2")).plainString(), "0.3");
    EXPECT_EQ((d("0.1") + d("0.2")), d("0.3"));
    EXPECT_EQ((d("-5") + d("3.25")).plainString(), "-1.75");
    EXPECT_EQ((d("5") - d("5.000")).plainString(), "0");
    EXPECT_EQ((d("-2.5") * d("-4")).plainString(), "10");
    EXPECT_EQ((d("1.5") * ExactDecimal(1000000)).plainString(), "1500000");
    EXPECT_EQ((d("999999999999999999999999999999999999999") + ExactDecimal(1)).plainString(),
              "1000000000000000000000000000000000000000");
    EXPECT_EQ((-d("3.5")).plainString(), "-3.5");
    // The magnitude of INT64_MIN does not fit in int64_t, so simply negating it would overflow.
    EXPECT_EQ(ExactDecimal(INT64_MIN).plainString(), "-9223372036854775808");
}

TEST(ExactDecimal, ComparesByValue) {
    EXPECT_EQ(d("3.50"), d("3.5"));
    EXPECT_NE(d("3.5"), d("-3.5"));
    // These two pairs would sort the other way if compared as text or by magnitude alone.
    EXPECT_LT(d("-10"), d("-9.99"));
    EXPECT_LT(d("9.99"), d("10"));
    EXPECT_EQ(ExactDecimal::compare(d("20"), ExactDecimal(20)), 0);
    EXPECT_TRUE(d("20.0").isInteger());
    EXPECT_FALSE(d("20.5").isInteger());
}

} // namespace
} // namespace vell
