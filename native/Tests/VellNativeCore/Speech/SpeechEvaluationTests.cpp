/*
 * Checks the error rates used to compare a transcript with the expected text, for words and for
 * single characters. Both rates are the number of edits divided by the length of the expected
 * text, after letter case and ignored punctuation are evened out. The last two tests check the
 * splitting into words and spelling characters separately.
 */
#include "Speech/SpeechEvaluation.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

struct RateCase {
    const char* expected;
    const char* actual;
    double rate;
};

TEST(SpeechEvaluation, WordErrorRate) {
    // Extra words count as edits, so a rate can exceed 1: "oh hello there" adds two words to the
    // single expected one, giving 2 / 1 = 2.0. With no expected words there is nothing to divide
    // by, so the rate is 0 if the other side is empty too and 1 otherwise.
    const RateCase cases[] = {
        {"", "", 0.0},
        {",, ,", " , ", 0.0},
        {"", "hello", 1.0},
        {", ,", "hello there", 1.0},
        {"Hello, World", "hello world", 0.0},
        {"the quick brown fox", "the quick brown dog", 0.25},
        {"the quick brown fox", "the brown fox", 0.25},
        {"hello", "oh hello there", 2.0},
        {"hello", "", 1.0},
        {"Don't stop", "don t stop", 0.0},
        {"caf\xC3\xA9 open", "CAFE\xCC\x81 open", 0.0}, // precomposed vs decomposed after lower-casing
        {"a b c d", "d c b a", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(SpeechEvaluation::wordErrorRate(c.expected, c.actual), c.rate)
            << '"' << c.expected << "\" vs \"" << c.actual << '"';
    }
}

TEST(SpeechEvaluation, CharacterErrorRate) {
    // Spaces, commas and question marks are dropped, but "@", ".", "_" and "-" count: "a@b"
    // against "ab" is one edit in three characters. The sharp s becomes "SS" in upper case. Its
    // literal is split because a following "e" would be read as part of the hex escape.
    const RateCase cases[] = {
        {"", "", 0.0},
        {"", "a", 1.0},
        {"a b c", "ABC", 0.0},
        {"abc,", "abc?", 0.0},
        {"a@b", "ab", 1.0 / 3.0},
        {"a.b", "ab", 1.0 / 3.0},
        {"a_b", "ab", 1.0 / 3.0},
        {"a-b", "ab", 1.0 / 3.0},
        {"abcd", "abce", 0.25},
        {"stra\xC3\x9F"
         "e",
         "STRASSE", 0.0}, // full upper-case mapping
        {"\xC3\xA9", "E\xCC\x81", 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(SpeechEvaluation::characterErrorRate(c.expected, c.actual), c.rate)
            << '"' << c.expected << "\" vs \"" << c.actual << '"';
    }
}

TEST(SpeechEvaluation, WordsAreLowerCasedRunsOfLettersAndNumbers) {
    EXPECT_EQ(SpeechEvaluation::words("Hello, World! It's 2024."),
              (std::vector<std::string>{"hello", "world", "it", "s", "2024"}));
    EXPECT_TRUE(SpeechEvaluation::words(" ,;- ").empty());
    // A base letter with a combining accent stays one word.
    EXPECT_EQ(SpeechEvaluation::words("Cafe\xCC\x81 au lait"),
              (std::vector<std::string>{"cafe\xCC\x81", "au", "lait"}));
}

TEST(SpeechEvaluation, SpellingCharactersKeepLettersNumbersAndAddressPunctuation) {
    EXPECT_EQ(SpeechEvaluation::spellingCharacters("a.b@c_d-e, f?1"),
              (std::vector<std::string>{"A", ".", "B", "@", "C", "_", "D", "-", "E", "F", "1"}));
    // The letter and its combining accent form one element, so together they count as one
    // character.
    EXPECT_EQ(SpeechEvaluation::spellingCharacters("e\xCC\x81"), (std::vector<std::string>{"E\xCC\x81"}));
}

} // namespace
} // namespace vell
