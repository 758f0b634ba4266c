#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

using namespace std::string_literals;
namespace UT = UnicodeText;

icu::UnicodeString u(const std::string& utf8) {
    return UT::fromUtf8(utf8);
}

TEST(UnicodeText, ConvertsBetweenUtf8AndUtf16AndReplacesIllFormedInput) {
    const std::string mixed = "a\u00e9\u4e2d\U0001F44D\U0001D518"s;
    EXPECT_EQ(UT::toUtf8(u(mixed)), mixed);
    EXPECT_EQ(u(mixed).length(), 1 + 1 + 1 + 2 + 2); // surrogate pairs count two units

    EXPECT_EQ(UT::toUtf8(u("a\xff"
                           "b")),
              "a\uFFFDb"s);
    EXPECT_EQ(UT::toUtf8(u("\xed\xa0\x80")).find('\xed'), std::string::npos); // encoded surrogate
    icu::UnicodeString loneSurrogate(static_cast<char16_t>(0xD83D));
    EXPECT_EQ(UT::toUtf8(loneSurrogate), "\uFFFD"s);
    EXPECT_EQ(UT::toUtf8(u("nul\0inside"s)), "nul\0inside"s);
}

TEST(UnicodeText, ValidatesUtf8) {
    for (const std::string& good : {""s, "plain"s, "\u00e9\u4e2d\U0010FFFF"s, "\U0001F468\u200D\U0001F469"s})
        EXPECT_TRUE(UT::isValidUtf8(good)) << good;
    for (const std::string& bad :
         {"\x80"s, "\xc0\xaf"s, "\xe0\x80\xaf"s, "\xed\xa0\x80"s, "\xf4\x90\x80\x80"s, "\xe4\xb8"s, "\xff"s})
        EXPECT_FALSE(UT::isValidUtf8(bad));
}

TEST(UnicodeText, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        int count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"e\u0301", 1},                                    // combining acute
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1}, // family (ZWJ sequence)
        {"\U0001F44D\U0001F3FD", 1},                       // thumbs up, skin tone
        {"\U0001F1FA\U0001F1F8\U0001F1E9\U0001F1EA", 2},   // two flags
        {"\r\n", 1},
        {"\u4e2d\u6587", 2},
        {"\U0001D518x", 2}, // surrogate pair then ASCII
    };
    for (const Case& c : cases)
        EXPECT_EQ(UT::graphemeCount(c.text), c.count) << c.text;
}

TEST(UnicodeText, GraphemeBoundariesCheckAndWidenRanges) {
    const icu::UnicodeString text = u("ae\u0301\U0001F44D\U0001F3FDz"); // a | e+acute | thumbs+tone | z
    const GraphemeBoundaries boundaries(text);
    EXPECT_EQ(boundaries.offsets(), (std::vector<std::int32_t>{0, 1, 3, 7, 8}));
    EXPECT_TRUE(boundaries.isOnBoundaries({1, 2}));
    EXPECT_FALSE(boundaries.isOnBoundaries({1, 1})); // splits e from its accent
    EXPECT_FALSE(boundaries.isOnBoundaries({3, 2})); // stops before the skin tone
    EXPECT_FALSE(boundaries.isOnBoundaries({7, 2})); // leaves the text
    EXPECT_FALSE(boundaries.isOnBoundaries({-1, 1}));
    EXPECT_EQ(boundaries.widened({2, 2}), (Utf16Range{1, 6}));
    EXPECT_EQ(boundaries.widened({0, 8}), (Utf16Range{0, 8}));
}

TEST(UnicodeText, TrimsTheStandardSetsWithoutSplittingCharacters) {
    struct Case {
        std::string text;
        UT::TrimSet set;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {" \t\n\r\u00a0\u2028\u2029\u0085\u3000 x y \u000b\u000c", UT::TrimSet::whitespaceAndNewlines, "x y"},
        {"\r\nx\r\n", UT::TrimSet::whitespaceAndNewlines, "x"},
        {" \tx\u00a0\n", UT::TrimSet::whitespace, "x\u00a0\n"},
        {"\u2003x\u2003", UT::TrimSet::whitespace, "x"},
        {"\u200bx\u200b", UT::TrimSet::whitespaceAndNewlines, "\u200bx\u200b"}, // zero-width space is Cf
        {" \u0301x ", UT::TrimSet::whitespaceAndNewlines, " \u0301x"},          // space carrying a mark stays
        {"   ", UT::TrimSet::whitespaceAndNewlines, ""},
        {"", UT::TrimSet::whitespace, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UT::trimmed(c.text, c.set), c.expected) << c.text;
}

TEST(UnicodeText, ChangesCaseWithTheLocaleIndependentFullMapping) {
    EXPECT_EQ(UT::toUtf8(UT::lowercased(u("D\u00c9J\u00c0 VU \u0130 \u03a3"))),
              "d\u00e9j\u00e0 vu i\u0307 \u03c3"s);
    EXPECT_EQ(UT::toUtf8(UT::lowercased(u("\u212a"))), "k"s); // Kelvin sign
    // One character may become two, and "i" keeps its dot rules out of Turkish.
    EXPECT_EQ(UT::toUtf8(UT::uppercased(u("stra\u00dfe \ufb01 i \u00e9"))), "STRASSE FI I \u00c9"s);
}

TEST(UnicodeText, ComparesByCanonicalEquivalence) {
    EXPECT_TRUE(UT::canonicallyEqual("caf\u00e9"s, "cafe\u0301"s));
    EXPECT_TRUE(UT::canonicallyEqual("\u1e69"s, "s\u0323\u0307"s)); // marks in either order
    EXPECT_FALSE(UT::canonicallyEqual("cafe"s, "caf\u00e9"s));
    EXPECT_FALSE(UT::canonicallyEqual("\ufb01"s, "fi"s)); // compatibility is not canonical
    EXPECT_EQ(UT::nfc(u("e\u0301")), u("\u00e9"));
    EXPECT_EQ(UT::nfd(u("\u00e9")), u("e\u0301"));
}

TEST(UnicodeText, FoldsCaseAndDiacritics) {
    EXPECT_TRUE(UT::equalIgnoringCaseAndDiacritics(u("Caf\u00e9"), u("CAFE")));
    EXPECT_TRUE(UT::equalIgnoringCaseAndDiacritics(u("cafe\u0301"), u("caf\u00e9")));
    EXPECT_TRUE(UT::equalIgnoringCaseAndDiacritics(u("Stra\u00dfe"), u("STRASSE")));
    EXPECT_TRUE(UT::equalIgnoringCaseAndDiacritics(u("\u00c5ngstr\u00f6m"), u("angstrom")));
    EXPECT_FALSE(UT::equalIgnoringCaseAndDiacritics(u("cafe"), u("cafes")));
    EXPECT_FALSE(UT::equalIgnoringCaseAndDiacritics(u("a`b"), u("ab"))); // a spacing grave is kept
    EXPECT_EQ(UT::foldedCaseAndDiacritics(u("iPhone")), u("iphone"));
}

TEST(UnicodeText, ComparesCaseInsensitivelyButNotDiacriticInsensitively) {
    EXPECT_EQ(UT::localizedCaseInsensitiveCompare(u("apple"), u("APPLE")), 0);
    EXPECT_LT(UT::localizedCaseInsensitiveCompare(u("apple"), u("Banana")), 0);
    EXPECT_GT(UT::localizedCaseInsensitiveCompare(u("zebra"), u("Apple")), 0);
    EXPECT_NE(UT::localizedCaseInsensitiveCompare(u("cafe"), u("caf\u00e9")), 0);
}

TEST(UnicodeText, SplitsIntoLetterAndNumberWords) {
    auto words = [](const std::string& text) {
        std::vector<std::string> out;
        for (const auto& word : UT::letterOrNumberWords(u(text)))
            out.push_back(UT::toUtf8(word));
        return out;
    };
    EXPECT_EQ(words("j.o@g-c d_e"), (std::vector<std::string>{"j", "o", "g", "c", "d", "e"}));
    EXPECT_EQ(words("cafe\u0301 42 \u00bd"), (std::vector<std::string>{"cafe\u0301", "42", "\u00bd"}));
    EXPECT_EQ(words("\u4e2d\u6587\U0001F44D\U0001F3FDok"), (std::vector<std::string>{"\u4e2d\u6587", "ok"}));
    EXPECT_TRUE(words(" ,.; ").empty());
}

TEST(UnicodeText, ClassifiesScalars) {
    EXPECT_TRUE(UT::isAlphanumericScalar(U'a'));
    EXPECT_TRUE(UT::isAlphanumericScalar(0x0301)); // mark
    EXPECT_TRUE(UT::isAlphanumericScalar(U'\u00bd'));
    EXPECT_FALSE(UT::isAlphanumericScalar(U'_'));
    EXPECT_TRUE(UT::isWhiteSpaceScalar(0x2028));
    EXPECT_TRUE(UT::isWhiteSpaceScalar(U'\t'));
    EXPECT_FALSE(UT::isWhiteSpaceScalar(0x200B));
    EXPECT_TRUE(UT::isInTrimSet(0x0085, UT::TrimSet::whitespaceAndNewlines));
    EXPECT_FALSE(UT::isInTrimSet(0x0085, UT::TrimSet::whitespace));
}

} // namespace
} // namespace vell
