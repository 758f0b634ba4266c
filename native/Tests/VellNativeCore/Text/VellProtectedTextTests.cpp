#include "Base/UnicodeText.hpp"
#include "Text/VellProtectedText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

using namespace std::string_literals;

// The protected spans as text, in the order the finder reports them.
std::vector<std::string> protectedSpans(const std::string& text, bool explicitPhrase = false) {
    const icu::UnicodeString utf16 = UnicodeText::fromUtf8(text);
    std::vector<std::string> spans;
    for (const Utf16Range& range : VellProtectedText::protectedRanges(utf16, explicitPhrase))
        spans.push_back(UnicodeText::toUtf8(icu::UnicodeString(utf16, range.location, range.length)));
    return spans;
}

using Spans = std::vector<std::string>;

TEST(VellProtectedText, FindsStructuredValuesInPatternOrder) {
    struct Case {
        std::string text;
        Spans expected;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"just some words", {}},
        {"mail jane@example.com now", {"jane@example.com", "example.com"}},
        {"mail jane at example.com now", {"jane at example.com", "example.com"}},
        {"mail jane at example dot com now", {"jane at example dot com"}},
        {"mail jane @ example dot co dot uk", {"jane @ example dot co dot uk"}},
        // Keywords count only in lower case; an upper-case address is caught as spelled capitals.
        {"mail Jane At example dot com", {}},
        {"JANE AT EXAMPLE DOT COM", {"JANE AT EXAMPLE DOT COM"}},
        {"see https://example.com/docs today",
         {"https://example.com/docs", "https://example.com/docs", "example.com/docs"}},
        {"see https://example.com slash docs today",
         {"https://example.com", "https://example.com slash docs", "example.com"}},
        {"see https slash slash example dot com slash docs",
         {"https slash slash example dot com slash docs"}},
        {"see HTTPS slash slash example dot com", {"HTTPS "}},
        {"visit www.example.org/help?q=1 soon", {"www.example.org/help?q=1"}},
        // Any dotted token: decimals, abbreviations, file names.
        {"pi is 3.14 and e.g. notes.txt", {"3.14", "e.g", "notes.txt"}},
        // Acronyms and spelled capitals (loose form).
        {"NASA launched", {"NASA "}},
        {"spell J O H N please", {"J O H N "}},
        {"I went", {}},
        {"run `make test` now", {"`make test`"}},
        {"a lone ` grave", {}},
        {"empty `` quotes", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protectedSpans(c.text), c.expected) << c.text;
        EXPECT_EQ(VellProtectedText::containsStructuredValue(c.text), !c.expected.empty()) << c.text;
    }
}

TEST(VellProtectedText, ExplicitPhraseProtectsOnlySpacedSingleCapitals) {
    EXPECT_EQ(protectedSpans("NASA launched", true), Spans{});
    EXPECT_EQ(protectedSpans("spell J O H N please", true), Spans{"J O H N"});
    EXPECT_EQ(protectedSpans("open AI and IBM", true), Spans{});
    EXPECT_EQ(protectedSpans("open AI and IBM", false), (Spans{"AI ", "IBM"}));
}

TEST(VellProtectedText, ReportsUtf16OffsetsOfTheWholeText) {
    // "\U0001F600 " is three UTF-16 units, so the address starts at 3 although it is the 3rd character.
    const std::string text = "\U0001F600 a@b.cd";
    const std::vector<Utf16Range> ranges = VellProtectedText::protectedRanges(text);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), (Utf16Range{3, 6}));
    EXPECT_EQ(VellProtectedText::protectedRanges(text, false), ranges);
}

TEST(VellProtectedText, RangesCoverWholeCharacters) {
    // The acronym match stops before a skin-tone modifier that belongs to its last letter.
    const std::vector<Utf16Range> ranges = VellProtectedText::protectedRanges("NASA\U0001F3FB x"s);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], (Utf16Range{0, 6}));
}

} // namespace
} // namespace vell
