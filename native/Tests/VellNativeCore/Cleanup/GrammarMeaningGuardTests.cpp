/*
 * Tests the check that a corrected sentence still means what the speaker said. Text is split into
 * tokens, and from these come two ordered lists: marker words such as not, can and might, and
 * numbers in digit form. preservesMeaningMarkers accepts a correction only when both sentences
 * agree on these, whereas other wording may change. The later tests cover reading a single number
 * token and the reduced text used for comparison.
 */
#include "Cleanup/GrammarMeaningGuard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

using Strings = std::vector<std::string>;

Strings markersOf(std::string_view text) {
    return GrammarMeaningGuard::markers(GrammarMeaningGuard::tokens(text));
}

// The calls below leave includeWords at false, so these tests pin only that mode.
Strings numbersOf(std::string_view text, bool includeWords = false) {
    return GrammarMeaningGuard::normalizedNumbers(GrammarMeaningGuard::tokens(text), includeWords);
}

TEST(GrammarMeaningGuard, TokensAreLowerCasedWordsNumbersAndSingleMarks) {
    // The curly apostrophe becomes a straight one. Commas and a point inside a number stay in its
    // token, but a hyphen stands alone, so twenty-five becomes three tokens and later steps have
    // to join them again.
    EXPECT_EQ(GrammarMeaningGuard::tokens("I Can\u2019t pay $1,234.50 -- twenty-five!"),
              (Strings{"i", "can't", "pay", "$", "1,234.50", "-", "-", "twenty", "-", "five", "!"}));
    EXPECT_EQ(GrammarMeaningGuard::tokens("  \n "), Strings{});
    // A decomposed accent is composed, so both spellings give the same token.
    EXPECT_EQ(GrammarMeaningGuard::tokens("Cafe\u0301"), GrammarMeaningGuard::tokens("caf\u00E9"));
}

TEST(GrammarMeaningGuard, MarkerListsSpellOutContractions) {
    const std::pair<std::string_view, Strings> cases[] = {
        {"I can't", {"can", "not"}},
        {"I cannot", {"can", "not"}},
        {"I can not", {"can", "not"}},
        {"I CAN\u2019T", {"can", "not"}},
        {"don't", {"not"}},
        {"does not", {"not"}},
        {"it is not", {"not"}},
        {"won't", {"will", "not"}},
        {"will not", {"will", "not"}},
        {"i'll", {"will"}},
        {"They\u2019ll", {"will"}},
        {"I'd go", {}},
        {"that'll do", {}},
        {"mightn't", {"might", "not"}},
        {"we shouldn't", {"should", "not"}},
        {"maybe perhaps possibly probably definitely certainly",
         {"maybe", "perhaps", "possibly", "probably", "definitely", "certainly"}},
        {"neither nor without no never", {"neither", "nor", "without", "no", "never"}},
        {"may might could must would shall", {"may", "might", "could", "must", "would", "shall"}},
        {"the quick brown fox", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(markersOf(text), expected) << text;
    }
}

TEST(GrammarMeaningGuard, MeaningMarkersMustAgreeInOrder) {
    EXPECT_TRUE(GrammarMeaningGuard::preservesMeaningMarkers("i can't come", "I can\u2019t come."));
    EXPECT_TRUE(GrammarMeaningGuard::preservesMeaningMarkers("I cannot come", "I can't come."));
    EXPECT_TRUE(GrammarMeaningGuard::preservesMeaningMarkers("we will not go", "We won't go."));
    // Neither sentence has a marker or a number, so removing the doubled word goes through.
    EXPECT_TRUE(GrammarMeaningGuard::preservesMeaningMarkers("send the the report", "Send the report."));
    EXPECT_FALSE(GrammarMeaningGuard::preservesMeaningMarkers("it might rain", "It will rain."));
    EXPECT_FALSE(
        GrammarMeaningGuard::preservesMeaningMarkers("it will probably rain", "It will definitely rain."));
    // The same markers in another order are refused: the first sentence gives not, can and the
    // second can, not.
    EXPECT_FALSE(
        GrammarMeaningGuard::preservesMeaningMarkers("I do not think we can go", "I think we can not go"));
    EXPECT_FALSE(GrammarMeaningGuard::preservesMeaningMarkers("I can go", "I can't go"));
    EXPECT_FALSE(GrammarMeaningGuard::preservesMeaningMarkers("we should not stop", "we should stop"));
}

// Number words combine by value: one thousand two hundred and thirty four is 1000 + 200 + 34 =
// 1234, and two million five hundred thousand is 2000000 + 500 × 1000 = 2500000. A lakh is 100000
// and a crore 10000000, so three lakh gives 300000.
TEST(GrammarMeaningGuard, SpokenAndWrittenNumbersNormaliseToTheSameDigits) {
    // Neighbours that do not form one number stay apart: twenty one is 21, but one two gives 1 and
    // 2, and 20 5 is never joined. Leading zeros survive, so 007 differs from 7. Commas are
    // removed only from proper groups of three, which leaves 12,34 as it is. Without a whole
    // number before it, point is ignored, so point five gives 5.
    const std::pair<std::string_view, Strings> cases[] = {
        {"one thousand two hundred and thirty four", {"1234"}},
        {"1,234", {"1234"}},
        {"1234", {"1234"}},
        {"three point five", {"3.5"}},
        {"3.50", {"3.5"}},
        {"three point one four", {"3.14"}},
        {"minus five", {"-5"}},
        {"negative five", {"-5"}},
        {"-5", {"-5"}},
        {"minus twenty-one", {"-21"}},
        {"twenty one", {"21"}},
        {"twenty-five", {"25"}},
        {"two hundred and five", {"205"}},
        {"one hundred and twenty five", {"125"}},
        {"nineteen ninety nine", {"19", "99"}},
        {"one two", {"1", "2"}},
        {"20 5", {"20", "5"}},
        {"twenty 5", {"20", "5"}},
        {"one and two", {"1", "2"}},
        {"a hundred", {"hundred"}},
        {"007", {"007"}},
        {"agent 007 and 7", {"007", "7"}},
        {"two million five hundred thousand", {"2500000"}},
        {"three lakh", {"300000"}},
        {"two crore", {"20000000"}},
        {"1.5 billion", {"1500000000"}},
        {"0.1", {"0.1"}},
        {"point five", {"5"}},
        {"five point", {"5"}},
        {"five point x", {"5"}},
        {"minus", {}},
        {"minus the rest", {}},
        {"-3 point five", {"-3.5"}},
        {"\u0663\u0664", {"34"}},
        {"1,5", {"1,5"}},
        {"1,234,567.80", {"1234567.8"}},
        {"12,34", {"12,34"}},
        {"the cat sat on the mat", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(numbersOf(text), expected) << text;
    }
}

TEST(GrammarMeaningGuard, NumbersMustAgreeInOrder) {
    EXPECT_TRUE(GrammarMeaningGuard::preservesMeaningMarkers("we need three chairs", "We need 3 chairs."));
    // Three fifty is read as 3 then 50, not as 350 or 3.50, so the correction has to keep two
    // numbers.
    EXPECT_TRUE(GrammarMeaningGuard::preservesMeaningMarkers("it costs three fifty", "It costs 3 50."));
    EXPECT_TRUE(GrammarMeaningGuard::preservesMeaningMarkers("no numbers here", "No numbers here at all."));
    EXPECT_FALSE(
        GrammarMeaningGuard::preservesMeaningMarkers("we need three chairs", "We need four chairs."));
    // The lists are 20, 5 against 25; joining neighbouring digits would change the number.
    EXPECT_FALSE(GrammarMeaningGuard::preservesMeaningMarkers("room 20 5", "Room 25."));
    EXPECT_FALSE(GrammarMeaningGuard::preservesMeaningMarkers("call 007", "Call 7."));
    EXPECT_FALSE(GrammarMeaningGuard::preservesMeaningMarkers("two and three", "three and two"));
}

// Signs, proper comma groups and other Unicode digits are read by value; superscript two gives 2
// and the single-character Roman numeral twelve gives 12. Leading zeros, a wrong group such as
// 1,00, the one-half sign and number words give nullopt.
TEST(GrammarMeaningGuard, NumericReadsPlainNumbersOnly) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"12", "12"},
        {"+12", "12"},
        {"-12.50", "-12.5"},
        {"1,000", "1000"},
        {"1,000.25", "1000.25"},
        {"\u0663", "3"},
        {"\u00B2", "2"},
        {"\u216B", "12"},
        {"007", std::nullopt},
        {"-05", std::nullopt},
        {"0.5", "0.5"},
        {"0", "0"},
        {"1,00", std::nullopt},
        {"\u00BD", std::nullopt},
        {"five", std::nullopt},
        {"$", std::nullopt},
    };
    for (const auto& [token, expected] : cases) {
        const auto value = GrammarMeaningGuard::numeric(token);
        // A mismatch has to end the test here, because the check below dereferences expected
        // whenever value is set.
        ASSERT_EQ(value.has_value(), expected.has_value()) << token;
        if (value) {
            EXPECT_EQ(value->plainString(), *expected) << token;
        }
    }
}

// Number words turn into digits and the other marks are dropped, so 1,234.50 becomes 1234.5 and
// text made only of punctuation becomes empty. Apostrophes inside words stay.
TEST(GrammarMeaningGuard, ComparisonTextKeepsWordsAndDigitsOnly) {
    EXPECT_EQ(GrammarMeaningGuard::comparisonText("Minus twenty-one, please."), "-21 please");
    EXPECT_EQ(GrammarMeaningGuard::comparisonText("I\u2019ll pay $1,234.50 -- OK?"), "i'll pay 1234.5 ok");
    EXPECT_EQ(GrammarMeaningGuard::comparisonText("?!... -- ,"), "");
    EXPECT_EQ(GrammarMeaningGuard::comparisonText(""), "");
    // With no number in front of it, hundred stays a word, so one is converted separately and the
    // result is not 101.
    EXPECT_EQ(GrammarMeaningGuard::comparisonText("a hundred and one dalmatians"),
              "a hundred and 1 dalmatians");
}

} // namespace
} // namespace vell
