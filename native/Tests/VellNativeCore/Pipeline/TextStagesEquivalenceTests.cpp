// The optimized text stages against the plain reference copy (ReferenceTextStages): generated
// transcripts that mix spoken and written addresses, fillers, spelled letters, replacement
// variants, saved terms, emoji and combining marks must give identical results.
#include "ReferenceTextStages.hpp"

#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"
#include "Text/VellFillerWordRemoval.hpp"
#include "Text/VellProtectedText.hpp"
#include "Text/VellSavedTermSpelling.hpp"
#include "Text/VellSpellMode.hpp"
#include "Text/VellSpokenPunctuationNormalization.hpp"
#include "Text/VellTextReplacement.hpp"
#include "Text/VellTranscriptPipeline.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace U_ICU_NAMESPACE {
// Failures show the text, not its bytes.
inline void PrintTo(const UnicodeString& text, std::ostream* out) {
    // GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in ICU's own
    // namespace. toUTF8String appends to the string it is given and returns it, so utf8 has to
    // start empty and outlive the output expression.
    std::string utf8;
    *out << '"' << text.toUTF8String(utf8) << '"';
}
} // namespace U_ICU_NAMESPACE

namespace vell {
namespace {

namespace UT = UnicodeText;
namespace Ref = reference;

// Building blocks for randomText, built once on the first call and handed out by reference.
// Entries are drawn by index, so adding, removing or moving one changes the texts that a seed
// produces. The table must not be empty, because randomText takes size() - 1 as its highest index.
const std::vector<std::string>& pieces() {
    static const std::vector<std::string> all = {
        // separators and punctuation
        " ",
        " ",
        " ",
        "  ",
        "\n",
        "\r\n",
        "\r",
        "\t",
        "\u00a0",
        "\u3000",
        "\u2028",
        ",",
        ".",
        ". ",
        "!",
        "?",
        ":",
        ";",
        "-",
        "/",
        "@",
        "`",
        "://",
        "_",
        "$",
        "\\",
        "(",
        ")",
        "[",
        "]",
        // address words and pieces
        "at",
        "At",
        "AT",
        "dot",
        "Dot",
        "slash",
        "colon",
        "https",
        "http",
        "HTTP",
        "www",
        "the",
        "rate",
        "sign",
        "symbol",
        "and",
        "then",
        "or",
        "example",
        "com",
        "org",
        "john",
        "smith",
        "mail",
        "john dot smith at example dot com",
        "me at home.org",
        "https colon slash slash example dot com",
        "http slash slash foo dot bar slash baz",
        "https://example.com/slash docs",
        "https://x.org/a",
        "https://example.com slash path slash two",
        "www dot vell dot app slash help",
        "www.example.com",
        "a.b",
        "3.14",
        "v1.2-beta/x",
        "name@host.io",
        "j o at g dot c",
        "five dot thirty",
        // fillers
        "um",
        "Um,",
        "uh",
        "UHH",
        "er",
        "erm",
        "err",
        "hmm",
        "Hmmm.",
        "mm-hmm",
        "mm hmm",
        "mmhmm",
        "uh-huh",
        "umbrella",
        "hummus",
        "errand",
        // spelled letters and capitals
        "a",
        "b",
        "x",
        "o",
        "oh",
        "double u",
        "double",
        "bee",
        "zed",
        "A",
        "B",
        "Z",
        "J O",
        "A B C",
        "NASA",
        "OpenAI",
        "AI",
        "I",
        "i",
        // replacement variants and saved terms in several spellings
        "gonna",
        "Gonna",
        "GONNA",
        "gunna",
        "cat",
        "Cat",
        "cAt",
        "CAT",
        "cats",
        "cat5",
        "concat",
        "cat-like",
        "(cat)",
        "open ai",
        "open AI",
        "Open Ai",
        "cafe",
        "café",
        "cafe\u0301",
        "CAFÉ",
        "iphone",
        "iPhone",
        "IPHONE",
        "my_iphone",
        "iphones",
        "naive",
        "naïve",
        "resume",
        "résumé",
        "strasse",
        "straße",
        "STRASSE",
        "ẞ",
        "Kelvin",
        "\u212Aelvin",
        "\u017Fun",
        "sun",
        "istanbul",
        "İstanbul",
        "ıi",
        "1+1",
        "a.b?",
        "c++",
        "x$y",
        "back\\slash",
        "\\E",
        "ﬁle",
        "file",
        // characters that stress boundaries
        "e\u0301",
        "\u0301",
        "\u0308\u0323",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467",
        "\U0001F44D\U0001F3FD",
        "\U0001F3FB",
        "\U0001F1EF\U0001F1F5",
        "\U0001F1EF",
        "\u4e2d\u6587",
        "\u3002",
        "\U0001D518",
        "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35",
        "\u0645\u0631\u062d\u0628\u0627",
        "\u0915\u094D\u0937",
        "\u0600",
        "\uFE0F",
        "\u200B",
        "\u200D",
        "\u00AD",
        "\u1100\u1161\u11A8",
        "\u0d15\u0d4d",
        "#\uFE0F\u20E3",
    };
    return all;
}

// Joins 0 to maximumPieces random pieces, so an empty text is a possible result. Each call
// advances the shared generator: one more or one less draw changes what later rounds test. The
// standard fixes the output of mt19937 but not that of the distributions, so the same seed can
// give other texts with another standard library.
std::string randomText(std::mt19937& rng, std::size_t maximumPieces) {
    std::uniform_int_distribution<std::size_t> count(0, maximumPieces);
    std::uniform_int_distribution<std::size_t> pick(0, pieces().size() - 1);
    std::bernoulli_distribution space(0.6);
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) {
        text += pieces()[pick(rng)];
        if (space(rng)) text += ' ';
    }
    return text;
}

// The rules get their random ids once, when the pool is built, so both implementations are handed
// the same ids. randomSubset draws in random order, so the "Cat" rule can also come before "cat"
// and claim their common key first.
const std::vector<VellWordReplacement>& rulePool() {
    static const std::vector<VellWordReplacement> pool = [] {
        // Several entries are edge cases: ", ," yields no variant, "hmm" has an empty replacement
        // and "naive" a blank one, and the replacements for "smith" and "john" are 160 and 161
        // characters long, one on each side of the length limit.
        const std::vector<std::pair<std::string, std::string>> rules = {
            {"gonna, gunna", "going to"},
            {"cat", "dog"},
            {"Cat", "ignored later rule"},
            {"open ai", "OpenAI"},
            {"nasa", "N.A.S.A."},
            {"café", "coffee"},
            {"cafe", "tea"},
            {"straße, strasse", "street"},
            {"ß", "sharp s"},
            {"iphone", "iPhone"},
            {"a b", "ab"},
            {"j o", "jo"},
            {"um", "hm"},
            {"at", "@"},
            {"dot", "."},
            {"example dot com", "example.com"},
            {"1+1", "two"},
            {"a.b?", "question"},
            {"c++", "C plus plus"},
            {"x$y", "cash $1 \\0"},
            {"back\\slash", "\\n"},
            {"\\E", "end quote"},
            {"file", "document"},
            {"kelvin", "K"},
            {"sun", "star"},
            {"istanbul", "city"},
            {"\U0001F44D", "thumbs up"},
            {"e\u0301", "e acute"},
            {"résumé, resume", "CV"},
            {", ,", "nothing"},
            {"naive", "   "},
            {"smith", std::string(160, 'x')},
            {"john", std::string(161, 'y')},
            {"the", "THE"},
            {"www", "web"},
            {"hmm", ""},
            {"double u", "w"},
            {"x", "ex"},
            {"ẞ", "capital sharp s"},
            {"ﬁ", "fi ligature"},
            {"İ", "dotted capital i"},
            {"ſun", "long s sun"},
        };
        std::vector<VellWordReplacement> built;
        for (const auto& [source, replacement] : rules)
            built.push_back({Uuid::random(), source, replacement});
        return built;
    }();
    return pool;
}

const std::vector<std::string>& termPool() {
    static const std::vector<std::string> pool = {
        "iPhone",     "Café",    "naïve",   "Straße",     "OpenAI", "NASA",    "x",        "Cat",
        "cafe\u0301", " Gonna ", "e\u0301", "\u0301",     "",       "ﬁle",     "İstanbul", "Kelvin",
        "Sun",        "at",      "résumé",  "\U0001F44D", "J O",    "dot com", "Example",  "The",
    };
    return pool;
}

// Draws with replacement: the result holds 0 to maximum entries in random order and can contain
// the same entry twice, so repeated rules and terms are tested too. The pool must not be empty, or
// pool.size() - 1 wraps round to a huge index.
template <typename T>
std::vector<T> randomSubset(std::mt19937& rng, const std::vector<T>& pool, std::size_t maximum) {
    std::uniform_int_distribution<std::size_t> count(0, maximum);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::vector<T> out;
    for (std::size_t n = count(rng); n > 0; --n)
        out.push_back(pool[pick(rng)]);
    return out;
}

// Each round goes from the base helpers through the single stages to the whole pipeline. ASSERT_EQ
// ends the test at the first difference, so a fault in a helper is reported there and not as a
// puzzling pipeline mismatch.
TEST(TextStagesEquivalence, OptimizedStagesMatchTheReference) {
    std::mt19937 rng(20240917);
    for (int round = 0; round < 3000; ++round) {
        // Rounds 0, 10, 20 and so on, 300 of the 3000, may use up to 80 pieces; the others stop at
        // 24.
        const std::string text = randomText(rng, round % 10 == 0 ? 80 : 24);
        SCOPED_TRACE("text: \"" + text + "\"");
        const icu::UnicodeString u = UT::fromUtf8(text);

        ASSERT_EQ(GraphemeBoundaries(u).offsets(), Ref::GraphemeBoundaries(u).offsets());
        ASSERT_EQ(UT::trimmed(u), Ref::UnicodeText::trimmed(u));
        ASSERT_EQ(UT::foldedCaseAndDiacritics(u), Ref::UnicodeText::foldedCaseAndDiacritics(u));
        // false asks for the loose spans that a single word must keep clear of, true for the
        // stricter set that applies to phrases.
        for (const bool explicitPhrase : {false, true})
            ASSERT_EQ(VellProtectedText::protectedRanges(u, explicitPhrase),
                      Ref::VellProtectedText::protectedRanges(u, explicitPhrase));
        ASSERT_EQ(VellSpokenPunctuationNormalization::apply(u),
                  Ref::VellSpokenPunctuationNormalization::apply(u));
        ASSERT_EQ(VellFillerWordRemoval::apply(u), Ref::VellFillerWordRemoval::apply(u));
        ASSERT_EQ(VellSpellMode::format(text), Ref::VellSpellMode::format(text));
        const icu::UnicodeString other = UT::fromUtf8(randomText(rng, 6));
        // The normal forms of u are canonically equal to it, while the texts built with other
        // usually are not, and one of them differs only after the whole of u. When other has no
        // pieces, one draw in seven, the last two are again u and its decomposed form.
        for (const icu::UnicodeString& v :
             {UT::nfd(u), UT::nfc(u), other, icu::UnicodeString(u).append(other),
              icu::UnicodeString(other).append(UT::nfd(u)).append(other)})
            ASSERT_EQ(UT::canonicallyEqual(u, v), Ref::UnicodeText::canonicallyEqual(u, v)) << UT::toUtf8(v);

        // One draw serves the two stages and the pipeline call below, so both implementations get
        // the same rules in the same order. Either list can be empty.
        const auto rules = randomSubset(rng, rulePool(), 12);
        const auto terms = randomSubset(rng, termPool(), 8);
        ASSERT_EQ(VellTextReplacement::apply(u, rules), Ref::VellTextReplacement::apply(u, rules));
        ASSERT_EQ(VellSavedTermSpelling::apply(u, terms), Ref::VellSavedTermSpelling::apply(u, terms));

        // The periods 4, 3 and 7 share no factor, so every combination of the three settings turns
        // up within 84 rounds. Round 49, for example, has spell mode on (49 % 4 is 1), fillers
        // removed (49 % 3 is 1) and a different raw text (49 % 7 is 0).
        const bool spellMode = round % 4 == 1;
        const bool removeFillers = round % 3 != 0;
        // While raw equals text, a mix-up of the two arguments would go unnoticed; the prefix
        // makes them differ.
        const std::string raw = round % 7 == 0 ? " raw " + text : text;
        ASSERT_EQ(VellTranscriptPipeline::process(raw, text, rules, terms, spellMode, removeFillers),
                  Ref::VellTranscriptPipeline::process(raw, text, rules, terms, spellMode, removeFillers));
    }
}

// The words that pre-filters look for, spread through long texts of ordinary words, so that the
// stages see many candidates far apart in one text.
TEST(TextStagesEquivalence, LongTranscriptsMatchTheReference) {
    // A generator of its own keeps these texts the same whether or not the other test ran first.
    std::mt19937 rng(7);
    const std::vector<std::string> filler = {"the",   "meeting", "went",       "well",         "and", "we",
                                             "naïve", "Zürich",  "cafe\u0301", "\u4e2d\u6587", "um"};
    std::uniform_int_distribution<std::size_t> word(0, filler.size() - 1);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        // Every other text has no plain spaces, so that long stretches need the full break rules.
        const std::string space = round % 2 == 0 ? " " : "\u3000";
        // Of the 300 positions, 12 (0, 25, up to 275) take a random run of up to 6 pieces and the
        // rest one word from the list. A full stop follows 24 positions (0, 13, up to 299).
        for (int i = 0; i < 300; ++i) {
            text += i % 25 == 0 ? randomText(rng, 6) : filler[word(rng)];
            text += i % 13 == 0 ? "." + space : space;
        }
        SCOPED_TRACE("text: \"" + text + "\"");
        const auto rules = randomSubset(rng, rulePool(), 30);
        const auto terms = randomSubset(rng, termPool(), 20);
        for (const bool removeFillers : {false, true})
            ASSERT_EQ(VellTranscriptPipeline::process(text, text, rules, terms, false, removeFillers),
                      Ref::VellTranscriptPipeline::process(text, text, rules, terms, false, removeFillers));
        // Both stages also run directly on the generated text, so a difference that the rest of
        // the pipeline would hide still shows.
        const icu::UnicodeString u = UT::fromUtf8(text);
        ASSERT_EQ(VellTextReplacement::apply(u, rules), Ref::VellTextReplacement::apply(u, rules));
        ASSERT_EQ(VellSavedTermSpelling::apply(u, terms), Ref::VellSavedTermSpelling::apply(u, terms));
    }
}

} // namespace
} // namespace vell
