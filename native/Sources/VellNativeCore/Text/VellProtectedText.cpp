/*
 * Finds spans such as mail addresses, web addresses, spelled capitals and back-quoted text, and
 * reports them as UTF-16 ranges. One scan first records which literal pieces occur, and only
 * patterns whose pieces are present are run. Matches are widened to whole characters and collected
 * pattern by pattern, so the ranges may overlap or repeat and are not sorted by position. The
 * order of the pattern table ties together the pattern lookup, the piece checks and the special
 * handling of index 7.
 */
#include "Text/VellProtectedText.hpp"

#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"
#include "Text/TextRegex.hpp"

#include <unicode/utf16.h>

#include <array>
#include <optional>
#include <string_view>

namespace vell::VellProtectedText {

namespace {

// Tried in this order, case-sensitively; index 7 is replaced by the spelled-capitals form.
constexpr std::array<std::string_view, 9> kPatternSources = {
    R"(\b[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}\b)",
    R"(\b[\w.+-]+\s+(?:at|@)\s+[\w.-]+\.[A-Za-z]{2,}\b)",
    R"(\b[\w.+-]+\s+(?:at|@)\s+[\w-]+(?:\s+dot\s+[\w-]+)+\b)",
    R"(\bhttps?://\S+\b)",
    R"(\bhttps?://\S+(?:\s+slash\s+[A-Za-z0-9._~-]+)*\b)",
    R"(\bhttps?\s+slash\s+slash\s+[A-Za-z0-9-]+(?:\s+dot\s+[A-Za-z0-9-]+)+(?:\s+slash\s+[A-Za-z0-9._~-]+)*\b)",
    R"(\b(?:www\.)?[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+(?:/[^\s]*)?\b)",
    "", // spelled capitals, chosen per call
    "`[^`]+`",
};
// Whitespace is optional here, so both "NASA" and "N A S A" match.
constexpr std::string_view kLooseCapitals = R"(\b(?:[A-Z]\s*){2,}\b)";
// Whitespace is required between the capitals, so "N A S A" matches and "NASA" does not.
constexpr std::string_view kExplicitCapitals = R"(\b(?:[A-Z]\s+)+[A-Z]\b)";

const icu::RegexPattern* pattern(std::size_t index, bool explicitPhrase) {
    static const std::array<TextRegex::Pattern, kPatternSources.size()> compiled = [] {
        std::array<TextRegex::Pattern, kPatternSources.size()> built;
        // The empty entry at index 7 is left null; the lookup below answers that index before the
        // array is read.
        for (std::size_t i = 0; i < kPatternSources.size(); ++i)
            if (!kPatternSources[i].empty()) built[i] = TextRegex::compile(kPatternSources[i]);
        return built;
    }();
    static const TextRegex::Pattern loose = TextRegex::compile(kLooseCapitals);
    static const TextRegex::Pattern strict = TextRegex::compile(kExplicitCapitals);
    if (index == 7) return explicitPhrase ? strict.get() : loose.get();
    return compiled[index].get();
}

bool isAsciiLetter(char16_t unit) noexcept {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
}

bool isAsciiCapital(char16_t unit) noexcept {
    return unit >= u'A' && unit <= u'Z';
}

// The same characters as the class [A-Za-z0-9-] that pattern 6 requires on both sides of a dot;
// the two must change together.
bool isTokenUnit(char16_t unit) noexcept {
    return isAsciiLetter(unit) || (unit >= u'0' && unit <= u'9') || unit == u'-';
}

// Literal pieces that the patterns cannot match without, found in one pass over the text. A
// pattern whose piece is missing has no match, so it is not run at all; ordinary dictation has
// none of them and is then checked in one scan instead of nine searches.
class RequiredPieces {
  public:
    explicit RequiredPieces(const icu::UnicodeString& text) {
        const char16_t* units = text.getBuffer();
        const std::size_t length = static_cast<std::size_t>(text.length());
        const auto follows = [&](std::size_t i, std::u16string_view piece) {
            // The length is checked first, so a piece cut off by the end of the text is not read
            // past it. This is a plain substring test: "at" is also found inside "what", which
            // merely lets a pattern run that may find nothing.
            return i + piece.size() <= length && std::u16string_view(units + i, piece.size()) == piece;
        };
        std::size_t graves = 0;
        bool capitalPending = false; // a capital followed so far only by possible "\s" characters
        for (std::size_t i = 0; i < length; ++i) {
            const char16_t unit = units[i];
            if (isAsciiCapital(unit)) {
                // "N A" and "NA" both set the flag. In "A b C" the "b" clears the pending state,
                // so "C" starts afresh and the flag stays false.
                if (capitalPending) spacedCapitals_ = true;
                capitalPending = true;
                continue;
            }
            if (capitalPending && !isPossibleSpace(unit)) capitalPending = false;
            switch (unit) {
            case u'@':
                atSign_ = true;
                break;
            case u'`':
                ++graves;
                break;
            case u'a':
                atWord_ = atWord_ || follows(i, u"at");
                break;
            case u'd':
                dotWord_ = dotWord_ || follows(i, u"dot");
                break;
            case u'h':
                http_ = http_ || follows(i, u"http");
                break;
            case u's':
                slashWord_ = slashWord_ || follows(i, u"slash");
                break;
            case u':':
                schemeSeparator_ = schemeSeparator_ || follows(i, u"://");
                break;
            case u'.':
                // Patterns 0 and 1 end in a dot and at least two letters. "1.2" fails this test
                // but passes the next one, so it leads only to pattern 6.
                if (i + 2 < length && isAsciiLetter(units[i + 1]) && isAsciiLetter(units[i + 2]))
                    dotThenTwoLetters_ = true;
                if (i > 0 && i + 1 < length && isTokenUnit(units[i - 1]) && isTokenUnit(units[i + 1]))
                    dottedToken_ = true;
                break;
            default:
                break;
            }
        }
        // An opening and a closing mark are both needed.
        backQuotes_ = graves >= 2;
    }

    // Whether pattern `index` (in the order of kPatternSources) can match at all.
    bool mayMatch(std::size_t index) const noexcept {
        switch (index) {
        case 0:
            return atSign_ && dotThenTwoLetters_;
        case 1:
            return (atSign_ || atWord_) && dotThenTwoLetters_;
        case 2:
            return (atSign_ || atWord_) && dotWord_;
        case 3:
        case 4:
            return http_ && schemeSeparator_;
        case 5:
            return http_ && slashWord_;
        case 6:
            return dottedToken_;
        case 7:
            return spacedCapitals_;
        case 8:
            return backQuotes_;
        // A pattern added without a case of its own is still run.
        default:
            return true;
        }
    }

  private:
    // A code unit that may belong to a "\s" character (a surrogate may, in principle).
    static bool isPossibleSpace(char16_t unit) {
        if (unit < 0x80)
            return unit == u' ' || (unit >= u'\t' && unit <= u'\r') || unit == 0x1C || unit == 0x1D ||
                   unit == 0x1E || unit == 0x1F;
        // Half of a pair can't be looked up by itself, so it counts as a possible space; a wrong
        // yes costs one search, a wrong no would lose a match.
        if (U16_IS_SURROGATE(unit)) return true;
        return TextRegex::spaceCharacters().contains(unit);
    }

    bool atSign_ = false;
    bool atWord_ = false;
    bool dotWord_ = false;
    bool http_ = false;
    bool schemeSeparator_ = false;
    bool slashWord_ = false;
    bool dotThenTwoLetters_ = false;
    bool dottedToken_ = false;
    bool spacedCapitals_ = false;
    bool backQuotes_ = false;
};

} // namespace

std::vector<Utf16Range> protectedRanges(const icu::UnicodeString& text, bool explicitPhrase) {
    std::vector<Utf16Range> ranges;
    if (text.isEmpty()) return ranges;
    const RequiredPieces pieces(text);
    // Built on the first match only, so text without any match doesn't pay for the boundary
    // analysis.
    std::optional<GraphemeBoundaries> boundaries;
    for (std::size_t i = 0; i < kPatternSources.size(); ++i) {
        if (!pieces.mayMatch(i)) continue;
        for (const Utf16Range& match : TextRegex::matches(pattern(i, explicitPhrase), text)) {
            // A match that ends inside a character (a letter followed by a skin-tone modifier,
            // say) protects that whole character rather than splitting it.
            if (!boundaries) boundaries.emplace(text);
            ranges.push_back(boundaries->widened(match));
        }
    }
    return ranges;
}

// Gives the same lists as calling protectedRanges once with each flag, but scans for pieces once
// and runs the eight shared patterns once.
ProtectedRangesInBothForms protectedRangesInBothForms(const icu::UnicodeString& text) {
    ProtectedRangesInBothForms both;
    if (text.isEmpty()) return both;
    const RequiredPieces pieces(text);
    std::optional<GraphemeBoundaries> boundaries;
    for (std::size_t i = 0; i < kPatternSources.size(); ++i) {
        if (!pieces.mayMatch(i)) continue;
        const bool shared = i != 7;
        for (const bool explicitPhrase : {false, true}) {
            // A shared pattern is the same for both flags, so its single run feeds both lists;
            // only index 7 goes through the loop twice.
            if (shared && explicitPhrase) continue;
            for (const Utf16Range& match : TextRegex::matches(pattern(i, explicitPhrase), text)) {
                if (!boundaries) boundaries.emplace(text);
                const Utf16Range range = boundaries->widened(match);
                if (shared || !explicitPhrase) both.loose.push_back(range);
                if (shared || explicitPhrase) both.explicitPhrase.push_back(range);
            }
        }
    }
    return both;
}

std::vector<Utf16Range> protectedRanges(std::string_view text, bool explicitPhrase) {
    return protectedRanges(UnicodeText::fromUtf8(text), explicitPhrase);
}

// The loose form applies here, so a plain acronym such as "NASA" already counts as a structured
// value.
bool containsStructuredValue(const icu::UnicodeString& text) {
    return !protectedRanges(text, false).empty();
}

bool containsStructuredValue(std::string_view text) {
    return !protectedRanges(text, false).empty();
}

} // namespace vell::VellProtectedText
