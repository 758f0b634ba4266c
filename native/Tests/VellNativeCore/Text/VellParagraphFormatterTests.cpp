/*
 * Tests how text is cut into sentences and regrouped into paragraphs, along with the word counting
 * and language guessing that such segmentation can use. Input paragraphs are kept apart, their
 * lines are joined, and sentences are then grouped by a word budget and a limit on longer
 * sentences. The grouping cases build sentences of known length, so the expected breaks can be
 * checked by adding up words. The tokenizer and the guesser are also called directly.
 */
#include "Base/UnicodeText.hpp"
#include "Text/LanguageGuesser.hpp"
#include "Text/VellParagraphFormatter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vell {
namespace {

using namespace std::string_literals;

// A sentence of exactly n words ending with a full stop: "Word word word."
std::string sentence(int words, const std::string& first = "Word") {
    std::string out = first;
    // Starts at 1 because the first word is already in place, so a count of 1 gives "Word.".
    for (int i = 1; i < words; ++i)
        out += " word";
    return out + ".";
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    // The separator goes before every part but the first, so none is left at the end.
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? separator : "") + parts[i];
    return out;
}

std::string format(const std::string& text) {
    return VellParagraphFormatter::format(text);
}

TEST(VellParagraphFormatter, GroupsSentencesByTheParagraphRule) {
    const std::string five = sentence(5);
    const std::string two = sentence(2);
    struct Case {
        const char* name;
        std::vector<std::string> sentences;
        std::vector<std::size_t> paragraphSizes;
    };
    // The cases fix two limits. A group may hold 50 words: 30 and 20 fit, 30 and 25 do not, and
    // 20, 20, 5 and 6 break before the last because they make 51. It may also hold four sentences
    // of at least four words. Shorter ones add to the words but not to that count, so after four
    // such sentences two short ones still join, and the next long one opens a new paragraph. A
    // single sentence over the budget stays whole.
    const std::vector<Case> cases = {
        {"five substantial sentences: the fifth opens a paragraph", {five, five, five, five, five}, {4, 1}},
        {"ten short sentences stay together", std::vector<std::string>(10, two), {10}},
        {"30 then 25 words exceed the budget", {sentence(30), sentence(25)}, {1, 1}},
        {"30 then 20 words fill it exactly", {sentence(30), sentence(20)}, {2}},
        {"a lone 60-word sentence", {sentence(60)}, {1}},
        {"short sentences do not close a group", {five, five, five, five, two, two, five}, {6, 1}},
        {"four-word sentences are substantial",
         {sentence(4), sentence(4), sentence(4), sentence(4), sentence(4)},
         {4, 1}},
        {"three-word sentences are not", std::vector<std::string>(6, sentence(3)), {6}},
        {"the budget counts every sentence", {sentence(20), sentence(20), sentence(5), sentence(6)}, {3, 1}},
        {"limit reached with the budget full",
         {sentence(20), sentence(20), sentence(5), sentence(5), sentence(5)},
         {4, 1}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        std::size_t next = 0;
        // Each size takes the next run of sentences: for {4, 1} the slices are 0 to 4 and 4 to 5,
        // with the end excluded.
        for (std::size_t size : c.paragraphSizes) {
            expected.push_back(join({c.sentences.begin() + next, c.sentences.begin() + next + size}, " "));
            next += size;
        }
        EXPECT_EQ(format(join(c.sentences, " ")), join(expected, "\n\n")) << c.name;
    }
}

TEST(VellParagraphFormatter, KeepsInputParagraphsApartAndJoinsTheirLines) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A line holding nothing but spaces still separates paragraphs. U+2028 is a plain line break,
    // so the sentences around it are joined with a space.
    const std::vector<Case> cases = {
        {"", ""},
        {" \n\t \u2029 ", ""},
        {"First line here.\nSecond line here.", "First line here. Second line here."},
        {"First line here.\n\nSecond line here.", "First line here.\n\nSecond line here."},
        {"  One.  \n \n\n  Two.\u2028Three.  ", "One.\n\nTwo. Three."},
        // Each newline character breaks a line, so CR LF leaves a blank line between.
        {"Hello there.\r\nGeneral remarks.", "Hello there.\n\nGeneral remarks."},
        {"no punctuation at all", "no punctuation at all"},
        {"Why?   Because!  Fine.", "Why? Because! Fine."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.text), c.expected) << c.text;

    // Each input paragraph is regrouped on its own.
    const std::string five = sentence(5);
    // Five sentences split into four and one. The leftover does not merge with the sentence of the
    // next input paragraph, although both would fit in one group.
    const std::string block = join({five, five, five, five, five}, " ");
    EXPECT_EQ(format(block + "\n\n" + five),
              join({five, five, five, five}, " ") + "\n\n" + five + "\n\n" + five);
}

TEST(VellParagraphFormatter, TokenizesSentencesAndWords) {
    auto sentences = [](const std::string& text, const std::string& language) {
        std::vector<std::string> out;
        for (const auto& s : VellParagraphFormatter::sentences(UnicodeText::fromUtf8(text), language))
            out.push_back(UnicodeText::toUtf8(s));
        return out;
    };
    // The full stops in "Mr.", "3.30" and "p.m." must not end a sentence here.
    EXPECT_EQ(sentences("Mr. Smith arrived at 3.30 p.m. today. He sat down.", "en"),
              (std::vector<std::string>{"Mr. Smith arrived at 3.30 p.m. today.", "He sat down."}));
    // The skin-tone modifiers attach to the full stop before them, so the break has to come after
    // both, which leaves the question mark as a sentence of its own.
    EXPECT_EQ(sentences("Fine.\U0001F3FD\U0001F3FD? Yes", "en"),
              (std::vector<std::string>{"Fine.\U0001F3FD\U0001F3FD", "?", "Yes"}));
    // There is no space after the first ideographic full stop, so the split cannot depend on one.
    EXPECT_EQ(
        sentences(
            "\u4eca\u65e5\u306f\u6674\u308c\u3067\u3059\u3002\u660e\u65e5\u306f\u96e8\u3067\u3059\u3002",
            "ja")
            .size(),
        2u);
    EXPECT_TRUE(sentences("   ", "en").empty());

    auto words = [](const std::string& text, const std::string& language) {
        return VellParagraphFormatter::wordCount(UnicodeText::fromUtf8(text), language);
    };
    // Five words: the apostrophes do not split "Don't" or "it's", and the decimal point does not
    // split "3.14".
    EXPECT_EQ(words("Don't stop, it's 3.14 now!", "en"), 5);
    // Punctuation and emoji are segments but not words, so they count for nothing.
    EXPECT_EQ(words(" -- ... \U0001F600 ", "en"), 0);
    // Thai is written here without spaces, so counting needs real word segmentation. The lower
    // bound leaves the exact division open.
    EXPECT_GE(words("\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a", "th"), 2);
}

TEST(LanguageGuesser, GuessesByScript) {
    struct Case {
        std::string text;
        std::optional<std::string> language;
    };
    // Kana decides for Japanese even where Han characters outnumber it, three to two in this
    // sample; Han alone gives Chinese. In the Greek and Hebrew samples the larger script wins over
    // the Latin "ok", even when "ok" comes first. Digits, punctuation and emoji point to no
    // language, so the answer is nullopt.
    const std::vector<Case> cases = {
        {"Hello world", "en"},
        {"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", "ru"},
        {"\u4eca\u65e5\u306f\u6674\u308c", "ja"},
        {"\u4f60\u597d\u4e16\u754c", "zh"},
        {"\uc548\ub155\ud558\uc138\uc694", "ko"},
        {"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", "th"},
        {"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 ok", "el"},
        {"ok \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd", "he"},
        {"123 !! \U0001F600", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LanguageGuesser::dominantLanguage(UnicodeText::fromUtf8(c.text)), c.language) << c.text;
}

} // namespace
} // namespace vell
