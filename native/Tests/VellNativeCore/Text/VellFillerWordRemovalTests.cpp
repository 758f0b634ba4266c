/*
 * Pins filler removal through pairs of input and exact output. Besides dropping the fillers, the
 * stage tidies whitespace over the whole text, so even input without a filler can change. The last
 * test covers matches that are left alone because their edge falls inside a larger character.
 */
#include "Text/VellFillerWordRemoval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

TEST(VellFillerWordRemoval, RemovesFillersWithTheirTrailingPunctuation) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // In the first case "Um," and "uh," go with their commas, while the comma after "think" stays.
    // A full stop is not taken along, so "Hmm." leaves ".". A hyphen ends a word, so "uh-huh"
    // leaves "-huh", but a neighbouring letter or digit prevents a match, as in "2um". Real words
    // are not spared: "err" goes too.
    const std::vector<Case> cases = {
        {"Um, so I think, uh, we should", "so I think, we should"},
        {"umbrella hummus errand yummy datum", "umbrella hummus errand yummy datum"},
        {"UMM okay Hmmm yes", "okay yes"},
        {"Uhhh, ERRR, well", "well"},
        {"I err on the side", "I on the side"},
        {"er what", "what"},
        {"erm; well: um: ok", "well: ok"},
        {"mm-hmm sure, mm hmm, mmhmm right", "sure, right"},
        {"Hmm.", "."},
        {"uh-huh", "-huh"},
        {"uh ,;: ok", "ok"},
        {"2um 3uh um2", "2um 3uh um2"},
        {"caf\u00e9um \u00e9um umé", "caf\u00e9um \u00e9um umé"},
        {"um", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VellFillerWordRemoval::apply(c.text), c.expected) << c.text;
}

TEST(VellFillerWordRemoval, CollapsesWhitespaceEverywhereAndTrims) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A run of two or more whitespace characters becomes one space, whatever it was made of, while
    // a single line break or tab inside the text is kept. Removing "um" from the last case brings
    // three spaces together, which then become one.
    const std::vector<Case> cases = {
        {"so  many   spaces", "so many spaces"},
        {" \tpadded\n ", "padded"},
        {"line one\n\nline two", "line one line two"},
        {"keep\nsingle\tbreaks", "keep\nsingle\tbreaks"},
        {"a \u3000\u00a0b", "a b"},
        {"so um  really", "so really"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VellFillerWordRemoval::apply(c.text), c.expected) << c.text;
}

TEST(VellFillerWordRemoval, LeavesFillersGluedIntoALargerCharacter) {
    // A skin-tone modifier belongs to the "m" before it; a combining mark to the space before it.
    EXPECT_EQ(VellFillerWordRemoval::apply(std::string("um\U0001F3FD ok")), "um\U0001F3FD ok");
    EXPECT_EQ(VellFillerWordRemoval::apply(std::string("ok um \u0301 yes")), "ok um \u0301 yes");
    // Here the skin tone belongs to the emoji after the space, not to the filler, so the filler is
    // removed as usual.
    EXPECT_EQ(VellFillerWordRemoval::apply(std::string("ok um \U0001F44D\U0001F3FD")),
              "ok \U0001F44D\U0001F3FD");
    // A run of spaces whose last space carries a variation selector is not collapsed into it.
    EXPECT_EQ(VellFillerWordRemoval::apply(std::string("a\u3000\u00a0\uFE0Fb  c")), "a\u3000\u00a0\uFE0Fb c");
}

} // namespace
} // namespace vell
