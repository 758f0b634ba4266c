/*
 * Runs the text stages on random mixtures of words, punctuation, spaces and multi-unit characters,
 * and checks properties instead of fixed outputs. One test requires valid UTF-8, whole characters
 * and protected ranges that lie on character boundaries. The other runs the stages on several
 * threads and compares the results with a single-threaded run. Both draw their text from the same
 * piece list with fixed seeds, so a failure can be repeated with the same standard library.
 */
#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"
#include "Text/VellFillerWordRemoval.hpp"
#include "Text/VellParagraphFormatter.hpp"
#include "Text/VellProtectedText.hpp"
#include "Text/VellSpellMode.hpp"
#include "Text/VellSpokenPunctuationNormalization.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vell {
namespace {

namespace UT = UnicodeText;

// Pieces that stress character boundaries mixed with the words the stages react to.
const std::vector<std::string>& pieces() {
    // Built once, on the first call, and handed out by reference, so drawing thousands of texts
    // does not rebuild the list.
    static const std::vector<std::string> all = {
        " ",
        "  ",
        "\n",
        "\n\n",
        "\t",
        "\r\n",
        "\u00a0",
        "\u3000",
        ",",
        ".",
        "!",
        "?",
        ":",
        ";",
        "-",
        "/",
        "@",
        "`",
        "://",
        "a",
        "b",
        "x",
        "A",
        "B",
        "Z",
        "o",
        "u",
        "e",
        "at",
        "dot",
        "slash",
        "colon",
        "https",
        "http",
        "www",
        "the",
        "rate",
        "sign",
        "double",
        "oh",
        "um",
        "uh",
        "hmm",
        "mm-hmm",
        "erm",
        "Um,",
        "NASA",
        "J O",
        "example",
        "com",
        "3.14",
        "42",
        "Hello there.",
        "It is fine.",
        "e\u0301",
        "\u0301",
        "\u0308\u0323",
        "caf\u00e9",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467",
        "\U0001F44D\U0001F3FD",
        "\U0001F3FB",
        "\U0001F1EF\U0001F1F5",
        "\u4e2d\u6587",
        "\u3002",
        "\u65e5\u672c\u8a9e\u3067\u3059\u3002",
        "\U0001D518",
        "\U00020000",
        "\u2028",
        "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35",
        "\u0645\u0631\u062d\u0628\u0627",
        "\uFE0F",
        "\u200B",
    };
    return all;
}

std::string randomText(std::mt19937& rng) {
    // Both bounds are inclusive: a text has 0 to 14 pieces, so the empty text turns up too, and
    // the index stops at size minus one.
    std::uniform_int_distribution<std::size_t> count(0, 14);
    std::uniform_int_distribution<std::size_t> pick(0, pieces().size() - 1);
    std::string text;
    // The count is drawn once, followed by one pick for each piece. Changing the number or order
    // of draws changes every later text made from the same seed.
    for (std::size_t n = count(rng); n > 0; --n)
        text += pieces()[pick(rng)];
    return text;
}

// Every character of the output is made of whole characters of the input and ASCII characters
// that a stage writes ("@", ".", "/", a joining space, a letter of spell mode). Two whole pieces
// may merge into one character (a line break removed before a lone mark); a piece of a character
// cut from the rest of it fails the check.
::testing::AssertionResult keepsCharactersWhole(const std::string& input, const std::string& output) {
    // Checked on the bytes first, since the steps below work on text already converted to UTF-16.
    if (!UT::isValidUtf8(output)) return ::testing::AssertionFailure() << "invalid UTF-8";
    std::set<icu::UnicodeString> pieces;
    for (const auto& character : UT::graphemes(UT::fromUtf8(input)))
        pieces.insert(character);
    for (const auto& character : UT::graphemes(UT::fromUtf8(output))) {
        const std::int32_t n = character.length();
        // reachable[i] means that the first i UTF-16 units can be split into whole input
        // characters and single ASCII units. If the input has a line break before a lone U+0301
        // and the output joins that mark to an "a", the "a" reaches 1 and the mark reaches 2, so
        // the character passes. If the mark occurred in the input only as part of an accented
        // letter, index 2 would stay unreachable.
        std::vector<bool> reachable(static_cast<std::size_t>(n) + 1, false);
        reachable[0] = true;
        for (std::int32_t i = 0; i < n; ++i) {
            if (!reachable[static_cast<std::size_t>(i)]) continue;
            if (character.charAt(i) < 0x80) reachable[static_cast<std::size_t>(i) + 1] = true;
            // Tries each slice that starts here, because an input character may be several units
            // long, such as a surrogate pair or a joined emoji.
            for (std::int32_t j = i + 1; j <= n; ++j)
                if (pieces.count(icu::UnicodeString(character, i, j - i)))
                    reachable[static_cast<std::size_t>(j)] = true;
        }
        if (!reachable[static_cast<std::size_t>(n)])
            return ::testing::AssertionFailure() << "character \"" << UT::toUtf8(character) << "\" of \""
                                                 << output << "\" is not whole in \"" << input << "\"";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult rangesOnCharacters(const std::string& input, bool explicitPhrase) {
    const icu::UnicodeString text = UT::fromUtf8(input);
    const GraphemeBoundaries boundaries(text);
    for (const Utf16Range& range : VellProtectedText::protectedRanges(text, explicitPhrase)) {
        // An empty range is refused as well as one that starts or ends inside a character.
        if (range.length <= 0 || !boundaries.isOnBoundaries(range))
            return ::testing::AssertionFailure()
                   << "range {" << range.location << ", " << range.length << "} in \"" << input << "\"";
    }
    return ::testing::AssertionSuccess();
}

TEST(TextStagesRandomized, NeverSplitACharacterOrLeaveTheText) {
    std::mt19937 rng(20240611);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = randomText(rng);
        // Adds the input to the message of any assertion that fails in this round, which is needed
        // to reproduce it.
        SCOPED_TRACE(text);
        ASSERT_TRUE(rangesOnCharacters(text, false));
        ASSERT_TRUE(rangesOnCharacters(text, true));
        const std::string rewritten = VellSpokenPunctuationNormalization::apply(text);
        ASSERT_TRUE(keepsCharactersWhole(text, rewritten));
        ASSERT_TRUE(keepsCharactersWhole(text, VellFillerWordRemoval::apply(text)));
        ASSERT_TRUE(keepsCharactersWhole(text, VellParagraphFormatter::format(text)));
        // Spell mode is given the text after punctuation normalisation, not the raw input, and may
        // return nothing. When it does return text, that must be ASCII without spaces.
        if (const auto spelled = VellSpellMode::format(rewritten)) {
            // The cast matters where char is signed: a byte of 0x80 or above would be negative
            // there and pass the comparison.
            for (char c : *spelled)
                ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80 && c != ' ');
        }
        // The stages are idempotent where their output has nothing left to rewrite.
        const std::string withoutFillers = VellFillerWordRemoval::apply(text);
        // Joining the text around a removed filler must not leave a new filler or a run of spaces
        // for a second pass to find.
        ASSERT_EQ(VellFillerWordRemoval::apply(withoutFillers), withoutFillers);
    }
}

TEST(TextStagesRandomized, GiveTheSameResultsOnManyThreadsAtOnce) {
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back(randomText(rng));
    // Reads the shared texts without changing them and collects five strings for each, 1000 in all
    // for 200 texts. The order is fixed, so two runs can be compared as vectors.
    auto run = [&texts] {
        std::vector<std::string> results;
        for (const std::string& text : texts) {
            results.push_back(VellSpokenPunctuationNormalization::apply(text));
            results.push_back(VellFillerWordRemoval::apply(text));
            results.push_back(VellParagraphFormatter::format(text));
            // The dash makes a missing result an ordinary string that can be compared with the
            // rest.
            results.push_back(VellSpellMode::format(text).value_or("-"));
            results.push_back(std::to_string(VellProtectedText::protectedRanges(text).size()));
        }
        return results;
    };
    const std::vector<std::string> expected = run();
    // Sized before the threads start, so the references they hold stay valid. Each thread assigns
    // its own element, so no lock is needed.
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&result, &run] { result = run(); });
    // All threads must finish before the results are read and before the captured locals go out of
    // scope.
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, expected);
}

} // namespace
} // namespace vell
