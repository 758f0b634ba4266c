/*
 * Turns recognized speech into deliverable text by running it through a fixed chain of rewriting
 * stages. The stages work on ICU UTF-16 strings, with UTF-8 overloads converting at the edges. The
 * process function trims, joins spoken punctuation, optionally reads spelled letters, optionally
 * drops fillers, then applies saved spellings and word replacements, and sets its flags by
 * comparing neighbouring results. Offsets count UTF-16 units, and edits are checked against
 * grapheme boundaries so that no user-perceived character is cut. Compiled patterns and tables are
 * built on first use and then only read, while the break iterator and the collator are held per
 * thread.
 */
#include "ReferenceTextStages.hpp"
#include "Text/VellParagraphFormatter.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>
#include <unicode/utf16.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// ---- GraphemeBoundaries

namespace vell::reference {

namespace {

// One character iterator per thread: grapheme rules do not depend on the locale, and reusing
// the iterator avoids loading its rules for every text.
icu::BreakIterator* threadCharacterIterator() {
    // The initializer runs on a thread's first call. If ICU cannot create the iterator, the null
    // pointer is kept for that thread, and the constructor below takes its code point fallback
    // from then on.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    return iterator.get();
}

} // namespace

// Collects the ascending UTF-16 offsets at which characters begin, plus the end of the text. For
// "e", U+0301, "x" the list is 0, 2, 3, because the accent belongs to the "e". Empty text gives
// the single offset 0.
GraphemeBoundaries::GraphemeBoundaries(const icu::UnicodeString& text) {
    const std::int32_t length = text.length();
    // The longest possible list has a boundary after every code unit plus the leading 0.
    offsets_.reserve(static_cast<std::size_t>(length) + 1);
    if (icu::BreakIterator* iterator = threadCharacterIterator()) {
        iterator->setText(text);
        for (std::int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next())
            offsets_.push_back(at);
        // The iterator aliases the text it walks: leave it on a string that outlives it.
        static const icu::UnicodeString kEmpty;
        iterator->setText(kEmpty);
    } else {
        // Without break rules, fall back to code points so that a surrogate pair is never split.
        offsets_.push_back(0);
        for (std::int32_t at = 0; at < length;) {
            // The length test comes before the read at at + 1, so a lead surrogate in last place
            // is not paired with anything. An unpaired surrogate advances by one unit, like an
            // ordinary character.
            at +=
                U16_IS_LEAD(text.charAt(at)) && at + 1 < length && U16_IS_TRAIL(text.charAt(at + 1)) ? 2 : 1;
            offsets_.push_back(at);
        }
    }
    // These two steps make sure the list is non-empty, starts with 0 and ends with the text
    // length. The floor, ceiling and trimming code reads the first and last entries without
    // checking for an empty list.
    if (offsets_.empty() || offsets_.front() != 0) offsets_.insert(offsets_.begin(), 0);
    if (offsets_.back() != length) offsets_.push_back(length);
}

// The binary search depends on the offsets being ascending. An offset outside the text is not in
// the list and so gives false.
bool GraphemeBoundaries::isBoundary(std::int32_t offset) const noexcept {
    return std::binary_search(offsets_.begin(), offsets_.end(), offset);
}

// An empty range passes when it sits on a boundary. One whose start or end falls between a letter
// and its combining mark does not.
bool GraphemeBoundaries::isOnBoundaries(const Utf16Range& range) const noexcept {
    return range.location >= 0 && range.length >= 0 && isBoundary(range.location) && isBoundary(range.end());
}

// Finds the first boundary beyond the offset and steps back one, which gives the last boundary at
// or before it. With offsets 0, 2, 3, the input 1 gives 0 and the input 2 gives 2. A negative
// input gives 0 and one past the end gives the text length.
std::int32_t GraphemeBoundaries::floor(std::int32_t offset) const noexcept {
    auto it = std::upper_bound(offsets_.begin(), offsets_.end(), offset);
    return it == offsets_.begin() ? offsets_.front() : *(it - 1);
}

// Mirrors floor by taking the first boundary at or after the offset: with offsets 0, 2, 3, the
// input 1 gives 2. An input past the end gives the text length.
std::int32_t GraphemeBoundaries::ceiling(std::int32_t offset) const noexcept {
    auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
    return it == offsets_.end() ? offsets_.back() : *it;
}

// Grows a range outwards to whole characters. With offsets 0, 2, 3, a range covering only unit 1
// becomes location 0, length 2. A range already on boundaries comes back the same.
Utf16Range GraphemeBoundaries::widened(const Utf16Range& range) const noexcept {
    const std::int32_t start = floor(range.location);
    const std::int32_t end = ceiling(range.end());
    return {start, std::max(0, end - start)};
}

} // namespace vell::reference

// ---- UnicodeText

namespace vell::reference::UnicodeText {

icu::UnicodeString fromUtf8(std::string_view utf8) {
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    // StringPiece takes a 32-bit length, so the size is clamped before the cast; a longer input is
    // read up to that limit. ICU turns malformed bytes into U+FFFD instead of reporting an error.
    const auto length = static_cast<std::int32_t>(utf8.size() < kMax ? utf8.size() : kMax);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), length));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Walks the bytes one encoded character at a time. The lead byte fixes how many continuation bytes
// follow and which values the first of them may take, and that narrowed range is what rules out
// overlong forms, surrogates and values above U+10FFFF. Empty input is valid.
bool isValidUtf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The number of continuation bytes still expected; each accepted lead byte branch sets it,
        // and the remaining branch returns. The bounds lo and hi apply to the second byte alone.
        std::size_t extra;
        unsigned char lo = 0x80, hi = 0xBF;
        // The range starts at C2 because C0 and C1 could only encode ASCII in overlong form. They
        // fall through to the final branch with stray continuation bytes and with F5 and above.
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0)
                lo = 0xA0; // overlong
            else if (b == 0xED)
                hi = 0x9F; // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0)
                lo = 0x90; // overlong
            else if (b == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads below. With two bytes left and a three-byte lead, n - i is 2
        // and extra is 2, so the truncated sequence is rejected without reading past the end.
        if (n - i <= extra) return false;
        // For the bytes E0 80 80 the lower bound is A0, so the second byte 80 fails here although
        // it has the general shape of a continuation byte.
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        // Later bytes need only the 10xxxxxx shape, since the second byte has already settled the
        // value range.
        for (std::size_t k = 2; k <= extra; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

std::int32_t graphemeCount(const icu::UnicodeString& text) {
    return GraphemeBoundaries(text).count();
}

std::int32_t graphemeCount(std::string_view utf8) {
    return graphemeCount(fromUtf8(utf8));
}

// Cuts the text at each pair of neighbouring boundaries, so joining the pieces gives the text
// back. Empty text has the one boundary 0, hence no pair and an empty result.
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& text) {
    const GraphemeBoundaries boundaries(text);
    const auto& offsets = boundaries.offsets();
    std::vector<icu::UnicodeString> out;
    out.reserve(offsets.size());
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
        out.emplace_back(text, offsets[i], offsets[i + 1] - offsets[i]);
    return out;
}

// The whitespace set holds the tab and the space separators. The other set adds the line-breaking
// controls, U+0085 and the line and paragraph separators, so a newline is false for the first and
// true for the second.
bool isInTrimSet(UChar32 scalar, TrimSet set) noexcept {
    // The tab has the category of a control character, so the category tests below would miss it.
    if (scalar == 0x0009) return true;
    if (set == TrimSet::whitespace) return u_charType(scalar) == U_SPACE_SEPARATOR;
    if ((scalar >= 0x000A && scalar <= 0x000D) || scalar == 0x0085) return true;
    return (U_GET_GC_MASK(scalar) & U_GC_Z_MASK) != 0;
}

namespace {

// A character qualifies only if each of its code points does, so a space carrying a combining mark
// is not trimmed. The step is one or two units, depending on whether the code point needs a
// surrogate pair.
bool allInTrimSet(const icu::UnicodeString& text, std::int32_t start, std::int32_t end, TrimSet set) {
    for (std::int32_t at = start; at < end;) {
        const UChar32 c = text.char32At(at);
        if (!isInTrimSet(c, set)) return false;
        at += U16_LENGTH(c);
    }
    return true;
}

} // namespace

// Moves two boundary indexes towards each other over whole characters. For two spaces, "a" and one
// space the offsets are 0 to 4, first stops at 2 and last at 3, leaving "a". For text of spaces
// alone first reaches last, the second loop does not run and the result is empty.
icu::UnicodeString trimmed(const icu::UnicodeString& text, TrimSet set) {
    if (text.isEmpty()) return text;
    const GraphemeBoundaries boundaries(text);
    const auto& offsets = boundaries.offsets();
    std::size_t first = 0;
    std::size_t last = offsets.size() - 1; // index of the end boundary
    while (first < last && allInTrimSet(text, offsets[first], offsets[first + 1], set))
        ++first;
    while (last > first && allInTrimSet(text, offsets[last - 1], offsets[last], set))
        --last;
    if (first == 0 && last == offsets.size() - 1) return text;
    return icu::UnicodeString(text, offsets[first], offsets[last] - offsets[first]);
}

std::string trimmed(std::string_view utf8, TrimSet set) {
    return toUtf8(trimmed(fromUtf8(utf8), set));
}

// The root locale keeps the result independent of the user's settings: "I" becomes "i" even under
// a Turkish default. The token and phrase tables that are searched with this output depend on
// that.
icu::UnicodeString lowercased(const icu::UnicodeString& text) {
    icu::UnicodeString out(text);
    out.toLower(icu::Locale::getRoot());
    return out;
}

namespace {

// When ICU reports a failure the input comes back unchanged, so callers need no error path but
// cannot tell that nothing was normalized. The normalizer instance belongs to ICU and must not be
// deleted.
icu::UnicodeString normalized(const icu::UnicodeString& text, bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) return text;
    icu::UnicodeString out = normalizer->normalize(text, status);
    return U_SUCCESS(status) ? out : text;
}

} // namespace

icu::UnicodeString nfc(const icu::UnicodeString& text) {
    return normalized(text, true);
}

icu::UnicodeString nfd(const icu::UnicodeString& text) {
    return normalized(text, false);
}

// Identical code units settle the common case without normalizing. Otherwise both sides are
// decomposed, so U+00E9 equals "e" followed by U+0301.
bool canonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    return a == b || nfd(a) == nfd(b);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    return a == b || canonicallyEqual(fromUtf8(a), fromUtf8(b));
}

// Builds the key under which words compare equal despite case and accents. "É" folds to "é",
// decomposes to "e" plus U+0301, loses the mark and ends as "e". Decomposition must come before
// the mark filter, since a precomposed letter has no separate mark to drop. Text made only of such
// marks gives an empty string.
icu::UnicodeString foldedCaseAndDiacritics(const icu::UnicodeString& text) {
    const char* language = icu::Locale::getDefault().getLanguage();
    // Under these languages "I" folds to the dotless i and "İ" to plain "i". Keys therefore depend
    // on the default locale and can be compared only with keys made under the same one.
    const bool turkic = std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
    icu::UnicodeString folded(text);
    folded.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    const icu::UnicodeString decomposed = nfd(folded);
    icu::UnicodeString stripped;
    for (std::int32_t at = 0; at < decomposed.length();) {
        const UChar32 c = decomposed.char32At(at);
        at += U16_LENGTH(c);
        // Both tests must hold: a non-spacing mark without the diacritic property stays in the
        // key.
        if (u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC)) continue;
        stripped.append(c);
    }
    // Marks that survive the filter are composed again, so keys that are canonically equivalent
    // also have equal code units, which == and the hash containers compare.
    return nfc(stripped);
}

bool equalIgnoringCaseAndDiacritics(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    return foldedCaseAndDiacritics(a) == foldedCaseAndDiacritics(b);
}

// Returns -1, 0 or 1 for use in sorting. Secondary strength makes the collator heed accents but
// not letter case, so "Resume" and "resume" compare equal while "résumé" differs from both.
int localizedCaseInsensitiveCompare(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    // A collator per thread, rebuilt when the default locale changes.
    thread_local std::string collatorLocale;
    thread_local std::unique_ptr<icu::Collator> collator;
    icu::Locale locale = icu::Locale::getDefault();
    // The C and POSIX environments give "en_US_POSIX", whose collation orders all capitals
    // before all small letters; use the plain language and region there.
    if (std::strcmp(locale.getVariant(), "POSIX") == 0)
        locale = icu::Locale(locale.getLanguage(), locale.getCountry());
    // A failed creation leaves the pointer null, so the next call on this thread tries again even
    // if the locale name is unchanged.
    if (!collator || collatorLocale != locale.getName()) {
        UErrorCode status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) collator.reset();
        if (collator) collator->setStrength(icu::Collator::SECONDARY);
        collatorLocale = locale.getName();
    }
    if (collator) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result = collator->compare(a, b, status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
    }
    // Reached when there is no collator or the comparison failed. It orders by case-folded code
    // units, without the language's own alphabet order.
    const int8_t result = a.caseCompare(b, U_FOLD_CASE_DEFAULT);
    return result < 0 ? -1 : result > 0 ? 1 : 0;
}

// Judges by general category and counts every combining mark, so U+0301 passes here. The next
// function goes by the alphabetic property and rejects it.
bool isAlphanumericScalar(UChar32 scalar) noexcept {
    return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isLetterOrNumberScalar(UChar32 scalar) noexcept {
    return u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhiteSpaceScalar(UChar32 scalar) noexcept {
    return u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE);
}

// Splits the text into runs of characters that begin with a letter or number. Only the first code
// point of a character decides, so an accented letter stays in its word whole. "mm-hmm 2" gives
// "mm", "hmm" and "2", and an apostrophe splits "don't" into "don" and "t".
std::vector<icu::UnicodeString> letterOrNumberWords(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> words;
    const GraphemeBoundaries boundaries(text);
    const auto& offsets = boundaries.offsets();
    // The value -1 means that no word is open; otherwise this is the offset where the open word
    // began.
    std::int32_t wordStart = -1;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        const bool inWord = isLetterOrNumberScalar(text.char32At(offsets[i]));
        if (inWord && wordStart < 0) wordStart = offsets[i];
        if (!inWord && wordStart >= 0) {
            words.emplace_back(text, wordStart, offsets[i] - wordStart);
            wordStart = -1;
        }
    }
    // A word that runs to the end of the text has no separator after it to close it in the loop.
    if (wordStart >= 0) words.emplace_back(text, wordStart, text.length() - wordStart);
    return words;
}

} // namespace vell::reference::UnicodeText

// ---- TextRegex

namespace vell::reference::TextRegex {

// The pattern is UTF-8. A pattern ICU rejects gives null, which matches treats as finding nothing
// and replaceAll as leaving the text alone.
Pattern compile(std::string_view pattern, std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    Pattern compiled(icu::RegexPattern::compile(UnicodeText::fromUtf8(pattern), flags, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

// Returns the matches from left to right without overlap. The matcher refers to the caller's text,
// but the result holds plain offsets and can outlive it. An error in the middle of the search ends
// it and keeps what was found so far.
std::vector<Utf16Range> matches(const icu::RegexPattern* pattern, const icu::UnicodeString& text) {
    std::vector<Utf16Range> found;
    if (pattern == nullptr) return found;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return found;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        found.push_back({start, end - start});
    }
    return found;
}

// Finds the matches first and then builds a new string, so the output of transform is not searched
// again. In "a um b" with "um " matched at 2, units 0 to 2 are copied, the transformed piece is
// added, the cursor moves to 5 and the tail "b" follows.
icu::UnicodeString
rewriteMatches(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
               const std::function<icu::UnicodeString(const icu::UnicodeString&)>& transform) {
    const std::vector<Utf16Range> found = matches(pattern, text);
    if (found.empty()) return text;
    const GraphemeBoundaries boundaries(text);
    icu::UnicodeString out;
    std::int32_t cursor = 0;
    for (const Utf16Range& match : found) {
        // A skipped match leaves the cursor where it was, so its text is copied unchanged with the
        // next stretch or with the tail.
        if (!boundaries.isOnBoundaries(match)) continue;
        out.append(text, cursor, match.location - cursor);
        out.append(transform(icu::UnicodeString(text, match.location, match.length)));
        cursor = match.end();
    }
    out.append(text, cursor, text.length() - cursor);
    return out;
}

// Unlike rewriteMatches, this does not look at character boundaries. ICU gives the dollar sign and
// the backslash a special meaning in the template. On failure the text comes back unchanged.
icu::UnicodeString replaceAll(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacementTemplate) {
    if (pattern == nullptr) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return text;
    icu::UnicodeString out = matcher->replaceAll(replacementTemplate, status);
    return U_SUCCESS(status) ? out : text;
}

} // namespace vell::reference::TextRegex

// ---- VellProtectedText

namespace vell::reference::VellProtectedText {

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
// The loose form needs no space between capitals and so matches both "USA" and "U S A".
constexpr std::string_view kLooseCapitals = R"(\b(?:[A-Z]\s*){2,}\b)";
// The strict form demands white space between the capitals, so "U S A" matches and "USA" does not.
constexpr std::string_view kExplicitCapitals = R"(\b(?:[A-Z]\s+)+[A-Z]\b)";

// The patterns are compiled on the first call and stay in static storage, so the returned pointer
// needs no owner. It is null if a pattern did not compile, and matches then finds nothing for it.
const icu::RegexPattern* pattern(std::size_t index, bool explicitPhrase) {
    static const std::array<TextRegex::Pattern, kPatternSources.size()> compiled = [] {
        std::array<TextRegex::Pattern, kPatternSources.size()> built;
        for (std::size_t i = 0; i < kPatternSources.size(); ++i)
            if (!kPatternSources[i].empty()) built[i] = TextRegex::compile(kPatternSources[i]);
        return built;
    }();
    static const TextRegex::Pattern loose = TextRegex::compile(kLooseCapitals);
    static const TextRegex::Pattern strict = TextRegex::compile(kExplicitCapitals);
    // This index must stay in step with the place of the spelled-capitals entry in kPatternSources
    // and with the same number in protectedRangesInBothForms.
    if (index == 7) return explicitPhrase ? strict.get() : loose.get();
    return compiled[index].get();
}

} // namespace

std::vector<Utf16Range> protectedRanges(const icu::UnicodeString& text, bool explicitPhrase) {
    std::vector<Utf16Range> ranges;
    if (text.isEmpty()) return ranges;
    // Segmenting the text costs a full pass, so it waits for the first match; text without one
    // skips it.
    std::optional<GraphemeBoundaries> boundaries;
    for (std::size_t i = 0; i < kPatternSources.size(); ++i) {
        for (const Utf16Range& match : TextRegex::matches(pattern(i, explicitPhrase), text)) {
            // A match that ends inside a character (a letter followed by a skin-tone modifier,
            // say) protects that whole character rather than splitting it.
            if (!boundaries) boundaries.emplace(text);
            ranges.push_back(boundaries->widened(match));
        }
    }
    return ranges;
}

// Gives the same two lists as calling protectedRanges with false and with true, in the same order,
// but searches once for each pattern that both forms share.
ProtectedRangesInBothForms protectedRangesInBothForms(const icu::UnicodeString& text) {
    ProtectedRangesInBothForms both;
    if (text.isEmpty()) return both;
    std::optional<GraphemeBoundaries> boundaries;
    for (std::size_t i = 0; i < kPatternSources.size(); ++i) {
        const bool shared = i != 7;
        for (const bool explicitPhrase : {false, true}) {
            // Shared patterns ignore the flag, so a second round would enter their ranges twice.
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

// Uses the loose form, under which a plain run of capitals such as "USA" already counts as a
// structured value.
bool containsStructuredValue(const icu::UnicodeString& text) {
    return !protectedRanges(text, false).empty();
}

bool containsStructuredValue(std::string_view text) {
    return !protectedRanges(text, false).empty();
}

} // namespace vell::reference::VellProtectedText

// ---- VellSpokenPunctuationNormalization

namespace vell::reference::VellSpokenPunctuationNormalization {

namespace {

// One replacement inside a matched span. A pattern that failed to compile stays null, and
// replaceAll then passes the text through.
struct Rewrite {
    TextRegex::Pattern pattern;
    icu::UnicodeString replacement;
};

// The pattern selects the span to touch and the rewrites are run inside it in order. The pointer
// refers to a static list, so a pass does not own it.
struct Pass {
    TextRegex::Pattern pattern;
    const std::vector<Rewrite>* rewrites;
};

// The replacement reaches replaceAll as a template, so a dollar sign or backslash in it would not
// be taken literally.
Rewrite rewrite(std::string_view pattern, const char* replacement) {
    return {TextRegex::compile(pattern, UREGEX_CASE_INSENSITIVE), icu::UnicodeString::fromUTF8(replacement)};
}

const std::vector<Rewrite>& emailRewrites() {
    static const std::vector<Rewrite> rewrites = [] {
        std::vector<Rewrite> built;
        // The long forms stand before the bare "at" because the first alternative that matches
        // wins. With "at" first, "at sign" would become "@" and leave the word "sign" behind.
        built.push_back(rewrite(R"(\s+(?:at(?:\s+the)?\s+(?:rate|sign|symbol)|at|@)\s+)", "@"));
        built.push_back(rewrite(R"(\s+dot\s+)", "."));
        return built;
    }();
    return rewrites;
}

// The double slash must be rewritten before the single one. Otherwise "slash slash" would lose its
// first word to "/" and leave "/slash" behind. After that, "a dot b slash c" becomes "a.b slash c"
// and then "a.b/c".
const std::vector<Rewrite>& addressRewrites() {
    static const std::vector<Rewrite> rewrites = [] {
        std::vector<Rewrite> built;
        built.push_back(rewrite(R"(\s+colon\s+slash\s+slash\s+)", "://"));
        built.push_back(rewrite(R"(\s+slash\s+slash\s+)", "://"));
        built.push_back(rewrite(R"(\s+dot\s+)", "."));
        built.push_back(rewrite(R"(\s+slash\s+)", "/"));
        return built;
    }();
    return rewrites;
}

// Joins a written slash with the spoken one after it, so "/slash docs" becomes "/docs".
const std::vector<Rewrite>& trailingSlashRewrites() {
    static const std::vector<Rewrite> rewrites = [] {
        std::vector<Rewrite> built;
        built.push_back(rewrite(R"(/slash\s+)", "/"));
        return built;
    }();
    return rewrites;
}

// Passes run in array order, each on the text the one before it left. An address whose scheme
// separator was joined by the second pass can therefore be picked up as a written address by the
// fourth.
const std::array<Pass, 5>& passes() {
    static const std::array<Pass, 5> built = {
        // An e-mail address with a spoken at and spoken or written dots.
        Pass{
            TextRegex::compile(
                R"(\b[A-Za-z0-9][A-Za-z0-9+_-]*(?:\s+dot\s+[A-Za-z0-9+_-]+)*\s+(?:at(?:\s+the)?\s+(?:rate|sign|symbol)|at|@)\s+[A-Za-z0-9-]+(?:(?:\s+dot\s+|\.)[A-Za-z0-9-]+)+\b)",
                UREGEX_CASE_INSENSITIVE),
            &emailRewrites()},
        // A web address whose scheme separator is spoken.
        Pass{
            TextRegex::compile(
                R"(\bhttps?\s+(?:colon\s+)?slash\s+slash\s+[A-Za-z0-9-]+(?:(?:\s+dot\s+|\.)[A-Za-z0-9-]+)+(?:\s+slash\s+[A-Za-z0-9._~-]+)*\b)",
                UREGEX_CASE_INSENSITIVE),
            &addressRewrites()},
        // A written address whose last segment came out as "/slash segment" at the end of a clause.
        Pass{TextRegex::compile(
                 R"(\bhttps?://[^\s,;!?]+/slash\s+[A-Za-z0-9._~-]+(?=\s+(?:and|then|or)\b|[,.!?]|$))",
                 UREGEX_CASE_INSENSITIVE),
             &trailingSlashRewrites()},
        // A written address followed by spoken path segments.
        Pass{TextRegex::compile(R"(\bhttps?://[^\s,;!?]+(?:\s+slash\s+[A-Za-z0-9._~-]+)*\b)",
                                UREGEX_CASE_INSENSITIVE),
             &addressRewrites()},
        // An address beginning with the spoken words www and dot.
        Pass{
            TextRegex::compile(
                R"(\bwww\s+dot\s+[A-Za-z0-9-]+(?:\s+dot\s+[A-Za-z0-9-]+)+(?:\s+slash\s+[A-Za-z0-9._~-]+)*\b)",
                UREGEX_CASE_INSENSITIVE),
            &addressRewrites()},
    };
    return built;
}

} // namespace

// Each pass first finds complete address-like spans and rewrites only inside them, so "dot" or
// "slash" in ordinary prose stays a word.
icu::UnicodeString apply(const icu::UnicodeString& text) {
    if (text.isEmpty()) return text;
    icu::UnicodeString current = text;
    for (const Pass& pass : passes()) {
        // A pass whose pattern did not compile is left out, and the others still run.
        if (!pass.pattern) continue;
        current =
            TextRegex::rewriteMatches(pass.pattern.get(), current, [&](const icu::UnicodeString& matched) {
                // Each step works on the output of the one before it, which is what makes the
                // order within a rewrite list matter.
                icu::UnicodeString rewritten = matched;
                for (const Rewrite& step : *pass.rewrites)
                    rewritten = TextRegex::replaceAll(step.pattern.get(), rewritten, step.replacement);
                return rewritten;
            });
    }
    return current;
}

std::string apply(std::string_view text) {
    return UnicodeText::toUtf8(apply(UnicodeText::fromUtf8(text)));
}

} // namespace vell::reference::VellSpokenPunctuationNormalization

// ---- VellSpellMode

namespace vell::reference::VellSpellMode {

namespace {

// Spoken token (lower case) to the character it stands for; built once, read-only afterwards.
const std::unordered_map<std::string, char>& tokenTable() {
    static const std::unordered_map<std::string, char> table = [] {
        const std::pair<const char*, char> pairs[] = {
            {"a", 'A'},    {"b", 'B'},        {"bee", 'B'},        {"c", 'C'},     {"cee", 'C'},
            {"d", 'D'},    {"dee", 'D'},      {"e", 'E'},          {"f", 'F'},     {"ef", 'F'},
            {"g", 'G'},    {"gee", 'G'},      {"h", 'H'},          {"aitch", 'H'}, {"i", 'I'},
            {"j", 'J'},    {"jay", 'J'},      {"k", 'K'},          {"kay", 'K'},   {"l", 'L'},
            {"el", 'L'},   {"m", 'M'},        {"em", 'M'},         {"n", 'N'},     {"en", 'N'},
            {"o", 'O'},    {"p", 'P'},        {"pee", 'P'},        {"q", 'Q'},     {"queue", 'Q'},
            {"cue", 'Q'},  {"r", 'R'},        {"ar", 'R'},         {"s", 'S'},     {"ess", 'S'},
            {"t", 'T'},    {"tee", 'T'},      {"u", 'U'},          {"v", 'V'},     {"vee", 'V'},
            {"w", 'W'},    {"double u", 'W'}, {"x", 'X'},          {"ex", 'X'},    {"y", 'Y'},
            {"why", 'Y'},  {"z", 'Z'},        {"zee", 'Z'},        {"zed", 'Z'},   {"zero", '0'},
            {"oh", '0'},   {"one", '1'},      {"two", '2'},        {"three", '3'}, {"four", '4'},
            {"five", '5'}, {"six", '6'},      {"seven", '7'},      {"eight", '8'}, {"nine", '9'},
            {"dash", '-'}, {"hyphen", '-'},   {"underscore", '_'}, {"dot", '.'},   {"period", '.'},
            {"at", '@'},
        };
        // The number must be changed together with the table, so that an entry added or lost by
        // accident stops the build. If a token were listed twice, emplace would keep the first
        // entry.
        static_assert(std::size(pairs) == 66);
        std::unordered_map<std::string, char> built;
        for (const auto& [token, character] : pairs)
            built.emplace(token, character);
        return built;
    }();
    return table;
}

// Returns a pointer into the static table, or null for an unknown token. Keys must already be
// lower case. Written digits are not in the table, so "1" is unknown while "one" gives '1'.
const char* lookup(const icu::UnicodeString& key) {
    // Keys compare by canonical equivalence: the table holds NFC text.
    const auto& table = tokenTable();
    const auto found = table.find(UnicodeText::toUtf8(UnicodeText::nfc(key)));
    return found == table.end() ? nullptr : &found->second;
}

} // namespace

// Reads the whole text as spelled characters or not at all: a single unknown word gives nullopt,
// so ordinary speech is not half converted. "double u three dash a" gives "W3-A". Text without a
// letter or number also gives nullopt.
std::optional<std::string> format(std::string_view text) {
    const std::vector<icu::UnicodeString> words =
        UnicodeText::letterOrNumberWords(UnicodeText::lowercased(UnicodeText::fromUtf8(text)));
    if (words.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < words.size();) {
        // The pair is tried before the single word because "double" alone is not a token and would
        // make the whole text fail. A pair that matches uses up both words.
        if (i + 1 < words.size()) {
            icu::UnicodeString pair = words[i];
            pair.append(u' ').append(words[i + 1]);
            if (const char* character = lookup(pair)) {
                out.push_back(*character);
                i += 2;
                continue;
            }
        }
        const char* character = lookup(words[i]);
        if (character == nullptr) return std::nullopt;
        out.push_back(*character);
        i += 1;
    }
    return out;
}

} // namespace vell::reference::VellSpellMode

// ---- VellFillerWordRemoval

namespace vell::reference::VellFillerWordRemoval {

namespace {

// Matches a filler as a whole word together with the commas, colons, semicolons and white space
// after it. "Well, um, yes" loses "um, " and becomes "Well, yes", while "umbrella" is kept because
// a letter follows the "um".
const icu::RegexPattern* fillerPattern() {
    static const TextRegex::Pattern pattern = TextRegex::compile(
        R"((?i)(?<![\p{L}\p{M}\p{N}])(?:um+|uh+|erm+|er+|hmm+|mm[ -]?hmm)(?![\p{L}\p{M}\p{N}])\s*[,;:]*\s*)");
    return pattern.get();
}

// Two or more white-space characters in a row match, line breaks included, so an empty line
// between paragraphs is also reduced to one space.
const icu::RegexPattern* spacePattern() {
    static const TextRegex::Pattern pattern = TextRegex::compile(R"(\s{2,})");
    return pattern.get();
}

} // namespace

// Removes the fillers first, then collapses runs of white space, then trims. If the filler pattern
// is missing, the text comes back as it was, without collapsing or trimming.
icu::UnicodeString apply(const icu::UnicodeString& text) {
    if (text.isEmpty()) return text;
    const icu::RegexPattern* filler = fillerPattern();
    if (filler == nullptr) return text;
    // A match that reaches into a larger character (a skin-tone modifier after "um", a space
    // carrying a combining mark) is left in place rather than cutting that character apart.
    const icu::UnicodeString withoutFillers = TextRegex::rewriteMatches(
        filler, text, [](const icu::UnicodeString&) { return icu::UnicodeString(); });
    // A filler takes the white space after it but not before it, so "yes um" leaves "yes " and
    // needs the trim. The trim is kept even when the space pattern is missing.
    const icu::RegexPattern* spaces = spacePattern();
    if (spaces == nullptr) return UnicodeText::trimmed(withoutFillers);
    return UnicodeText::trimmed(TextRegex::rewriteMatches(
        spaces, withoutFillers, [](const icu::UnicodeString&) { return icu::UnicodeString(u' '); }));
}

std::string apply(std::string_view text) {
    return UnicodeText::toUtf8(apply(UnicodeText::fromUtf8(text)));
}

} // namespace vell::reference::VellFillerWordRemoval

// ---- VellTextReplacement

namespace vell::reference::VellTextReplacement {

namespace {

// The hash covers the exact code units, so two spellings share a map entry only if they were
// brought to one form before, as the folded keys are.
struct UnicodeStringHash {
    std::size_t operator()(const icu::UnicodeString& text) const noexcept {
        return static_cast<std::size_t>(text.hashCode());
    }
};

// The variant must not continue a word on either side: no letter, mark or number next to it.
constexpr std::u16string_view kPrefix = u"(?<![\\p{L}\\p{M}\\p{N}])(?:";
// Closes the non-capturing group that the prefix opens. Without the group, the look-behind would
// guard only the first variant of the alternation and the look-ahead only the last.
constexpr std::u16string_view kSuffix = u")(?![\\p{L}\\p{M}\\p{N}])";

// First code point of the full case fold that case-insensitive matching compares.
UChar32 firstFoldedScalar(const icu::UnicodeString& text) {
    icu::UnicodeString folded(text);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    // The negative sentinel for an empty fold is understood by possibleFirstCharacters, which then
    // admits every character.
    return folded.isEmpty() ? U_SENTINEL : folded.char32At(0);
}

// Every character whose full case fold begins with the given code point (and possibly a few
// more): a variant can only match where the text starts with one of them.
icu::UnicodeSet possibleFirstCharacters(UChar32 foldedFirst) {
    // Characters that fold to several code points ("ß" to "ss"), by the first of those.
    static const std::unordered_map<UChar32, icu::UnicodeSet> kExpanding = [] {
        // Filled once, on the first call. If the property set cannot be built, the empty table is
        // kept and only the one-to-one case variants are considered.
        std::unordered_map<UChar32, icu::UnicodeSet> table;
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeSet changing(u"[:Changes_When_Casefolded:]", status);
        if (U_FAILURE(status)) return table;
        icu::UnicodeSetIterator it(changing);
        while (it.next()) {
            if (it.isString()) continue;
            icu::UnicodeString folded(it.getCodepoint());
            folded.foldCase(U_FOLD_CASE_DEFAULT);
            // Folds of a single code point are left out because closeOver below supplies them.
            if (folded.countChar32() > 1) table[folded.char32At(0)].add(it.getCodepoint());
        }
        return table;
    }();
    // Nothing is known about the first character, so the look-ahead built from this set must not
    // exclude any.
    if (foldedFirst < 0) return icu::UnicodeSet(0, 0x10FFFF);
    icu::UnicodeSet set(foldedFirst, foldedFirst);
    // Adds the case variants: for "s" these are "S" and the long s. The table then adds characters
    // such as "ß", whose fold begins with "s".
    set.closeOver(USET_CASE_INSENSITIVE);
    // Closing over case can add strings of several characters, which characterClass has no way to
    // write.
    set.removeAllStrings();
    if (const auto expanding = kExpanding.find(foldedFirst); expanding != kExpanding.end())
        set.addAll(expanding->second);
    return set;
}

// "[\x{..}\x{..}-\x{..}]": the set as a regular-expression class, every code point escaped.
icu::UnicodeString characterClass(const icu::UnicodeSet& set) {
    icu::UnicodeString out(u'[');
    const auto escaped = [&out](UChar32 scalar) {
        // The longest escape, for U+10FFFF, takes ten characters and a terminator, so sixteen
        // bytes are enough.
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(scalar));
        out.append(icu::UnicodeString(buffer, -1, US_INV));
    };
    for (std::int32_t i = 0; i < set.getRangeCount(); ++i) {
        escaped(set.getRangeStart(i));
        // A range of one code point is written once. The range from A to C becomes \x{41}-\x{43}.
        if (set.getRangeEnd(i) != set.getRangeStart(i)) {
            out.append(u'-');
            escaped(set.getRangeEnd(i));
        }
    }
    out.append(u']');
    return out;
}

// The alternation of the escaped variants in their order, ignoring letter case. Variants are
// grouped by the first code point of their case fold, each group behind a look-ahead for the
// characters that can start it: at any position only one group can match, so the first variant
// that matches is the same as in the plain alternation, and the engine skips the other groups
// with one class test each instead of trying every variant.
icu::UnicodeString alternation(const std::vector<PreparedRule>& prepared) {
    // Holds the groups in the order they first appear, because iterating over the unordered map
    // would give no dependable order.
    std::vector<UChar32> groupOrder;
    std::unordered_map<UChar32, icu::UnicodeString> groups;
    for (const PreparedRule& rule : prepared) {
        const UChar32 first = firstFoldedScalar(rule.variant);
        // The first variant of a group starts its text; later ones are added after a bar. Variants
        // arrive longest first and keep that order inside their group.
        auto [group, inserted] = groups.try_emplace(first);
        if (inserted)
            groupOrder.push_back(first);
        else
            group->second.append(u'|');
        group->second.append(escapedPattern(rule.variant));
    }
    icu::UnicodeString out;
    for (const UChar32 first : groupOrder) {
        if (!out.isEmpty()) out.append(u'|');
        // Case is ignored inside the variants only; the classes must stay exact.
        out.append(u"(?=").append(characterClass(possibleFirstCharacters(first))).append(u")(?i:");
        out.append(groups[first]).append(u')');
    }
    return out;
}

icu::UnicodeString fromView(std::u16string_view view) {
    return icu::UnicodeString(view.data(), static_cast<std::int32_t>(view.size()));
}

// The ranges are neither sorted nor merged, so they are checked one after another.
bool overlapsAny(const Utf16Range& match, const std::vector<Utf16Range>& ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const Utf16Range& range) { return range.overlaps(match); });
}

// Several words with at least one longer than a letter read as a phrase, which only the strict
// spelled-capitals form may block; a single word or spelled letters meet every protected span.
bool isMultiWordPhrase(const icu::UnicodeString& matched) {
    const std::vector<icu::UnicodeString> words = UnicodeText::letterOrNumberWords(matched);
    // "ice cream" has two words, one of them longer than a letter, and is a phrase. "n y" has only
    // single letters and "NASA" is one word, so neither is.
    if (words.size() < 2) return false;
    return std::any_of(words.begin(), words.end(),
                       [](const icu::UnicodeString& word) { return UnicodeText::graphemeCount(word) > 1; });
}

} // namespace

// Splits the source at commas, trims the pieces and drops empty ones, so "colour, color,," gives
// two variants. Working on bytes is enough because in UTF-8 a comma byte cannot be part of a
// longer sequence.
std::vector<std::string> sourceVariants(std::string_view source) {
    std::vector<std::string> variants;
    std::size_t start = 0;
    while (start <= source.size()) {
        // When no comma is left, find returns npos, and the minimum turns that into the end of the
        // string. The next start then lies past the end and stops the loop.
        const std::size_t comma = std::min(source.find(',', start), source.size());
        std::string piece = UnicodeText::trimmed(source.substr(start, comma - start));
        if (!piece.empty()) variants.push_back(std::move(piece));
        start = comma + 1;
    }
    return variants;
}

// Makes a literal usable inside a pattern: "c++" becomes "c\+\+". Units from 0x80 upwards are
// copied unchanged, so the halves of a surrogate pair stay together.
icu::UnicodeString escapedPattern(const icu::UnicodeString& literal) {
    icu::UnicodeString escaped;
    for (std::int32_t i = 0; i < literal.length(); ++i) {
        const char16_t unit = literal.charAt(i);
        const bool asciiAlphanumeric = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
                                       (unit >= u'0' && unit <= u'9');
        // A backslash before any other ASCII character makes it literal; a letter or digit after
        // a backslash would start an escape sequence or a back reference instead.
        if (unit < 0x80 && !asciiAlphanumeric) escaped.append(u'\\');
        escaped.append(unit);
    }
    return escaped;
}

// Flattens the rules into one list of variants with their replacements and folded keys, longest
// first. A rule whose replacement is empty after trimming or too long is dropped, and so is a
// variant that is too long.
std::vector<PreparedRule> preparedRules(const std::vector<VellWordReplacement>& rules) {
    struct Candidate {
        PreparedRule rule;
        // Counted in user-perceived characters, not code units, both for the limit and for the
        // sort.
        std::int32_t length;
    };
    std::vector<Candidate> candidates;
    std::unordered_set<icu::UnicodeString, UnicodeStringHash> claimed;
    for (const VellWordReplacement& rule : rules) {
        const icu::UnicodeString replacement = UnicodeText::trimmed(UnicodeText::fromUtf8(rule.replacement));
        if (replacement.isEmpty() || UnicodeText::graphemeCount(replacement) > kMaximumLength) continue;
        for (const std::string& variantText : sourceVariants(rule.source)) {
            icu::UnicodeString variant = UnicodeText::fromUtf8(variantText);
            const std::int32_t length = UnicodeText::graphemeCount(variant);
            if (length > kMaximumLength) continue;
            icu::UnicodeString key = UnicodeText::foldedCaseAndDiacritics(variant);
            // The earliest rule to use a key wins, so "Café" after "cafe" is ignored. The length
            // check stands before this line so that a rejected variant does not claim a key.
            if (!claimed.insert(key).second) continue;
            candidates.push_back({{std::move(variant), replacement, std::move(key)}, length});
        }
    }
    // Alternation takes the first variant that matches, so "ice cream" must stand before "ice" or
    // its first word would be replaced alone. Equal lengths are ordered by the locale's collation,
    // and ties keep the order of the rules.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.length != b.length) return a.length > b.length;
        return UnicodeText::localizedCaseInsensitiveCompare(a.rule.variant, b.rule.variant) < 0;
    });
    std::vector<PreparedRule> prepared;
    prepared.reserve(candidates.size());
    for (Candidate& candidate : candidates)
        prepared.push_back(std::move(candidate.rule));
    return prepared;
}

// Compiles all variants into one pattern and searches the unchanged text once. Since the matches
// come from that text, a replacement that contains another rule's variant is not replaced again.
// Matches that cut a character or touch a protected span stay as they are.
icu::UnicodeString apply(const icu::UnicodeString& text, const std::vector<VellWordReplacement>& rules) {
    if (text.isEmpty() || rules.empty()) return text;
    const std::vector<PreparedRule> prepared = preparedRules(rules);
    if (prepared.empty()) return text;

    icu::UnicodeString source = fromView(kPrefix);
    source.append(alternation(prepared));
    source.append(fromView(kSuffix));
    const TextRegex::Pattern pattern = TextRegex::compile(UnicodeText::toUtf8(source));
    if (!pattern) return text;

    // Leads from the folded form of a match to its replacement. The keys are already unique,
    // because preparedRules keeps one variant per key.
    std::unordered_map<icu::UnicodeString, icu::UnicodeString, UnicodeStringHash> lookup;
    for (const PreparedRule& rule : prepared)
        lookup.emplace(rule.key, rule.replacement);

    const std::vector<Utf16Range> found = TextRegex::matches(pattern.get(), text);
    // Returning here saves the segmentation and the protected-range search for text without a
    // match.
    if (found.empty()) return text;

    // The protected ranges are taken from the unchanged text, when first needed.
    std::optional<VellProtectedText::ProtectedRangesInBothForms> protectedRanges;
    const GraphemeBoundaries boundaries(text);

    icu::UnicodeString out;
    std::int32_t cursor = 0;
    for (const Utf16Range& match : found) {
        if (!boundaries.isOnBoundaries(match)) continue;
        const icu::UnicodeString matched(text, match.location, match.length);
        if (!protectedRanges) protectedRanges = VellProtectedText::protectedRangesInBothForms(text);
        if (overlapsAny(match, isMultiWordPhrase(matched) ? protectedRanges->explicitPhrase
                                                          : protectedRanges->loose))
            continue;
        // Skipped matches did not move the cursor, so this copy also carries them over unchanged.
        out.append(text, cursor, match.location - cursor);
        // The matched text may differ from the variant in case, so it is folded like the keys
        // before the search. If the fold is not a key, the matched text is written back as it
        // stands.
        const auto replacement = lookup.find(UnicodeText::foldedCaseAndDiacritics(matched));
        out.append(replacement != lookup.end() ? replacement->second : matched);
        cursor = match.end();
    }
    out.append(text, cursor, text.length() - cursor);
    return out;
}

std::string apply(std::string_view text, const std::vector<VellWordReplacement>& rules) {
    // Returning the bytes directly avoids the round trip through UTF-16, which would alter input
    // that is not valid UTF-8.
    if (text.empty() || rules.empty()) return std::string(text);
    return UnicodeText::toUtf8(VellTextReplacement::apply(UnicodeText::fromUtf8(text), rules));
}

} // namespace vell::reference::VellTextReplacement

// ---- VellSavedTermSpelling

namespace vell::reference::VellSavedTermSpelling {

namespace {

struct UnicodeStringHash {
    std::size_t operator()(const icu::UnicodeString& text) const noexcept {
        return static_cast<std::size_t>(text.hashCode());
    }
};

// Folds text one user-perceived character at a time with the shared case and diacritic fold, so
// that every folded offset maps back to a character of the original. Plain ASCII takes a short
// cut; "I" does not, since its fold depends on the locale (Turkish dotless i).
class CharacterFolder {
  public:
    // Appends the fold of the character at [start, end) to out. The fold may be longer or shorter
    // than the character, or empty, so the caller has to record the length of out around the call.
    void append(const icu::UnicodeString& text, std::int32_t start, std::int32_t end,
                icu::UnicodeString& out) {
        if (end - start == 1) {
            const char16_t unit = text.charAt(start);
            if (unit < 0x80 && unit != u'I') {
                out.append(unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 0x20) : unit);
                return;
            }
        }
        const icu::UnicodeString character(text, start, end - start);
        auto cached = cache_.find(character);
        if (cached == cache_.end())
            cached = cache_.emplace(character, UnicodeText::foldedCaseAndDiacritics(character)).first;
        out.append(cached->second);
    }

  private:
    // Keyed by the character as written. A folder lives for one apply call, so its folds are not
    // carried over to a later call made under another default locale.
    std::unordered_map<icu::UnicodeString, icu::UnicodeString, UnicodeStringHash> cache_;
};

// A neighbour passes when it holds no letter, mark or number and no underscore.
bool separatesWords(const icu::UnicodeString& text, std::int32_t start, std::int32_t end) {
    for (std::int32_t at = start; at < end;) {
        const UChar32 scalar = text.char32At(at);
        // Marks count as alphanumeric here, so a lone combining mark next to a term blocks the
        // rewrite.
        if (scalar == u'_' || UnicodeText::isAlphanumericScalar(scalar)) return false;
        at += U16_LENGTH(scalar);
    }
    return true;
}

// A text cut into user-perceived characters with the fold of each: character i spans
// [original[i], original[i + 1]) of `text` and folds to [folded[i], folded[i + 1]) of `fold`.
struct FoldedText {
    icu::UnicodeString text;
    icu::UnicodeString fold;
    // Both offset lists hold one entry more than there are characters. For "E", U+0301, "a" this
    // list is 0, 2, 3, while the fold is "ea" with offsets 0, 1, 2.
    std::vector<std::int32_t> original;
    // Neighbouring entries are equal where a character folds to nothing, so the values ascend but
    // may repeat.
    std::vector<std::int32_t> folded;
    std::vector<std::uint8_t> separator; // the character may stand next to a word

    // Leaves the lists empty, without even the end offset. characterCount subtracts one from the
    // size and must not be called until original has been filled.
    FoldedText() = default;
    // Segments the source and folds it character by character. The three-argument construction of
    // the fold reserves room for the text and some growth but starts it empty.
    FoldedText(const icu::UnicodeString& source, CharacterFolder& folder)
        : text(source), fold(source.length() + 16, 0, 0) {
        const GraphemeBoundaries boundaries(source);
        original = boundaries.offsets();
        folded.reserve(original.size());
        separator.reserve(original.size());
        for (std::size_t i = 0; i + 1 < original.size(); ++i) {
            // The start offset is taken before the character's fold is appended; the next start,
            // or the closing entry after the loop, serves as its end.
            folded.push_back(fold.length());
            folder.append(source, original[i], original[i + 1], fold);
            separator.push_back(separatesWords(source, original[i], original[i + 1]));
        }
        folded.push_back(fold.length());
    }

    std::size_t characterCount() const noexcept { return original.size() - 1; }

    // The first offset at or after `from` where `needle` occurs in the fold, or -1. The fold never
    // changes while terms are applied, so where each code unit occurs is listed once, on the
    // first search, and every term looks only at the places where its first unit is.
    std::int32_t find(const icu::UnicodeString& needle, std::int32_t from) {
        if (!unitPositions) {
            unitPositions.emplace();
            for (std::int32_t at = 0; at < fold.length(); ++at)
                (*unitPositions)[fold.charAt(at)].push_back(at);
        }
        const auto positions = unitPositions->find(needle.charAt(0));
        if (positions == unitPositions->end()) return -1;
        const std::int32_t length = needle.length();
        const char16_t* haystack = fold.getBuffer();
        const char16_t* wanted = needle.getBuffer();
        // The positions were listed in ascending order, so the search can jump to the first one at
        // or after from.
        for (auto at = std::lower_bound(positions->second.begin(), positions->second.end(), from);
             at != positions->second.end(); ++at) {
            // Later positions leave even less room, so the search can stop at the first that does
            // not fit.
            if (*at + length > fold.length()) break;
            if (std::equal(wanted, wanted + length, haystack + *at)) return *at;
        }
        return -1;
    }

    // Belongs to the current content of fold and must be moved with it or dropped with it.
    // Changing the fold after the first search would leave these offsets pointing at the wrong
    // units.
    std::optional<std::unordered_map<char16_t, std::vector<std::int32_t>>> unitPositions;
};

// True when the term's characters stay the same characters wherever it is put between word
// separators: it neither starts with something that joins the character before (a combining
// mark, a joiner) nor ends with something that joins the one after, and holds no flag halves.
bool keepsItsCharacters(const icu::UnicodeString& term) {
    const auto breakClass = [](UChar32 scalar) {
        return u_getIntPropertyValue(scalar, UCHAR_GRAPHEME_CLUSTER_BREAK);
    };
    const UChar32 first = term.char32At(0);
    // The last index may fall on the second half of a surrogate pair; char32At still returns the
    // whole code point. The term must not be empty.
    const UChar32 last = term.char32At(term.length() - 1);
    const auto firstClass = breakClass(first);
    const auto lastClass = breakClass(last);
    return firstClass != U_GCB_EXTEND && firstClass != U_GCB_ZWJ && firstClass != U_GCB_SPACING_MARK &&
           firstClass != U_GCB_REGIONAL_INDICATOR && lastClass != U_GCB_PREPEND &&
           lastClass != U_GCB_REGIONAL_INDICATOR;
}

// True when the term's characters line up one for one with characters [i, j) of the text, with
// the same lengths in the text and in the fold.
bool fitsInPlace(const FoldedText& current, std::size_t i, std::size_t j, const FoldedText& term) {
    // The count is compared first, so the loop below stays within the characters of both texts.
    // "ebook" and "eBook" line up. "cafe" does not line up with a term that writes its accent as a
    // separate mark, because the last character then has two units instead of one.
    if (j - i != term.characterCount()) return false;
    for (std::size_t k = 0; k < term.characterCount(); ++k) {
        if (current.original[i + k + 1] - current.original[i + k] !=
                term.original[k + 1] - term.original[k] ||
            current.folded[i + k + 1] - current.folded[i + k] != term.folded[k + 1] - term.folded[k])
            return false;
    }
    return true;
}

// One pass of one term over the text; returns whether anything was rewritten. Every occurrence
// folds exactly like the term, so the fold of the text never changes: only the characters do.
bool respell(FoldedText& current, const FoldedText& term, bool termKeepsItsCharacters,
             CharacterFolder& folder) {
    // Refers to the offsets of current, which the loop leaves alone: the in-place path changes
    // only text and separators, and current is reassigned only after the loop.
    const auto& starts = current.folded;
    const std::int32_t foldedLength = current.fold.length();
    std::vector<std::pair<std::size_t, std::size_t>> occurrences; // character ranges to splice
    bool changed = false;
    std::int32_t from = 0;
    while (from < foldedLength) {
        const std::int32_t start = current.find(term.fold, from);
        if (start < 0) break;
        const std::int32_t end = start + term.fold.length();
        // The occurrence must cover whole characters of the original; a character whose fold is
        // empty (a lone combining mark) stays outside it.
        const auto first = std::upper_bound(starts.begin(), starts.end(), start) - 1;
        // Takes the first boundary at the end offset, which leaves characters with an empty fold
        // after the occurrence outside. With fold offsets 0, 1, 1, 2 the middle character is
        // empty: an occurrence starting at 1 begins at character 2, and one ending at 1 stops
        // before character 1.
        const auto last = std::lower_bound(starts.begin(), starts.end(), end);
        // Rejects an occurrence that starts or ends inside one character's fold. "ß" folds to
        // "ss", so the term "s" is found at 0 but its end 1 is no boundary, and the search goes on
        // one unit later.
        if (*first != start || last == starts.end() || *last != end) {
            from = start + 1;
            continue;
        }
        const auto i = static_cast<std::size_t>(first - starts.begin());
        const auto j = static_cast<std::size_t>(last - starts.begin());
        // The edge of the text counts as a separator. Otherwise the neighbouring character
        // decides, so a term is not respelled inside a longer word.
        const bool beforePasses = i == 0 || current.separator[i - 1];
        const bool afterPasses = j == current.characterCount() || current.separator[j];
        if (beforePasses && afterPasses) {
            if (fitsInPlace(current, i, j, term)) {
                // Same characters, same lengths (the usual change of letter case): no offset moves.
                current.text.replace(current.original[i], current.original[j] - current.original[i],
                                     term.text);
                // The separator flags must follow the new characters, because the next occurrence
                // may test the last of them as its neighbour.
                std::copy(term.separator.begin(), term.separator.end(),
                          current.separator.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
            } else {
                // The splice is put off until the loop ends, since changing lengths now would move
                // the offsets that the search still uses.
                occurrences.emplace_back(i, j);
            }
        }
        // Searching on from the end of the occurrence is searching on from the end of the
        // inserted term: both fold alike.
        from = end;
    }
    if (occurrences.empty()) {
        // Such a term can merge with its neighbours into one character even when the lengths
        // match, so the text is segmented and folded anew.
        if (changed && !termKeepsItsCharacters)
            current = FoldedText(icu::UnicodeString(current.text), folder);
        return changed;
    }

    // Assembles the new text from unchanged stretches and inserted terms. Replacements already
    // made in place are part of the copied stretches and moved no offsets, so the collected
    // character ranges are still right.
    FoldedText next;
    next.original.reserve(current.original.size());
    next.folded.reserve(current.folded.size());
    next.separator.reserve(current.separator.size());
    // Copies characters [begin, end) and moves their text offsets by the difference in length
    // built up so far. If a splice made the text one unit longer, the characters after it move by
    // one. Fold offsets are copied as they are because the fold stays the same.
    const auto copyCharacters = [&](std::size_t begin, std::size_t end) {
        const std::int32_t shift = next.text.length() - current.original[begin];
        for (std::size_t k = begin; k < end; ++k) {
            next.original.push_back(current.original[k] + shift);
            next.folded.push_back(current.folded[k]);
            next.separator.push_back(current.separator[k]);
        }
        next.text.append(current.text, current.original[begin],
                         current.original[end] - current.original[begin]);
    };
    // Puts the term in place of the occurrence that starts at character at. The term's own offsets
    // count from 0, so its text offsets are raised by the length written so far and its fold
    // offsets by the place where the occurrence began.
    const auto insertTerm = [&](std::size_t at) {
        const std::int32_t shift = next.text.length();
        for (std::size_t k = 0; k < term.characterCount(); ++k) {
            next.original.push_back(term.original[k] + shift);
            next.folded.push_back(term.folded[k] + current.folded[at]);
            next.separator.push_back(term.separator[k]);
        }
        next.text.append(term.text);
    };
    std::size_t copied = 0;
    for (const auto& [i, j] : occurrences) {
        copyCharacters(copied, i);
        insertTerm(i);
        // Continues after the replaced characters. The occurrences were collected from left to
        // right without overlap, so copied does not run past the next start.
        copied = j;
    }
    copyCharacters(copied, current.characterCount());
    if (!termKeepsItsCharacters) {
        // The offsets just gathered may not match the real character boundaries of the joined
        // text, so they are dropped and computed again.
        current = FoldedText(next.text, folder);
        return true;
    }
    // The copying steps write only start offsets; these two entries close the lists at the end of
    // the text and of the fold.
    next.original.push_back(next.text.length());
    next.folded.push_back(foldedLength);
    // The fold and the index of positions in it move together, which saves folding the text and
    // listing its units again for the next term.
    next.fold = std::move(current.fold);
    next.unitPositions = std::move(current.unitPositions);
    current = std::move(next);
    return true;
}

} // namespace

// Applies the terms one after another, longest first, each to the result of the ones before. A
// shorter term can therefore still change part of a longer one: with "Data Lab" and "LAB" the text
// "data lab" ends as "Data LAB".
icu::UnicodeString apply(const icu::UnicodeString& text, const std::vector<std::string>& terms) {
    struct Term {
        icu::UnicodeString spelling;
        std::int32_t length;
    };
    std::vector<Term> prepared;
    std::unordered_set<icu::UnicodeString, UnicodeStringHash> seen; // canonical (NFD) forms
    for (const std::string& raw : terms) {
        icu::UnicodeString term = UnicodeText::trimmed(UnicodeText::fromUtf8(raw));
        // Duplicates are judged by canonical form, not by case, so "Lab" and "LAB" both stay as
        // separate terms.
        if (term.isEmpty() || !seen.insert(UnicodeText::nfd(term)).second) continue;
        const std::int32_t length = UnicodeText::graphemeCount(term);
        prepared.push_back({std::move(term), length});
    }
    // The sort is stable, so terms of equal length run in the order they were given and the later
    // one has the last word.
    std::stable_sort(prepared.begin(), prepared.end(),
                     [](const Term& a, const Term& b) { return a.length > b.length; });
    if (prepared.empty() || text.isEmpty()) return text;

    CharacterFolder folder;
    std::optional<FoldedText> current;
    for (const Term& term : prepared) {
        const FoldedText folded(term.spelling, folder);
        // A term that folds to nothing (only combining marks) would be found everywhere with zero
        // length; it can never be a word, so it is not searched for.
        if (folded.fold.isEmpty()) continue;
        // The text is segmented when the first usable term appears and then carried from term to
        // term. If there is none, the input is returned.
        if (!current) current.emplace(text, folder);
        respell(*current, folded, keepsItsCharacters(term.spelling), folder);
    }
    return current ? current->text : text;
}

std::string apply(std::string_view text, const std::vector<std::string>& terms) {
    // As with the replacements, returning early hands the bytes back unchanged instead of passing
    // them through UTF-16.
    if (text.empty() || terms.empty()) return std::string(text);
    return UnicodeText::toUtf8(VellSavedTermSpelling::apply(UnicodeText::fromUtf8(text), terms));
}

} // namespace vell::reference::VellSavedTermSpelling

// ---- VellTranscriptPipeline

namespace vell::reference::VellTranscriptPipeline {

namespace {

// What recognizers emit for silence, compared after lower-casing and removing spaces and hyphens.
constexpr std::array<std::string_view, 8> kBlankAudioMarkers = {
    "[blank_audio]", "[blankaudio]", "(blank_audio)", "(blankaudio)",
    "[silence]",     "(silence)",    "<|endoftext|>", "<|nospeech|>",
};

// Bracketed sounds that recognizers write in place of speech.
constexpr std::array<std::string_view, 18> kNonSpeechPhrases = {
    "wind",     "wind blowing",     "blowing wind", "wind noise", "sound of wind",
    "noise",    "background noise", "music",        "applause",   "laughter",
    "laughing", "coughing",         "breathing",    "inaudible",  "no speech",
    "silence",  "blank audio",      "blankaudio",
};

bool isInvisibleScalar(UChar32 scalar) noexcept {
    return scalar == 0x200B || scalar == 0x200C || scalar == 0x200D || scalar == 0x2060 || scalar == 0xFEFF;
}

// Covers the control and the format categories. Tabs and line breaks are controls too, so
// normalized turns them into spaces.
bool isControlScalar(UChar32 scalar) noexcept {
    return (U_GET_GC_MASK(scalar) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
}

// Takes letters, marks and decimal digits only, so a fraction sign such as "½" does not count here
// although isAlphanumericScalar accepts it.
bool isLetterOrDecimalDigit(UChar32 scalar) noexcept {
    return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

// The first code point decides, so a space with a combining mark counts as white space here,
// whereas trimmed would keep it.
bool isWhiteSpaceCharacter(const icu::UnicodeString& character) {
    return !character.isEmpty() && UnicodeText::isWhiteSpaceScalar(character.char32At(0));
}

bool isAnnotationTrimCharacter(const icu::UnicodeString& character) {
    for (std::int32_t at = 0; at < character.length();) {
        const UChar32 scalar = character.char32At(at);
        at += U16_LENGTH(scalar);
        const bool punctuation = scalar == u'.' || scalar == u',' || scalar == u'!' || scalar == u'?' ||
                                 scalar == u';' || scalar == u':';
        if (!punctuation && !UnicodeText::isInTrimSet(scalar, UnicodeText::TrimSet::whitespaceAndNewlines))
            return false;
    }
    return true;
}

// The characters in [first, last) without annotation trim characters at either end.
void trimAnnotation(const std::vector<icu::UnicodeString>& characters, std::size_t& first,
                    std::size_t& last) {
    // Both indexes are moved in place. If nothing else is in the range they end up equal, which
    // callers must test before reading a character.
    while (first < last && isAnnotationTrimCharacter(characters[first]))
        ++first;
    while (last > first && isAnnotationTrimCharacter(characters[last - 1]))
        --last;
}

template <std::size_t N>
bool isInTable(const std::array<std::string_view, N>& table, const icu::UnicodeString& text) {
    // The comparison is exact on the composed bytes and the tables are in lower case, so the
    // caller has to lower-case the text first.
    const std::string utf8 = UnicodeText::toUtf8(UnicodeText::nfc(text));
    return std::find(table.begin(), table.end(), utf8) != table.end();
}

// Removes the invisible characters, turns each control character into a space and trims the ends.
// "a", U+200B, "b", a newline and "c" give "ab c". Runs are not collapsed, so a carriage return
// with a newline leaves two spaces.
icu::UnicodeString normalized(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    for (std::int32_t at = 0; at < text.length();) {
        const UChar32 scalar = text.char32At(at);
        at += U16_LENGTH(scalar);
        // Must come before the control test: these characters are in the format category and would
        // otherwise put a space in the middle of a word.
        if (isInvisibleScalar(scalar)) continue;
        if (isControlScalar(scalar))
            out.append(u' ');
        else
            out.append(scalar);
    }
    return UnicodeText::trimmed(out);
}

// The bracketed phrase between the marks: lower case, "_" and "-" read as spaces, single-spaced.
icu::UnicodeString annotationPhrase(const std::vector<icu::UnicodeString>& characters, std::size_t first,
                                    std::size_t last) {
    // "Blank_Audio" gives "blank audio", and "wind - noise" first gets three spaces in a row and
    // then comes out as "wind noise".
    icu::UnicodeString inner;
    for (std::size_t i = first; i < last; ++i)
        inner.append(characters[i]);
    inner = UnicodeText::lowercased(inner);
    inner.findAndReplace(u"_", u" ");
    inner.findAndReplace(u"-", u" ");
    icu::UnicodeString phrase;
    bool pendingSpace = false;
    for (const icu::UnicodeString& character : UnicodeText::graphemes(inner)) {
        if (isWhiteSpaceCharacter(character)) {
            // The space is written only when another character follows, so none is left at the
            // end; while the phrase is still empty it is not even noted.
            pendingSpace = !phrase.isEmpty();
            continue;
        }
        if (pendingSpace) phrase.append(u' ');
        pendingSpace = false;
        phrase.append(character);
    }
    return phrase;
}

// True when the text is nothing but one or more bracketed sounds, with spaces and simple
// punctuation allowed around them. "[Music] (laughter)." passes. "[music] hello" fails because the
// second round finds no opening mark, and empty text fails too.
bool isNonSpeechAnnotationNormalized(const icu::UnicodeString& normalizedText) {
    const std::vector<icu::UnicodeString> characters = UnicodeText::graphemes(normalizedText);
    std::size_t first = 0;
    std::size_t last = characters.size();
    trimAnnotation(characters, first, last);
    if (first == last) return false;
    while (true) {
        const icu::UnicodeString& opening = characters[first];
        icu::UnicodeString closing;
        if (opening == u"[")
            closing = u"]";
        else if (opening == u"(")
            closing = u")";
        else
            return false;
        std::size_t close = first + 1;
        // Stops at the first closing mark of the same kind, so "[music)" finds none and
        // "[[music]]" yields the phrase "[music", which is not in the table.
        while (close < last && characters[close] != closing)
            ++close;
        if (close == last) return false;
        if (!isInTable(kNonSpeechPhrases, annotationPhrase(characters, first + 1, close))) return false;
        // The start moves past the closing mark on every round, so the loop ends after at most one
        // round per bracketed phrase.
        first = close + 1;
        trimAnnotation(characters, first, last);
        if (first == last) return true;
    }
}

} // namespace

std::string normalizedText(std::string_view text) {
    return UnicodeText::toUtf8(normalized(UnicodeText::fromUtf8(text)));
}

bool isNonSpeechAnnotation(std::string_view text) {
    return isNonSpeechAnnotationNormalized(normalized(UnicodeText::fromUtf8(text)));
}

// Rejects text that is empty after normalization, has no letter, mark or decimal digit, is a
// marker for silence, or consists of bracketed sounds. "..." fails the second test, and "[music]
// hello" passes all four.
bool isDeliverableText(std::string_view text) {
    const icu::UnicodeString n = normalized(UnicodeText::fromUtf8(text));
    if (n.isEmpty()) return false;
    bool hasLetterOrDigit = false;
    for (std::int32_t at = 0; at < n.length() && !hasLetterOrDigit;) {
        const UChar32 scalar = n.char32At(at);
        at += U16_LENGTH(scalar);
        hasLetterOrDigit = isLetterOrDecimalDigit(scalar);
    }
    if (!hasLetterOrDigit) return false;
    // White space and hyphens are dropped but underscores kept, so "[BLANK AUDIO]" becomes
    // "[blankaudio]" and "[BLANK_AUDIO]" becomes "[blank_audio]", both of which are in the table.
    icu::UnicodeString compact;
    for (const icu::UnicodeString& character : UnicodeText::graphemes(UnicodeText::lowercased(n)))
        if (!isWhiteSpaceCharacter(character) && character != u"-") compact.append(character);
    // This test is needed besides the bracket test below, which accepts only square and round
    // brackets and so would let "<|nospeech|>" through.
    if (isInTable(kBlankAudioMarkers, compact)) return false;
    return !isNonSpeechAnnotationNormalized(n);
}

// Keeps the result of each stage in its own variable, t0 to t4, because the flags at the end
// compare neighbouring stages. The order matters: spoken addresses are joined first, so that the
// later stages can recognize them as protected.
TranscriptPipelineResult process(std::string_view rawText, std::string_view recognizedText,
                                 const std::vector<VellWordReplacement>& replacements,
                                 const std::vector<std::string>& savedTerms, bool spellMode,
                                 bool removeFillerWords) {
    TranscriptPipelineResult result;
    // The raw text is trimmed and passed through; the stages below start from the recognized text
    // instead.
    result.rawText = UnicodeText::trimmed(rawText);

    const icu::UnicodeString t0 = UnicodeText::trimmed(UnicodeText::fromUtf8(recognizedText));
    icu::UnicodeString t1 = VellSpokenPunctuationNormalization::apply(t0);
    if (spellMode) {
        // When the text cannot be read as spelled characters, it goes on as the punctuation stage
        // left it.
        if (const auto spelled = VellSpellMode::format(UnicodeText::toUtf8(t1)))
            t1 = UnicodeText::fromUtf8(*spelled);
    }
    const icu::UnicodeString t2 = removeFillerWords ? VellFillerWordRemoval::apply(t1) : t1;
    // One protected span anywhere switches off the saved terms for the whole text. The loose form
    // is used here, so a run of capitals such as "USA" is enough.
    const bool t2Protected = !VellProtectedText::protectedRanges(t2, false).empty();
    const icu::UnicodeString t3 = t2Protected ? t2 : VellSavedTermSpelling::apply(t2, savedTerms);
    // Replacements run even when the text has protected spans, because that stage tests every
    // match against them itself.
    const icu::UnicodeString t4 = VellTextReplacement::apply(t3, replacements);

    result.text = UnicodeText::toUtf8(t4);
    // Comparing by canonical equivalence keeps a mere change between composed and decomposed
    // letters from setting a flag.
    result.replacementApplied = !UnicodeText::canonicallyEqual(t4, t3);
    result.savedTermApplied = !UnicodeText::canonicallyEqual(t3, t2);
    result.spellModeApplied = !UnicodeText::canonicallyEqual(t1, t0);
    // Eligible means that the final text has no protected span in the loose form. If saved terms
    // and replacements changed nothing, the answer found for t2 still holds and the second search
    // is saved.
    result.cleanupEligible = t4 == t2 ? !t2Protected : VellProtectedText::protectedRanges(t4, false).empty();
    return result;
}

// Formatting into paragraphs comes after normalization, which has already turned the line breaks
// of the input into spaces, so breaks in the delivered text can come only from the formatter.
std::string prepareDeliveredText(std::string_view text, bool formatOutput) {
    const icu::UnicodeString n = normalized(UnicodeText::fromUtf8(text));
    return UnicodeText::toUtf8(formatOutput ? VellParagraphFormatter::format(n) : n);
}

} // namespace vell::reference::VellTranscriptPipeline
