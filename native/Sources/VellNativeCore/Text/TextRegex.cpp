/*
 * Runs ICU patterns over UTF-16 text, either by a full search or only at candidate positions
 * worked out beforehand. For the narrowed route, wordStartsWith lists possible starts,
 * FoldedPrefixFilter drops those where no literal can begin, and matchesAt tries the pattern at
 * the rest. The resulting ranges go to rewriteMatches, which builds the new text in one forward
 * pass. The candidate steps may let through too many positions but must not lose one, because a
 * lost start is a lost match.
 */
#include "Text/TextRegex.hpp"

#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"

#include <unicode/usetiter.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <unordered_map>

namespace vell::TextRegex {

Pattern compile(std::string_view pattern, std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // The smart pointer takes the result before the status is checked, so whatever ICU returned is
    // released on the failure path too.
    Pattern compiled(icu::RegexPattern::compile(UnicodeText::fromUtf8(pattern), flags, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

std::vector<Utf16Range> matches(const icu::RegexPattern* pattern, const icu::UnicodeString& text) {
    std::vector<Utf16Range> found;
    if (pattern == nullptr) return found;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to the caller's text instead of copying it, so the text must stay alive
    // and unchanged while the matcher is in use.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return found;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        // ICU reports an exclusive end, while the range stores a length: a match from 5 to 9
        // becomes {5, 4}.
        found.push_back({start, end - start});
    }
    return found;
}

std::vector<Utf16Range> matchesAt(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                                  const std::vector<std::int32_t>& starts) {
    std::vector<Utf16Range> found;
    if (pattern == nullptr || starts.empty()) return found;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return found;
    // As find() does: search on from the end of a match, one code point further after an empty one.
    std::int32_t from = 0;
    for (const std::int32_t start : starts) {
        // Skipping starts inside the previous match keeps the results free of overlaps. With
        // starts 0, 3 and 5 and a match over 0 to 4, position 3 is passed over and 5 is tried.
        // This relies on the ascending order of the list.
        if (start < from) continue;
        const bool matched = matcher->lookingAt(start, status);
        if (U_FAILURE(status)) break;
        if (!matched) continue;
        const std::int32_t matchStart = matcher->start(status);
        const std::int32_t matchEnd = matcher->end(status);
        if (U_FAILURE(status)) break;
        found.push_back({matchStart, matchEnd - matchStart});
        from = matchEnd;
        if (matchEnd == matchStart) {
            // At the end of the text there is no code point left to step over.
            if (matchEnd >= text.length()) break;
            from += U16_LENGTH(text.char32At(matchEnd));
        }
    }
    return found;
}

std::vector<std::int32_t> wordStartsWith(const icu::UnicodeString& text, const icu::UnicodeSet& first) {
    // ASCII answers from tables, built once per call.
    bool asciiFirst[0x80];
    // The loop stops at 0x80, the same bound that selects the ASCII branch below, so each index
    // used there has been filled in.
    for (char16_t unit = 0; unit < 0x80; ++unit)
        asciiFirst[unit] = first.contains(unit);
    std::vector<std::int32_t> starts;
    const char16_t* units = text.getBuffer();
    const std::int32_t length = text.length();
    bool afterWordCharacter = false;
    for (std::int32_t at = 0; at < length;) {
        const char16_t unit = units[at];
        if (unit < 0x80) {
            if (!afterWordCharacter && asciiFirst[unit]) starts.push_back(at);
            // Among ASCII characters only letters and digits are in categories L, M and N. An
            // underscore is not, so the "u" of "_um" still counts as a start.
            afterWordCharacter = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
                                 (unit >= u'0' && unit <= u'9');
            ++at;
            continue;
        }
        UChar32 scalar;
        // U16_NEXT moves the index past the whole code point, so its first unit is remembered for
        // the result.
        const std::int32_t start = at;
        U16_NEXT(units, at, length, scalar);
        if (!afterWordCharacter && first.contains(scalar)) starts.push_back(start);
        afterWordCharacter = UnicodeText::isAlphanumericScalar(scalar);
    }
    return starts;
}

namespace {

// Up to four code units packed into one key.
std::uint64_t packed(const char16_t* units, std::int32_t count) {
    // The first unit ends up highest: "um" becomes 0x0075006D. Four units fill the 64 bits, and a
    // fifth would push the first one out. The key doesn't record its length, which is why prefixes
    // of different lengths are kept in separate lists.
    std::uint64_t key = 0;
    for (std::int32_t i = 0; i < count; ++i)
        key = key << 16 | units[i];
    return key;
}

} // namespace

void FoldedPrefixFilter::add(const icu::UnicodeString& literal) {
    // Folding works in place, so it is done on a copy.
    icu::UnicodeString folded(literal);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    if (folded.isEmpty()) {
        everyStart_ = true;
        return;
    }
    const std::int32_t count = std::min<std::int32_t>(folded.length(), kPrefixLength);
    // The list index is the prefix length minus one: "um" goes to list 1, while "hello" is cut to
    // "hell" and goes to list 3.
    auto& keys = prefixes_[static_cast<std::size_t>(count - 1)];
    const std::uint64_t key = packed(folded.getBuffer(), count);
    // Inserting at the lower bound keeps the list sorted, which the binary search in mayStartAt
    // depends on. A repeated literal stores its key twice without changing any answer.
    keys.insert(std::lower_bound(keys.begin(), keys.end(), key), key);
}

// False rules the position out, while true only means that the full pattern has to be tried. The
// start must lie within the text, on a code point boundary.
bool FoldedPrefixFilter::mayStartAt(const icu::UnicodeString& text, std::int32_t start) const {
    if (everyStart_) return true;
    // Full case folding turns one character into at most three, so four code points need far fewer
    // than 32 units.
    char16_t folded[32];
    std::int32_t length = 0;
    const char16_t* units = text.getBuffer();
    const std::int32_t end = std::min(start + kPrefixLength, text.length());
    if (std::all_of(units + start, units + end, [](char16_t unit) { return unit < 0x80; })) {
        // ASCII folds to lower case.
        for (std::int32_t at = start; at < end; ++at)
            folded[length++] =
                units[at] >= u'A' && units[at] <= u'Z' ? static_cast<char16_t>(units[at] + 0x20) : units[at];
    } else {
        UErrorCode status = U_ZERO_ERROR;
        // Measuring the input in code points keeps surrogate pairs whole; moveIndex32 stops at the
        // end of the text if fewer than four remain.
        length = u_strFoldCase(folded, 32, units + start, text.moveIndex32(start, kPrefixLength) - start,
                               U_FOLD_CASE_DEFAULT, &status);
        // Without a fold nothing can be ruled out, so the position is kept.
        if (U_FAILURE(status)) return true;
    }
    // A literal whose fold is k units long (or longer, for k = 4) needs the text's fold to begin
    // with its first k units.
    for (std::int32_t count = 1; count <= std::min(length, kPrefixLength); ++count) {
        const auto& keys = prefixes_[static_cast<std::size_t>(count - 1)];
        if (std::binary_search(keys.begin(), keys.end(), packed(folded, count))) return true;
    }
    return false;
}

void FoldedPrefixFilter::filter(const icu::UnicodeString& text, std::vector<std::int32_t>& starts) const {
    if (everyStart_) return;
    std::erase_if(starts, [&](std::int32_t start) { return !mayStartAt(text, start); });
}

icu::UnicodeSet caseInsensitiveStarts(UChar32 foldedFirst) {
    // Characters that fold to several code points ("ß" to "ss"), by the first of those.
    static const std::unordered_map<UChar32, icu::UnicodeSet> kExpanding = [] {
        std::unordered_map<UChar32, icu::UnicodeSet> table;
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeSet changing(u"[:Changes_When_Casefolded:]", status);
        if (U_FAILURE(status)) return table;
        icu::UnicodeSetIterator it(changing);
        while (it.next()) {
            if (it.isString()) continue;
            icu::UnicodeString folded(it.getCodepoint());
            folded.foldCase(U_FOLD_CASE_DEFAULT);
            // The ligature U+FB01 folds to "fi" and is filed under "f", so a search for a literal
            // beginning with "f" also tries the ligature.
            if (folded.countChar32() > 1) table[folded.char32At(0)].add(it.getCodepoint());
        }
        return table;
    }();
    // A negative value means no known first code point, so every character stays possible.
    if (foldedFirst < 0) return icu::UnicodeSet(0, 0x10FFFF);
    icu::UnicodeSet set(foldedFirst, foldedFirst);
    set.closeOver(USET_CASE_INSENSITIVE);
    // Closing over case can add multi-character strings, but callers test single code points, so
    // only those are kept.
    set.removeAllStrings();
    if (const auto expanding = kExpanding.find(foldedFirst); expanding != kExpanding.end())
        set.addAll(expanding->second);
    return set;
}

const icu::UnicodeSet& spaceCharacters() {
    static const icu::UnicodeSet set = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeSet built(u"[[:White_Space:][:Z:]]", status);
        if (U_FAILURE(status)) built = icu::UnicodeSet(0, 0x10FFFF); // no filter rather than a wrong one
        // A frozen set can't be modified, which lets threads share this one instance.
        built.freeze();
        return built;
    }();
    return set;
}

icu::UnicodeString
rewriteMatches(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
               const std::function<icu::UnicodeString(const icu::UnicodeString&)>& transform) {
    return rewriteMatches(matches(pattern, text), text, transform);
}

icu::UnicodeString
rewriteMatches(const std::vector<Utf16Range>& found, const icu::UnicodeString& text,
               const std::function<icu::UnicodeString(const icu::UnicodeString&)>& transform) {
    // The ranges must come from this same text, in ascending order and without overlaps, since the
    // copying below only moves forward.
    if (found.empty()) return text;
    GraphemeBoundaryChecker boundaries(text);
    icu::UnicodeString out(text.length() + text.length() / 4 + 16, 0, 0); // room to grow without copying
    std::int32_t cursor = 0;
    for (const Utf16Range& match : found) {
        // The cursor stays where it is for a skipped match, so its text is copied along with the
        // next gap or the tail.
        if (!boundaries.isOnBoundaries(match)) continue;
        out.append(text, cursor, match.location - cursor);
        out.append(transform(icu::UnicodeString(text, match.location, match.length)));
        cursor = match.end();
    }
    // For "a um b" with the match {2, 3} and a transform that returns nothing, "a " is copied
    // first, the cursor moves to 5 and the tail adds "b", giving "a b".
    out.append(text, cursor, text.length() - cursor);
    return out;
}

// Unlike rewriteMatches, this leaves the whole replacement to ICU and does not check matches
// against character boundaries.
icu::UnicodeString replaceAll(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacementTemplate) {
    if (pattern == nullptr) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return text;
    icu::UnicodeString out = matcher->replaceAll(replacementTemplate, status);
    return U_SUCCESS(status) ? out : text;
}

} // namespace vell::TextRegex
