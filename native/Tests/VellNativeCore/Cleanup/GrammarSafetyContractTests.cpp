/*
 * Pins down the rules that decide whether a dictated text is sent for correction and whether the
 * corrected text may replace it. The small measures come first: counting words, cutting fences,
 * splitting into distinct words, overlap and edit distance. The later tests exercise
 * preservesSourceContent() and accepts(), whose verdicts depend on how words, numbers and
 * negations changed between source and output. Several cases sit on both sides of a limit, so
 * moving a limit means recomputing the word counts used here.
 */
#include "Cleanup/GrammarSafetyContract.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

// Joins the same word with single spaces, so count is exactly the number of words and zero gives
// an empty string. However long the text, it holds just one distinct word, which lets a test raise
// the word count while hardly touching the word set.
std::string wordsText(int count, std::string_view word = "word") {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += word;
    }
    return text;
}

// Distinct words "w1 w2 ... wN" so that overlaps can be steered.
std::string distinctWords(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        if (!text.empty()) text += ' ';
        // The last two letters write i in base 26: 0 gives wordaa, 25 gives wordaz, 26 gives
        // wordba. Words stay distinct for i from 0 to 675 and repeat after that.
        text += "word" + std::string(1, static_cast<char>('a' + (i / 26) % 26)) +
                std::string(1, static_cast<char>('a' + i % 26));
    }
    return text;
}

TEST(GrammarSafetyContract, FunctionWordsAreTheEightyOneListed) {
    const auto& words = GrammarSafetyContract::grammarFunctionWords();
    EXPECT_EQ(words.size(), 81u);
    // Contractions are stored with a straight apostrophe, the same form that words() gives for a
    // curly one.
    for (const char* word : {"also", "couldn't", "i", "won't", "your", "the", "would"}) {
        EXPECT_TRUE(words.contains(word)) << word;
    }
    EXPECT_FALSE(words.contains("a"));
}

TEST(GrammarSafetyContract, WordCountCountsRunsBetweenWhiteSpace) {
    // Only white space separates words here, including the Unicode line and paragraph separators
    // and U+0085. Punctuation does not, so stop-me is one word, whereas words() splits at the
    // hyphen. An emoji standing alone counts as a word.
    const std::pair<std::string_view, int> cases[] = {
        {"", 0},
        {" \t\n ", 0},
        {"one", 1},
        {"  one   two\tthree\nfour\r\nfive  ", 5},
        {"a\u2028b\u2029c\u0085d", 4},
        {"don't stop-me now, ok?", 4},
        {"caf\u00E9 \U0001F600", 2},
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(GrammarSafetyContract::wordCount(text), count) << text;
    }
}

TEST(GrammarSafetyContract, EligibilityByWordCount) {
    EXPECT_EQ(GrammarSafetyContract::eligibility(""), GrammarCorrectionOutcome::tooShort);
    EXPECT_EQ(GrammarSafetyContract::eligibility("   \n "), GrammarCorrectionOutcome::tooShort);
    EXPECT_EQ(GrammarSafetyContract::eligibility(wordsText(2)), GrammarCorrectionOutcome::tooShort);
    // No outcome means the text may go on to correction. Both ends are inclusive: 3 and 140 words
    // pass, 2 and 141 do not.
    EXPECT_EQ(GrammarSafetyContract::eligibility(wordsText(3)), std::nullopt);
    EXPECT_EQ(GrammarSafetyContract::eligibility(wordsText(140)), std::nullopt);
    EXPECT_EQ(GrammarSafetyContract::eligibility(wordsText(141)), GrammarCorrectionOutcome::tooLong);
}

TEST(GrammarSafetyContract, TokenBudgetFollowsTheWordCount) {
    // The budget is never zero, even for an empty text, and stops growing at 224: 106 words give
    // 222, 107 give 224, and so do 140 and 5000. It is computed for any length, including those
    // that eligibility() turns down.
    const std::pair<int, int> cases[] = {{0, 10},    {1, 12},    {3, 14},    {4, 16},    {10, 28},
                                         {100, 210}, {106, 222}, {107, 224}, {140, 224}, {5000, 224}};
    for (const auto& [words, budget] : cases) {
        EXPECT_EQ(GrammarSafetyContract::tokenBudget(wordsText(words)), budget) << words << " words";
    }
}

TEST(GrammarSafetyContract, SanitizedInputRemovesEveryFence) {
    // Cutting repeats until neither fence is found. In the mixed cases, removing the inner >>>
    // from <<>>>< joins a new <<<, and removing <<< from ><<<>> joins a new >>>. Seven < signs
    // lose two fences and keep one sign; runs shorter than three stay as they are.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain text", "plain text"},
        {"a <<<b>>> c", "a b c"},
        {"<<<>>>", ""},
        {"<<<<", "<"},
        {">>>>>>", ""},
        {"<< >> < >", "<< >> < >"},
        // One pass of each would leave a fence made of the pieces around a removed one.
        {"<<>>><", ""},
        {"><<<>>", ""},
        {"<<<<<<<", "<"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string sanitized = GrammarSafetyContract::sanitizedInput(text);
        EXPECT_EQ(sanitized, expected) << text;
        EXPECT_EQ(sanitized.find("<<<"), std::string::npos);
        EXPECT_EQ(sanitized.find(">>>"), std::string::npos);
    }
}

TEST(GrammarSafetyContract, WordsAreDistinctLowerCasedPieces) {
    // Both sides of a comparison go through this form, so case, punctuation, apostrophe style and
    // the way an accent is encoded cannot make equal words look different. Digits stay attached to
    // letters, as in 42x.
    EXPECT_EQ(GrammarSafetyContract::words("The cat, the CAT! Don\u2019t-stop 42x"),
              (std::unordered_set<std::string>{"the", "cat", "don't", "stop", "42x"}));
    EXPECT_TRUE(GrammarSafetyContract::words(" ,.;- ").empty());
    EXPECT_EQ(GrammarSafetyContract::words("Cafe\u0301 caf\u00E9"),
              (std::unordered_set<std::string>{"caf\u00E9"}));
}

TEST(GrammarSafetyContract, ContentOverlapIsTheShareOfTheSourceWordsKept) {
    // A source without words has nothing to lose, so the share is 1.0 by rule instead of a
    // division by zero.
    EXPECT_DOUBLE_EQ(GrammarSafetyContract::contentOverlap("", "anything at all"), 1.0);
    EXPECT_DOUBLE_EQ(GrammarSafetyContract::contentOverlap("!!", ""), 1.0);
    // Added words do not lower the share, because the divisor is the source's word set alone.
    // Additions need a separate check, see preservesSourceContent().
    EXPECT_DOUBLE_EQ(GrammarSafetyContract::contentOverlap("a b c", "c b a plus more words"), 1.0);
    EXPECT_DOUBLE_EQ(GrammarSafetyContract::contentOverlap("a b c d", "a b"), 0.5);
    // Repeats count once: the source set is {a, b} and one of the two is kept, which gives 0.5 and
    // not 3 of 4.
    EXPECT_DOUBLE_EQ(GrammarSafetyContract::contentOverlap("a a a b", "a"), 0.5);
    EXPECT_DOUBLE_EQ(GrammarSafetyContract::contentOverlap("a b", ""), 0.0);
}

TEST(GrammarSafetyContract, LevenshteinCountsUserPerceivedCharacters) {
    // Swapping two neighbouring letters costs 2, as in receive and recieve, since there is no
    // transposition step. Characters are compared as whole grapheme clusters, so a byte or code
    // point count would give larger distances for the emoji cases.
    const std::tuple<std::string_view, std::string_view, std::int64_t> cases[] = {
        {"", "", 0},
        {"", "abc", 3},
        {"abc", "", 3},
        {"kitten", "sitting", 3},
        {"flaw", "lawn", 2},
        {"receive", "recieve", 2},
        {"same", "same", 0},
        // A precomposed and a decomposed accent are the same character.
        {"caf\u00E9", "cafe\u0301", 0},
        // An accent is part of its character: changing it is one substitution, not an insertion.
        {"cafe", "cafe\u0301", 1},
        // A family emoji and a flag are one character each.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F1E9\U0001F1EA", 1},
        {"a\U0001F1E9\U0001F1EAb", "ab", 1},
    };
    for (const auto& [a, b, distance] : cases) {
        EXPECT_EQ(GrammarSafetyContract::levenshtein(a, b), distance) << a << " / " << b;
        // The distance must not depend on which text is the source.
        EXPECT_EQ(GrammarSafetyContract::levenshtein(b, a), distance) << b << " / " << a;
    }
}

TEST(GrammarSafetyContract, SourceContentAllowsNearMissesAndFunctionWordsOnly) {
    // Swapped letters after the third: distance 2, same length, shared start.
    EXPECT_TRUE(GrammarSafetyContract::preservesSourceContent("the definately good plan",
                                                              "the definitely good plan"));
    // Both words have seven letters, begin with rec and differ by two substitutions, so the new
    // word passes as a spelling fix.
    EXPECT_TRUE(GrammarSafetyContract::preservesSourceContent("we recieve mail", "we receive mail"));
    // One letter added to a short word.
    EXPECT_TRUE(GrammarSafetyContract::preservesSourceContent("the tabe is here", "the table is here"));
    EXPECT_TRUE(GrammarSafetyContract::preservesSourceContent("send report", "would the send report"));
    // Short words (under four characters) may be added.
    EXPECT_TRUE(GrammarSafetyContract::preservesSourceContent("send report", "send new report"));
    // A word of six letters that is neither in the source, nor a function word, nor close to a
    // source word counts as new content.
    EXPECT_FALSE(GrammarSafetyContract::preservesSourceContent("send the report", "send the urgent report"));
    EXPECT_FALSE(GrammarSafetyContract::preservesSourceContent("call bob", "call robert"));
    // Near match on length alone is not enough.
    EXPECT_FALSE(GrammarSafetyContract::preservesSourceContent("meet fred", "meet greg"));
}

TEST(GrammarSafetyContract, AcceptsCopyEditsAndRefusesMeaningChanges) {
    // The source has 11 words and the output 10, but both reduce to the same set of distinct
    // words, so dropping the doubled word loses nothing.
    EXPECT_TRUE(GrammarSafetyContract::accepts("so i think we should go to the the store tomorrow",
                                               "So I think we should go to the store tomorrow."));
    // A number word and its digits count as the same value, although three and 3 are different
    // words.
    EXPECT_TRUE(GrammarSafetyContract::accepts("we need three chairs for the meeting",
                                               "We need 3 chairs for the meeting."));
    // Refusals in the order they are tested.
    EXPECT_FALSE(GrammarSafetyContract::accepts("", " \n\t "));
    EXPECT_FALSE(GrammarSafetyContract::accepts("a short note", "\n"));
    // Five of the six source words survive and none is added, so overlap alone would not stop
    // this. The lost negation has to.
    EXPECT_FALSE(GrammarSafetyContract::accepts("i will not be there today", "I will be there today."));
    EXPECT_FALSE(GrammarSafetyContract::accepts("we need three chairs for the meeting",
                                                "We need four chairs for the meeting."));
    // Answering instead of correcting keeps only is, the and capital, 3 of 6 source words, an
    // overlap of 0.5.
    EXPECT_FALSE(
        GrammarSafetyContract::accepts("what is the capital of france", "Paris is the capital city."));
    // All four source words are kept, so the overlap is 1.0; the added word detailed is what
    // causes the refusal.
    EXPECT_FALSE(GrammarSafetyContract::accepts("send the report today", "Send the detailed report today."));
}

TEST(GrammarSafetyContract, AcceptsLimitsHowMuchTheWordCountMayChange) {
    // Twenty distinct words make the shares easy to read: each word dropped costs 0.05 of the
    // overlap.
    const std::string twenty = distinctWords(0, 19);
    // 14 of 20 words (below 15) keeping 14 of 20 distinct words: refused.
    EXPECT_FALSE(GrammarSafetyContract::accepts(twenty, distinctWords(0, 13)));
    // 15 words are enough without the redundancy test.
    EXPECT_TRUE(GrammarSafetyContract::accepts(twenty, distinctWords(0, 14)));
    // 14 words, but the source only repeated itself: every distinct word is kept.
    const std::string repetitive = distinctWords(0, 13) + " " + distinctWords(0, 5);
    // 14 distinct words followed by 6 of them again give 20, the same length as the refused case
    // above, so only the repetition differs.
    EXPECT_EQ(GrammarSafetyContract::wordCount(repetitive), 20);
    EXPECT_TRUE(GrammarSafetyContract::accepts(repetitive, distinctWords(0, 13)));
    // Growth: up to 30 words for 20, up to 4 for 2.
    EXPECT_TRUE(GrammarSafetyContract::accepts(twenty, twenty + " " + wordsText(10, "the")));
    // The filler is a function word, so its content is allowed and the count alone decides: 20 +
    // 11 is 31, one over the limit.
    EXPECT_FALSE(GrammarSafetyContract::accepts(twenty, twenty + " " + wordsText(11, "the")));
    EXPECT_TRUE(GrammarSafetyContract::accepts("hello world", "hello the world is"));
    // Half as much again would allow only 3 words for 2, so short texts have a more generous
    // limit: 4 pass and 5 do not.
    EXPECT_FALSE(GrammarSafetyContract::accepts("hello world", "hello the world is it"));
}

} // namespace
} // namespace vell
