/*
 * Tests which words are shown when a caption is too long for its space: the longest run of last
 * words that keeps to a word limit and a line limit. A slow reference search and captionTail get
 * the same random captions and must agree, while the other tests pin exact results and edge cases.
 * The checks count lines at the same font size that captionTail is given, as the number of words
 * that fit depends on it.
 */
#include "Overlays/CaptionTail.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vell {
namespace {

constexpr double kFontSize = 14;

std::string joinedFrom(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t index = from; index < words.size(); ++index)
        text += (index > from ? " " : "") + words[index];
    return text;
}

int lines(const std::string& text, double width) {
    return captionLineCount(text, width, kFontSize, 100);
}

// The same answer found by trying every start from the first.
std::string linearTail(const std::vector<std::string>& all, double width) {
    std::vector<std::string> words = all;
    // Drops words from the front only, so 200 words with a limit of 96 begin at index 104.
    if (words.size() > captionTailWordLimit)
        words.erase(words.begin(), words.end() - static_cast<std::ptrdiff_t>(captionTailWordLimit));
    for (std::size_t start = 0; start + 1 < words.size(); ++start)
        if (lines(joinedFrom(words, start), width) <= captionTailLineLimit) return joinedFrom(words, start);
    // The loop stops before the last word, so that word is returned unmeasured, even when it alone
    // needs more than the line limit.
    return words.empty() ? "" : words.back();
}

TEST(CaptionTail, AgreesWithALinearSearchOnRandomCaptions) {
    // The fixed seed makes each run with the same standard library draw the same captions, so a
    // failure can be repeated.
    std::mt19937 random(66);
    const std::vector<std::string> separators{" ", "  ", "\n", "\t ", " \u00a0"};
    for (int round = 0; round < 40; ++round) {
        const int count = std::uniform_int_distribution<int>(1, 200)(random);
        std::vector<std::string> words;
        std::string text = " ";
        for (int i = 0; i < count; ++i) {
            std::string word;
            // Every seventh round allows words of up to 40 letters. Rounds 0 and 28 pair them with
            // the width of 40, where a single word can be wider than the line.
            const int length = std::uniform_int_distribution<int>(1, round % 7 == 0 ? 40 : 11)(random);
            for (int c = 0; c < length; ++c)
                word += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(random));
            words.push_back(word);
            text += word +
                    separators[std::uniform_int_distribution<std::size_t>(0, separators.size() - 1)(random)];
        }
        const double width = std::vector<double>{40, 120, 300, 358}[round % 4];
        SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(width));
        EXPECT_EQ(captionTail(text, width, kFontSize), linearTail(words, width));
    }
}

TEST(CaptionTail, TwoHundredWordsShowTheLongestTailOfAtMostThreeLines) {
    std::vector<std::string> words;
    for (int i = 0; i < 200; ++i)
        words.push_back("w" + std::to_string(i));
    const std::string text = joinedFrom(words, 0);
    for (double width : {300.0, 358.0, 5000.0}) {
        SCOPED_TRACE(width);
        const std::string tail = captionTail(text, width, kFontSize);
        const std::vector<std::string> shown = captionWords(tail);
        ASSERT_FALSE(shown.empty());
        EXPECT_LE(shown.size(), captionTailWordLimit);
        EXPECT_EQ(shown.back(), "w199");
        EXPECT_LE(lines(tail, width), 3);
        const std::size_t first = 200 - shown.size();
        // A tail shorter than the word limit must have been stopped by its width, so one more word
        // in front has to take it past three lines. In this branch first is at least 105, so first
        // - 1 cannot wrap below zero.
        if (shown.size() < captionTailWordLimit)
            EXPECT_GT(lines(joinedFrom(words, first - 1), width), 3) << "one more word would still fit";
        else
            EXPECT_EQ(shown.front(), "w104") << "a wide line shows exactly the last 96 words";
    }
}

TEST(CaptionTail, EdgeCasesOfWordsAndWidths) {
    const std::string wide(400, 'm');
    struct Case {
        const char* name;
        std::string text;
        double width;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"only white space", " \t\n \u2003 ", 300, ""},
             {"empty", "", 300, ""},
             {"one word", "  hello  ", 300, "hello"},
             {"a word wider than three lines comes alone", "short words before " + wide, 60, wide},
             {"white space runs and line breaks become single spaces", "a  b\n\nc\td", 300, "a b c d"},
             {"a width below one point counts as one", "left right", -5, "right"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(captionTail(c.text, c.width, kFontSize), c.expected);
    }
}

} // namespace
} // namespace vell
