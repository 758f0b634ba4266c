/*
 * Checks which places VellTextReplacement::apply rewrites and what it puts there. Most tests hand
 * a rule list and a table of texts to expectRewrites; others look at the steps behind it through
 * sourceVariants, preparedRules and escapedPattern, and one compares the result with a regular
 * expression built here. Variant order and key folding follow ICU's default locale, which is
 * shared by the whole process, so the tests that change it do so through a guard that puts the old
 * one back. The last test covers the protected spans that block replacements.
 */
#include "Base/UnicodeText.hpp"
#include "Text/TextRegex.hpp"
#include "Text/VellProtectedText.hpp"
#include "Text/VellTextReplacement.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <unicode/locid.h>

#include <string>
#include <vector>

namespace vell {
namespace {

VellWordReplacement rule(std::string source, std::string replacement) {
    return {Uuid::random(), std::move(source), std::move(replacement)};
}

using Rules = std::vector<VellWordReplacement>;

struct ReplacementCase {
    std::string text;
    std::string expected;
};

void expectRewrites(const Rules& rules, const std::vector<ReplacementCase>& cases) {
    for (const ReplacementCase& c : cases)
        EXPECT_EQ(VellTextReplacement::apply(c.text, rules), c.expected) << c.text;
}

// Makes ICU's default locale (the user's current locale) the given one for the life of the guard.
class DefaultLocale {
  public:
    // The old default is copied in the initializer list, before the body replaces it. The check is
    // an EXPECT because a fatal ASSERT returns from the function, which a constructor does not
    // allow.
    explicit DefaultLocale(const char* name) : saved_(icu::Locale::getDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        EXPECT_TRUE(U_SUCCESS(status));
    }
    // Runs on an early return from a failed ASSERT as well, so a test cannot leak its locale into
    // the next one. Guards that overlap must end in reverse order, which block scope ensures.
    ~DefaultLocale() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }

  private:
    icu::Locale saved_;
};

TEST(VellTextReplacement, SplitsSourceIntoTrimmedVariants) {
    using Variants = std::vector<std::string>;
    EXPECT_EQ(VellTextReplacement::sourceVariants("gonna, gunna"), (Variants{"gonna", "gunna"}));
    // Empty parts vanish, and line breaks and tabs are trimmed like spaces. The second "a" stays:
    // repeats are not dropped at this step but later, when rules claim their folded keys.
    EXPECT_EQ(VellTextReplacement::sourceVariants(" a ,,\n b\t, a ,"), (Variants{"a", "b", "a"}));
    EXPECT_EQ(VellTextReplacement::sourceVariants(" , ,, "), Variants{});
    EXPECT_EQ(VellTextReplacement::sourceVariants(""), Variants{});
    EXPECT_EQ(VellTextReplacement::sourceVariants("new york"), Variants{"new york"});
}

TEST(VellTextReplacement, RewritesEveryVariantAsWholeWordsWhateverTheirCase) {
    expectRewrites({rule("gonna, gunna", "going to")},
                   {
                       {"I'm gonna go, you're gunna stay", "I'm going to go, you're going to stay"},
                       {"Gonna try", "going to try"},
                       {"gOnNa", "going to"},
                       {"", ""},
                   });
    // "cat-like" and "(cat)" match because a hyphen or bracket ends a word, while the "s", the "5"
    // and the letters before "concat"'s last three do not.
    expectRewrites({rule("cat", "dog")}, {
                                             {"cats cat5 concat", "cats cat5 concat"},
                                             {"a cat-like (cat)", "a dog-like (dog)"},
                                             {"Cat and cAt", "dog and dog"},
                                             // An all-capital word is a protected span.
                                             {"CAT", "CAT"},
                                             // A combining mark or a digit continues the word.
                                             {"cat\u0301 cat\u00B2", "cat\u0301 cat\u00B2"},
                                             {"cat\u3000cat", "dog\u3000dog"},
                                         });
}

// Keys are claimed one variant at a time, not one rule at a time. The second rule loses "gonna" to
// the first but keeps "wanna", and so beats the later "Wanna". The comma in its replacement has no
// special meaning: only the source is split.
TEST(VellTextReplacement, FirstRuleToClaimAFoldedKeyWins) {
    const Rules rules = {rule("gonna", "going to"), rule("gonna, wanna", "WRONG, want to"),
                         rule("café", "coffee"), rule("cafe", "CAFE RULE"), rule("Wanna", "other")};
    expectRewrites(rules, {
                              {"gonna", "going to"},
                              {"wanna", "WRONG, want to"},
                              {"a café", "a coffee"},
                              {"a Café", "a coffee"},
                              // The dropped variant differs only by its accent, and the pattern
                              // does not ignore accents: plain "cafe" is left alone.
                              {"a cafe", "a cafe"},
                          });
}

// At the start of "new york city" both "new" and "new york" fit. The longer one is taken, and its
// "york" is used up, so the third rule does not apply there.
TEST(VellTextReplacement, LongerVariantWinsWhereSeveralStartTogether) {
    expectRewrites({rule("new", "NEW"), rule("new york", "NYC"), rule("york", "YORK")},
                   {
                       {"new york city", "NYC city"},
                       {"new jersey and york", "NEW jersey and YORK"},
                   });
}

// In an ICU replacement template "$1" would name a capture group and a backslash would escape the
// next character, so these texts come out whole only if they are inserted without being read as a
// template.
TEST(VellTextReplacement, ReplacementIsInsertedLiterally) {
    expectRewrites({rule("price", "$1 \\1 $$ \\E \\"), rule("tab", "(a|b)*")},
                   {
                       {"the price is", "the $1 \\1 $$ \\E \\ is"},
                       {"tab key", "(a|b)* key"},
                   });
}

// Unescaped, "x|y" would match a lone "x" and "c++" would be read as a repeated "c". "\\Q" and
// "\\E" matter because they open and close a quoted stretch in ICU patterns, so quoting that
// relied on them alone would break on "a\\Eb".
TEST(VellTextReplacement, VariantsWithPatternCharactersMatchLiterally) {
    const Rules rules = {rule("c++", "C plus plus"), rule("a\\Eb", "AEB"),   rule("x|y", "XY"),
                         rule("$1", "one dollar"),   rule("(tm)", "\u2122"), rule("\\Q", "Q")};
    expectRewrites(rules, {
                              {"I write c++ daily", "I write C plus plus daily"},
                              {"see a\\Eb now", "see AEB now"},
                              {"x|y but not x", "XY but not x"},
                              {"pay $1 now", "pay one dollar now"},
                              {"brand (tm) here", "brand \u2122 here"},
                              {"slash \\Q here", "slash Q here"},
                          });
}

TEST(VellTextReplacement, EscapedPatternMatchesOnlyTheLiteral) {
    for (const char* literal :
         {"a.b", "[x]", "$1", "\\E", "\\Qa\\E", "(?i)A", "1", "a b", "#c", "{2}", "é^"}) {
        const icu::UnicodeString text = UnicodeText::fromUtf8(literal);
        // The anchors make the one match span the whole literal, so an escape that matched just a
        // part of it would fail.
        const auto pattern = TextRegex::compile(UnicodeText::toUtf8(
            icu::UnicodeString(u"^") + VellTextReplacement::escapedPattern(text) + icu::UnicodeString(u"$")));
        ASSERT_NE(pattern, nullptr) << literal;
        EXPECT_EQ(TextRegex::matches(pattern.get(), text).size(), 1u) << literal;
    }
    // The other half of the check: a dot left unescaped would also match the "x" in "axb".
    const auto dot = TextRegex::compile(UnicodeText::toUtf8(VellTextReplacement::escapedPattern(u"a.b")));
    EXPECT_TRUE(TextRegex::matches(dot.get(), u"axb").empty());
}

TEST(VellTextReplacement, LengthLimitIs160Characters) {
    const std::string at160(160, 'r');
    const std::string at161(161, 'r');
    // Lengths count user-perceived characters: 160 accented letters are 320 code points.
    std::string accented160;
    // Each turn adds one visible character made of two code points, three bytes in UTF-8, so the
    // text ends at 160 characters but 480 bytes. A limit counted in bytes or code points would
    // reject it.
    for (int i = 0; i < 160; ++i)
        accented160 += "e\u0301";
    expectRewrites({rule("foo", at160)}, {{"a foo", "a " + at160}});
    // A replacement over the limit disables the rule; it is not cut short. The blank replacement
    // further down has the same effect.
    expectRewrites({rule("foo", at161)}, {{"a foo", "a foo"}});
    expectRewrites({rule("foo", accented160)}, {{"a foo", "a " + accented160}});
    expectRewrites({rule("foo", "  \n\t ")}, {{"a foo", "a foo"}});
    // Trimmed before counting.
    expectRewrites({rule("foo", "  " + at160 + "  ")}, {{"a foo", "a " + at160}});

    // Both variants belong to one rule, and the longer is dropped without taking the other with
    // it. The 161-character text contains the shorter variant from its second character on, but a
    // "v" stands before it, so it is not a whole word.
    const std::string variant160 = std::string(159, 'v') + "x";
    const std::string variant161 = std::string(160, 'v') + "x";
    expectRewrites({rule(variant160 + "," + variant161, "short")},
                   {{variant160, "short"}, {variant161, variant161}});
}

TEST(VellTextReplacement, RuleWithoutVariantsHasNoEffect) {
    expectRewrites({rule(" , ,, ", "x")}, {{"a , b", "a , b"}});
    EXPECT_TRUE(VellTextReplacement::preparedRules({rule(" , ,, ", "x")}).empty());
}

// The lowercase "nasa said" is rewritten, which shows that the rule works and that the capitals
// alone protect "NASA said".
TEST(VellTextReplacement, ProtectedSpansBlockMatchesThatTouchThem) {
    expectRewrites(
        {rule("nasa", "Nasa"), rule("open ai", "OpenAI"), rule("example", "sample"), rule("j k", "jk")},
        {
            // A single word meets the loose spans (all-capital words, dotted tokens).
            {"NASA said", "NASA said"},
            {"nasa said", "Nasa said"},
            {"nasa.gov", "nasa.gov"},
            // A phrase meets only the strict ones: "AI" alone does not block it.
            {"I like open AI", "I like OpenAI"},
            // Spelled letters are single-letter words: the loose spans apply.
            {"J K rowling", "J K rowling"},
            {"j k rowling", "jk rowling"},
            {"mail jane@example.com", "mail jane@example.com"},
            {"see https://example.com/docs", "see https://example.com/docs"},
            {"run `an example` now", "run `an example` now"},
            // Next to a protected span, outside it: replaced.
            {"example jane@example.com example", "sample jane@example.com sample"},
            {"an example `example` example.", "an sample `example` sample."},
        });
}

// What the plain case-insensitive alternation of the escaped variants finds, longest first.
std::vector<std::string> plainAlternationMatches(const std::vector<std::string>& variants,
                                                 const std::string& text) {
    // The lookarounds refuse a match that touches a letter, mark or number on either side. The
    // group holds the alternatives together; without it the first lookaround would bind only to
    // the first variant and the second only to the last.
    icu::UnicodeString pattern(u"(?<![\\p{L}\\p{M}\\p{N}])(?:");
    // A regular expression takes the first alternative that fits, not the longest, so the caller
    // has to pass the variants longest first.
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) pattern.append(u'|');
        pattern.append(VellTextReplacement::escapedPattern(UnicodeText::fromUtf8(variants[i])));
    }
    pattern.append(u")(?![\\p{L}\\p{M}\\p{N}])");
    const auto compiled = TextRegex::compile(UnicodeText::toUtf8(pattern), UREGEX_CASE_INSENSITIVE);
    const icu::UnicodeString utf16 = UnicodeText::fromUtf8(text);
    std::vector<std::string> found;
    // Match positions count UTF-16 units, so they are cut from utf16 and not from the UTF-8 text,
    // where the same numbers would point elsewhere.
    for (const Utf16Range& match : TextRegex::matches(compiled.get(), utf16))
        found.push_back(UnicodeText::toUtf8(icu::UnicodeString(utf16, match.location, match.length)));
    return found;
}

TEST(VellTextReplacement, MatchesWhatThePlainCaseInsensitiveAlternationMatches) {
    // Characters whose case fold is longer than they are ("ß" is "ss", "ﬁ" is "fi"), signs that
    // fold to letters (Kelvin, Ångström) and a final sigma.
    const std::vector<std::string> variants = {
        "strasse", "ss", "\u00DF", "file", "\uFB01x", "k", "\u00E5", "\u03C3\u03BF\u03C2", "q"};
    const std::string text = "stra\u00DFe \u00DF ss \uFB01le fix \u212A \u212B \u03A3\u039F\u03A3 "
                             "\u03C3\u03BF\u03C3 Q";
    Rules rules;
    for (const std::string& variant : variants)
        rules.push_back(rule(variant, "<" + variant + ">"));
    const std::vector<std::string> expected = plainAlternationMatches(
        [&] {
            // The list comes from preparedRules, so the plain pattern has the same variants in the
            // same order as the code under test, without those dropped for a key already claimed.
            std::vector<std::string> sorted;
            for (const auto& prepared : VellTextReplacement::preparedRules(rules))
                sorted.push_back(UnicodeText::toUtf8(prepared.variant));
            return sorted;
        }(),
        text);
    // With no matches the loop below would check nothing and the test would pass without proof.
    ASSERT_GE(expected.size(), 6u);
    // Every match the plain alternation finds is replaced (none of them is protected).
    std::string rewritten = VellTextReplacement::apply(text, rules);
    // A replacement ends in ">", so a match still followed directly by a space was left in place.
    // The final "Q" has no space after it; only the count below covers it.
    for (const std::string& match : expected)
        EXPECT_EQ(rewritten.find(match + " "), std::string::npos) << match << " in " << rewritten;
    // The source text has no "<" and each replacement adds exactly one, so this counts the
    // replacements made.
    EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '<'), static_cast<long>(expected.size()))
        << rewritten;
}

// The thumb and the skin tone after it form one visible character. The variant covers only its
// first code point, and replacing that would leave a stray skin tone behind.
TEST(VellTextReplacement, MatchInsideACharacterIsPassedOver) {
    expectRewrites({rule("\U0001F44D", "thumbs up")}, {
                                                          {"\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD"},
                                                          {"ok \U0001F44D", "ok thumbs up"},
                                                      });
}

TEST(VellTextReplacement, OrdersLongerFirstThenByLocaleCollation) {
    const Rules rules = {rule("zoo", "1"), rule("öga", "2"), rule("ant", "3"), rule("elephant", "4")};
    // Prepares the rules anew on each call, so the result reflects the locale set at that moment.
    // "elephant" leads by length in both; the other three have three letters each, so collation
    // decides.
    const auto order = [&] {
        std::vector<std::string> variants;
        for (const auto& prepared : VellTextReplacement::preparedRules(rules))
            variants.push_back(UnicodeText::toUtf8(prepared.variant));
        return variants;
    };
    using Variants = std::vector<std::string>;
    {
        const DefaultLocale english("en_US");
        EXPECT_EQ(order(), (Variants{"elephant", "ant", "öga", "zoo"}));
    }
    {
        // Swedish sorts "ö" after "z".
        const DefaultLocale swedish("sv_SE");
        EXPECT_EQ(order(), (Variants{"elephant", "ant", "zoo", "öga"}));
    }
    // The result does not depend on the order: each match is looked up by its own folded key.
    const DefaultLocale swedish("sv_SE");
    expectRewrites(rules, {{"zoo öga ant elephant", "1 2 3 4"}});
}

// In English "Ix" folds to "ix", which differs from "ıx", so both rules stand. In Turkish both
// fold to "ıx" and only the first is kept, hence two prepared rules and then one.
TEST(VellTextReplacement, FoldsKeysWithTheCurrentLocale) {
    // In Turkish "I" folds to dotless "ı", so the second rule's key is already claimed.
    const Rules rules = {rule("\u0131x", "dotless"), rule("Ix", "capital")};
    {
        const DefaultLocale english("en_US");
        EXPECT_EQ(VellTextReplacement::preparedRules(rules).size(), 2u);
        expectRewrites(rules, {{"Ix", "capital"}});
    }
    const DefaultLocale turkish("tr_TR");
    EXPECT_EQ(VellTextReplacement::preparedRules(rules).size(), 1u);
}

} // namespace
} // namespace vell

namespace vell {
namespace {

// The separate calls serve as the yardstick: loose must equal the result for false, and
// explicitPhrase the result for true. The empty text is included, where both calls must still
// agree.
TEST(VellProtectedTextForms, BothFormsAtOnceEqualEachFormAlone) {
    for (const char* text :
         {"", "plain words", "NASA and J O H N at jane@example.com", "open AI `x` e.g. A B",
          "see https://example.com slash docs and www.example.org"}) {
        const icu::UnicodeString utf16 = UnicodeText::fromUtf8(text);
        const auto both = VellProtectedText::protectedRangesInBothForms(utf16);
        EXPECT_EQ(both.loose, VellProtectedText::protectedRanges(utf16, false)) << text;
        EXPECT_EQ(both.explicitPhrase, VellProtectedText::protectedRanges(utf16, true)) << text;
    }
}

} // namespace
} // namespace vell
