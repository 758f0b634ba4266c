/*
 * Pins down how repeated decodes of growing speech turn into confirmed words and a caption. The
 * tests build timed words from plain texts, feed them to an engine one decode at a time, and check
 * the returned caption, the confirmed words and the time at which the open part starts. The
 * recurring pattern is one decode as reference plus three that agree, which confirms the words up
 * to a sentence end. The grouping of tokens into words is tested separately, since the other tests
 * build their input with it.
 */
#include "VellNativeRecognitionWorker/VellWordAgreementEngine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

const std::string kAgreementMark = "\xE2\x96\x81"; // U+2581

// Words "text" at 0.5 s steps: word i from i * 0.5 to i * 0.5 + 0.4.
std::vector<VellTimedWord> hypothesis(const std::vector<std::string>& texts, float confidence = 0.9f) {
    std::vector<ParakeetTokenTiming> tokens;
    // The mark before each text makes every token a word of its own. Word 2, for example, runs
    // from 1.0 to 1.4 s.
    for (std::size_t i = 0; i < texts.size(); ++i)
        tokens.push_back(
            {kAgreementMark + texts[i], static_cast<double>(i) * 0.5, static_cast<double>(i) * 0.5 + 0.4, confidence});
    return VellTimedWord::words(tokens, 0);
}

// Twelve words with sentence ends at the given positions (counted from 1).
std::vector<std::string> sentenceWords(std::initializer_list<int> ends, std::size_t count = 12) {
    // Ends {5, 8, 12} give "w1 w2 w3 w4 w5. w6 w7 w8. w9 w10 w11 w12."; an end beyond the count
    // has no effect.
    std::vector<std::string> words;
    for (std::size_t i = 1; i <= count; ++i) {
        std::string word = "w" + std::to_string(i);
        for (const int end : ends)
            if (static_cast<std::size_t>(end) == i) word += ".";
        words.push_back(word);
    }
    return words;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// The expected times include the offset of 10 s. The literals in the last check are split after
// \x9F because a hex escape takes in all hex digits that follow it, and the "e" would become part
// of it. That check also shows that normalizing keeps a non-ASCII letter.
TEST(VellTimedWord, GroupsTokensIntoWordsAtWordStartMarks) {
    const std::vector<ParakeetTokenTiming> tokens{
        {kAgreementMark + "Hel", 0.0, 0.1, 0.5f}, {"lo,", 0.1, 0.2, 0.7f},
        {" there", 0.3, 0.4, 0.9f},      {kAgreementMark, 0.5, 0.5, 0.2f},
        {"ab", 0.6, 0.7, 0.4f},          {"c" + kAgreementMark + "d", 0.7, 0.8, 0.9f},
        {kAgreementMark + ".", 0.9, 1.0, 0.9f},   {kAgreementMark + "42 \t", 1.1, 1.2, 1.0f},
    };
    const auto words = VellTimedWord::words(tokens, 10.0);
    ASSERT_EQ(words.size(), 4u);
    // The comma stays in the text but not in the normalized form, and the confidence is the mean,
    // 0.6. The next word starts at a leading space instead of a mark.
    EXPECT_EQ(words[0], (VellTimedWord{"Hello,", "hello", 10.0, 10.2, (0.5f + 0.7f) / 2.0f}));
    EXPECT_EQ(words[1], (VellTimedWord{"there", "there", 10.3, 10.4, 0.9f}));
    // The lone mark starts a word that the next two tokens fill: it starts at "ab" and its
    // confidence is the mean of all three tokens; a mark inside a continuation stays.
    EXPECT_EQ(words[2].text, "abc" + kAgreementMark + "d");
    EXPECT_EQ(words[2].normalized, "abcd");
    EXPECT_DOUBLE_EQ(words[2].startTime, 10.6);
    EXPECT_DOUBLE_EQ(words[2].endTime, 10.8);
    EXPECT_FLOAT_EQ(words[2].confidence, (0.2f + 0.4f + 0.9f) / 3.0f);
    // The full stop alone is dropped; white space after a marked token is trimmed.
    EXPECT_EQ(words[3].text, "42");

    EXPECT_TRUE(VellTimedWord::words(std::vector<ParakeetTokenTiming>{{".", 0, 1, 1}}, 0).empty());
    EXPECT_TRUE(VellTimedWord::words({}, 0).empty());
    // A first token without a mark begins the first word.
    EXPECT_EQ(VellTimedWord::words(std::vector<ParakeetTokenTiming>{{"Stra", 2, 3, 1},
                                                                    {"\xC3\x9F"
                                                                     "e",
                                                                     3, 4, 0}},
                                   0)[0],
              (VellTimedWord{"Stra\xC3\x9F"
                             "e",
                             "stra\xC3\x9F"
                             "e",
                             2, 4, 0.5f}));
}

// With ends at 5, 8 and 12, the third from last is word 5, so five words are confirmed and seven
// or more stay open.
TEST(VellWordAgreementEngine, ConfirmsAtTheThirdFromLastSentenceEndAfterThreeAgreements) {
    VellWordAgreementEngine engine;
    const auto words = sentenceWords({5, 8, 12});
    // Two words longer than the reference: a hypothesis that has grown at its end must still count
    // as agreeing.
    const auto words14 = [&] {
        auto longer = words;
        longer.push_back("w13");
        longer.push_back("w14");
        return longer;
    }();
    // The first sets the reference, the next two agree: nothing confirmed yet.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(engine.process(hypothesis(words), 0.9f).text, joined(words));
        EXPECT_TRUE(engine.confirmed().empty());
        EXPECT_EQ(engine.hypothesisStartTime(), 0.0);
    }
    // The third agreeing hypothesis confirms the first five words; the caption stays the same.
    EXPECT_EQ(engine.process(hypothesis(words14), 0.9f).text, joined(words14));
    ASSERT_EQ(engine.confirmed().size(), 5u);
    EXPECT_EQ(engine.confirmed().back().text, "w5.");
    // Word 5 has index 4, so it ends at 2.4 s, and the open part begins with word 6 at 2.5 s.
    EXPECT_DOUBLE_EQ(engine.confirmedEndTime(), 4 * 0.5 + 0.4);
    EXPECT_DOUBLE_EQ(engine.hypothesisStartTime(), 5 * 0.5);

    // The rest needs two more agreeing decodes; the next window starts at the rest.
    std::vector<std::string> rest(words14.begin() + 5, words14.end());
    // Nine words, w6 to w14, with times that begin at 0 again. Only w8. and w12. end sentences, so
    // there is no boundary and the confirmed count stays at 5, while the caption joins the
    // confirmed words to these.
    auto restWords = hypothesis(rest);
    EXPECT_EQ(engine.process(restWords, 0.9f).text, joined(words14));
    EXPECT_EQ(engine.confirmed().size(), 5u);
}

// Each case breaks one condition and keeps the others. The third-from-last end falls on word 2 or
// 4 in the boundary cases, where 5 would be enough, and 0.59 lies just under the word minimum of
// 0.6.
TEST(VellWordAgreementEngine, ConfirmsNothingWithoutABoundaryPastTheFourthWordOrWithUnsureWords) {
    const struct {
        std::vector<std::string> words;
        float wordConfidence;
        const char* what;
    } cases[] = {
        {sentenceWords({}), 0.9f, "no sentence end"},
        {sentenceWords({5, 8}), 0.9f, "two sentence ends"},
        {sentenceWords({2, 6, 9}), 0.9f, "boundary 2"},
        {sentenceWords({4, 8, 12}), 0.9f, "boundary 4"},
        {sentenceWords({5, 8, 12}), 0.59f, "unsure words before the boundary"},
    };
    for (const auto& c : cases) {
        VellWordAgreementEngine engine;
        // Eight equal decodes are twice the four that confirm elsewhere, so a missing confirmation
        // cannot come from too few agreements.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(engine.process(hypothesis(c.words, c.wordConfidence), 0.9f).text, joined(c.words))
                << c.what;
        EXPECT_TRUE(engine.confirmed().empty()) << c.what;
    }
    EXPECT_EQ(VellWordAgreementEngine::confirmationBoundary(hypothesis(sentenceWords({5, 8, 12}))), 5u);
    // Counting back from the last end gives 10, 9, 6; the earlier ends at 1 and 2 play no part.
    EXPECT_EQ(VellWordAgreementEngine::confirmationBoundary(hypothesis(sentenceWords({1, 2, 6, 9, 10}))), 6u);
}

// The boundary is 5, so words 3, 4 and 5 are checked, at indexes 2 to 4. Word 2 sits just outside
// that range and may be poor.
TEST(VellWordAgreementEngine, OnlyTheLastThreeWordsBeforeTheBoundaryNeedConfidence) {
    VellWordAgreementEngine engine;
    auto words = hypothesis(sentenceWords({5, 8, 12}));
    words[1].confidence = 0.1f; // word 2 is not checked
    words[2].confidence = 0.6f; // word 3 is checked and just enough
    for (int i = 0; i < 4; ++i)
        engine.process(words, 0.9f);
    EXPECT_EQ(engine.confirmed().size(), 5u);
}

TEST(VellWordAgreementEngine, ALowConfidenceDecodeRestartsTheCountButStillBecomesTheCaption) {
    VellWordAgreementEngine engine;
    const auto words = sentenceWords({5, 8, 12});
    engine.process(hypothesis(words), 0.9f);
    engine.process(hypothesis(words), 0.9f);
    engine.process(hypothesis(words), 0.9f); // two agreements

    // Only the start times move, so the text still agrees and the start time of 0.25 proves that
    // the weak decode replaced the previous hypothesis.
    auto shifted = hypothesis(words);
    for (auto& word : shifted)
        word.startTime += 0.25;
    EXPECT_EQ(engine.process(shifted, 0.1f).text, joined(words));
    EXPECT_DOUBLE_EQ(engine.hypothesisStartTime(), 0.25);
    // The count restarted: two more agreements do not confirm, the third does.
    engine.process(hypothesis(words), 0.9f);
    engine.process(hypothesis(words), 0.9f);
    EXPECT_TRUE(engine.confirmed().empty());
    engine.process(hypothesis(words), 0.15f); // exactly the minimum counts
    EXPECT_EQ(engine.confirmed().size(), 5u);
}

TEST(VellWordAgreementEngine, WordsAgreeAcrossCaseAndPunctuation) {
    VellWordAgreementEngine engine;
    // Sentence ends fall on words 4 to 7, so the third from last is word 5. The semicolon has to
    // count: without it the boundary would be word 4, which is too early to confirm.
    const std::vector<std::string> first{"Hello,", "World",  "this",  "one.",
                                         "two!",   "three?", "four;", "five"};
    const std::vector<std::string> second{"hello", "world!", "This",  "One.",
                                          "two!",  "three?", "four;", "five"};
    engine.process(hypothesis(first), 0.9f);
    engine.process(hypothesis(second), 0.9f);
    engine.process(hypothesis(first), 0.9f);
    EXPECT_EQ(engine.process(hypothesis(second), 0.9f).text, joined(second));
    ASSERT_EQ(engine.confirmed().size(), 5u) << "boundary after \"two!\", the third-from-last end";
    // The confirmed words take the spelling of the latest decode, "hello", not the "Hello," of the
    // first.
    EXPECT_EQ(engine.confirmed()[0].text, "hello");
}

TEST(VellWordAgreementEngine, AnEmptyHypothesisChangesNothingAndResetStartsOver) {
    VellWordAgreementEngine engine;
    const auto words = sentenceWords({5, 8, 12});
    for (int i = 0; i < 4; ++i)
        engine.process(hypothesis(words), 0.9f);
    ASSERT_EQ(engine.confirmed().size(), 5u);
    const double start = engine.hypothesisStartTime();
    // The caption shrinks to the confirmed words, without w6 to w12, yet the start time of the
    // open part stays where it was.
    EXPECT_EQ(engine.process({}, 0.9f).text, "w1 w2 w3 w4 w5.");
    EXPECT_EQ(engine.hypothesisStartTime(), start);

    engine.reset();
    EXPECT_TRUE(engine.confirmed().empty());
    EXPECT_EQ(engine.hypothesisStartTime(), 0.0);
    EXPECT_EQ(engine.confirmedEndTime(), 0.0);
    EXPECT_EQ(engine.process(hypothesis({"Fresh", "start."}), 0.9f).text, "Fresh start.");
    // One decode confirms nothing, so after it an empty hypothesis leaves an empty caption; the
    // five words from before the reset must not return.
    EXPECT_EQ(engine.process({}, 0.9f).text, "");
}

} // namespace
} // namespace vell
