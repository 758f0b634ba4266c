/*
 * Checks how VellSavedTermSpelling::apply respells saved terms inside a text. Each test hands a
 * term list and pairs of input and expected output to expectSpellings, which makes one call per
 * pair with the full list, so no case depends on another. The cases cover word limits, folding of
 * case and accents, the order in which several terms run, and terms with nothing to search for.
 */
#include "Text/VellSavedTermSpelling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

using Terms = std::vector<std::string>;

struct Case {
    std::string text;
    std::string expected;
};

void expectSpellings(const Terms& terms, const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(VellSavedTermSpelling::apply(c.text, terms), c.expected) << c.text;
}

TEST(VellSavedTermSpelling, RespellsWholeWordsIgnoringCaseAndDiacritics) {
    expectSpellings({"iPhone"}, {
                                    {"my iphone", "my iPhone"},
                                    {"IPHONE and Iphone", "iPhone and iPhone"},
                                    {"iphone-case (iphone).", "iPhone-case (iPhone)."},
                                    {"iphones", "iphones"},
                                    {"my_iphone", "my_iphone"},
                                    {"iphone2", "iphone2"},
                                    {"iphoné", "iPhone"},
                                    {"", ""},
                                });
    expectSpellings({" Café "}, {
                                    {"a cafe", "a Café"},
                                    {"a CAFE or a cafe\u0301", "a Café or a Café"},
                                    {"cafeteria", "cafeteria"},
                                });
}

// "pro" is listed first, yet the longer "MacBook Pro" runs before it and gives "my MacBook Pro";
// "pro" then respells the last word, which leaves "my MacBook pro".
TEST(VellSavedTermSpelling, ShorterTermsRunLaterAndSeeEarlierSpellings) {
    expectSpellings({"pro", "MacBook Pro"}, {{"my macbook pro", "my MacBook pro"}});
    expectSpellings({"Kubernetes", "k8s"}, {{"kubernetes or K8S", "Kubernetes or k8s"}});
}

TEST(VellSavedTermSpelling, LeavesTextThatAlreadyMatchesUnchanged) {
    expectSpellings({"iPhone"}, {{"iPhone", "iPhone"}});
    expectSpellings({}, {{"iphone", "iphone"}});
    // Both terms are blank once trimmed, so they act like an empty list.
    expectSpellings({"", " \n"}, {{"iphone", "iphone"}});
}

// In "aaa" neither the pair at 0 nor the one at 1 has a word edge on both sides, so the word stays
// as it is.
TEST(VellSavedTermSpelling, OverlappingOccurrencesAreSkippedPastTheirEnd) {
    expectSpellings({"AA"}, {{"aaa aa", "aaa AA"}, {"aa aa", "AA AA"}});
}

TEST(VellSavedTermSpelling, TermThatFoldsToNothingEndsTheSearch) {
    // A lone combining mark folds to an empty key; it matches nowhere (and must not loop).
    expectSpellings({"\u0301", "\u0308\u0301"}, {{"cafe \u0301 x", "cafe \u0301 x"}, {"", ""}});
}

TEST(VellSavedTermSpelling, FoldsWholeCharacters) {
    // "ß" folds to "ss": a term "ss" meets it only as a whole character.
    expectSpellings({"SS"}, {{"stra\u00DFe \u00DF", "stra\u00DFe SS"}});
    // A term that ends inside a character is not an occurrence.
    expectSpellings({"OK"}, {{"ok\U0001F3FD ok", "ok\U0001F3FD OK"}});
}

} // namespace
} // namespace vell
