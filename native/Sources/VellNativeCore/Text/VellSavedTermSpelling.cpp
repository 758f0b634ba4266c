#include "Text/VellSavedTermSpelling.hpp"

#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vell::VellSavedTermSpelling {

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
    void append(const icu::UnicodeString& text, std::int32_t start, std::int32_t end, std::u16string& out) {
        if (end - start == 1) {
            const char16_t unit = text.charAt(start);
            if (unit < 0x80 && unit != u'I') {
                out.push_back(unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 0x20) : unit);
                return;
            }
        }
        const icu::UnicodeString character(text, start, end - start);
        auto cached = cache_.find(character);
        if (cached == cache_.end())
            cached = cache_.emplace(character, UnicodeText::foldedCaseAndDiacritics(character)).first;
        out.append(cached->second.getBuffer(), static_cast<std::size_t>(cached->second.length()));
    }

  private:
    std::unordered_map<icu::UnicodeString, icu::UnicodeString, UnicodeStringHash> cache_;
};

// A neighbour passes when it holds no letter, mark or number and no underscore.
bool separatesWords(const icu::UnicodeString& text, std::int32_t start, std::int32_t end) {
    for (std::int32_t at = start; at < end;) {
        const UChar32 scalar = text.char32At(at);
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
    std::vector<std::int32_t> original;
    std::vector<std::int32_t> folded;
    std::vector<std::uint8_t> separator; // the character may stand next to a word

    FoldedText() = default;
    FoldedText(const icu::UnicodeString& source, CharacterFolder& folder) : text(source) {
        original = GraphemeBoundaries(source).takeOffsets();
        const std::size_t count = original.size() - 1;
        folded.resize(count + 1);
        separator.resize(count);
        std::u16string folding;
        folding.reserve(static_cast<std::size_t>(source.length()) + 16); // grows only for expanding folds
        for (std::size_t i = 0; i < count; ++i) {
            folded[i] = static_cast<std::int32_t>(folding.size());
            if (original[i + 1] - original[i] == 1 && source.charAt(original[i]) < 0x80) {
                // One ASCII character: only letters and digits join words.
                const char16_t unit = source.charAt(original[i]);
                separator[i] = !((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
                                 (unit >= u'0' && unit <= u'9') || unit == u'_');
            } else {
                separator[i] = separatesWords(source, original[i], original[i + 1]);
            }
            folder.append(source, original[i], original[i + 1], folding);
        }
        folded[count] = static_cast<std::int32_t>(folding.size());
        fold = icu::UnicodeString(folding.data(), static_cast<std::int32_t>(folding.size()));
    }

    std::size_t characterCount() const noexcept { return original.size() - 1; }

    // The first offset at or after `from` where `needle` occurs in the fold, or -1. The fold never
    // changes while terms are applied, so where each code unit occurs is listed once, on the
    // first search, and every term looks only at the places where its first unit is.
    std::int32_t find(const icu::UnicodeString& needle, std::int32_t from) {
        if (!unitPositions) unitPositions.emplace(fold);
        const std::span<const std::int32_t> positions = unitPositions->find(needle.charAt(0));
        const std::int32_t length = needle.length();
        const char16_t* haystack = fold.getBuffer();
        const char16_t* wanted = needle.getBuffer();
        for (auto at = std::lower_bound(positions.begin(), positions.end(), from); at != positions.end();
             ++at) {
            if (*at + length > fold.length()) break;
            if (length > 1 && haystack[*at + 1] != wanted[1]) continue;
            if (std::equal(wanted, wanted + length, haystack + *at)) return *at;
        }
        return -1;
    }

    // Where each code unit occurs in the fold: the ASCII positions sorted by unit in one array
    // (slices by unit), the rest in a map.
    struct UnitPositions {
        std::vector<std::int32_t> asciiPositions;
        std::array<std::int32_t, 0x81> asciiStart{};
        std::unordered_map<char16_t, std::vector<std::int32_t>> other;

        explicit UnitPositions(const icu::UnicodeString& fold) {
            const char16_t* units = fold.getBuffer();
            const std::int32_t length = fold.length();
            for (std::int32_t at = 0; at < length; ++at)
                if (units[at] < 0x80) ++asciiStart[units[at] + 1];
            for (std::size_t unit = 1; unit < asciiStart.size(); ++unit)
                asciiStart[unit] += asciiStart[unit - 1];
            asciiPositions.resize(static_cast<std::size_t>(asciiStart[0x80]));
            std::array<std::int32_t, 0x80> next{};
            std::copy(asciiStart.begin(), asciiStart.end() - 1, next.begin());
            for (std::int32_t at = 0; at < length; ++at) {
                if (units[at] < 0x80)
                    asciiPositions[static_cast<std::size_t>(next[units[at]]++)] = at;
                else
                    other[units[at]].push_back(at);
            }
        }

        // The positions of one unit, ascending.
        std::span<const std::int32_t> find(char16_t unit) const {
            if (unit < 0x80)
                return std::span<const std::int32_t>(
                    asciiPositions.data() + asciiStart[unit],
                    static_cast<std::size_t>(asciiStart[unit + 1] - asciiStart[unit]));
            const auto found = other.find(unit);
            if (found == other.end()) return {};
            return found->second;
        }
    };
    std::optional<UnitPositions> unitPositions;
};

// True when the term's characters stay the same characters wherever it is put between word
// separators: it neither starts with something that joins the character before (a combining
// mark, a joiner) nor ends with something that joins the one after, and holds no flag halves.
bool keepsItsCharacters(const icu::UnicodeString& term) {
    const auto breakClass = [](UChar32 scalar) {
        return u_getIntPropertyValue(scalar, UCHAR_GRAPHEME_CLUSTER_BREAK);
    };
    const UChar32 first = term.char32At(0);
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
        const auto last = std::lower_bound(starts.begin(), starts.end(), end);
        if (*first != start || last == starts.end() || *last != end) {
            from = start + 1;
            continue;
        }
        const auto i = static_cast<std::size_t>(first - starts.begin());
        const auto j = static_cast<std::size_t>(last - starts.begin());
        const bool beforePasses = i == 0 || current.separator[i - 1];
        const bool afterPasses = j == current.characterCount() || current.separator[j];
        if (beforePasses && afterPasses) {
            if (fitsInPlace(current, i, j, term)) {
                // Same characters, same lengths (the usual change of letter case): no offset moves.
                current.text.replace(current.original[i], current.original[j] - current.original[i],
                                     term.text);
                std::copy(term.separator.begin(), term.separator.end(),
                          current.separator.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
            } else {
                occurrences.emplace_back(i, j);
            }
        }
        // Searching on from the end of the occurrence is searching on from the end of the
        // inserted term: both fold alike.
        from = end;
    }
    if (occurrences.empty()) {
        if (changed && !termKeepsItsCharacters)
            current = FoldedText(icu::UnicodeString(current.text), folder);
        return changed;
    }

    FoldedText next;
    next.original.reserve(current.original.size());
    next.folded.reserve(current.folded.size());
    next.separator.reserve(current.separator.size());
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
        copied = j;
    }
    copyCharacters(copied, current.characterCount());
    if (!termKeepsItsCharacters) {
        current = FoldedText(next.text, folder);
        return true;
    }
    next.original.push_back(next.text.length());
    next.folded.push_back(foldedLength);
    next.fold = std::move(current.fold);
    next.unitPositions = std::move(current.unitPositions);
    current = std::move(next);
    return true;
}

} // namespace

icu::UnicodeString apply(const icu::UnicodeString& text, const std::vector<std::string>& terms) {
    struct Term {
        icu::UnicodeString spelling;
        std::int32_t length;
    };
    std::vector<Term> prepared;
    std::unordered_set<icu::UnicodeString, UnicodeStringHash> seen; // canonical (NFD) forms
    for (const std::string& raw : terms) {
        icu::UnicodeString term = UnicodeText::trimmed(UnicodeText::fromUtf8(raw));
        if (term.isEmpty() || !seen.insert(UnicodeText::nfd(term)).second) continue;
        const std::int32_t length = UnicodeText::graphemeCount(term);
        prepared.push_back({std::move(term), length});
    }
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
        if (!current) current.emplace(text, folder);
        respell(*current, folded, keepsItsCharacters(term.spelling), folder);
    }
    return current ? current->text : text;
}

std::string apply(std::string_view text, const std::vector<std::string>& terms) {
    if (text.empty() || terms.empty()) return std::string(text);
    return UnicodeText::toUtf8(VellSavedTermSpelling::apply(UnicodeText::fromUtf8(text), terms));
}

} // namespace vell::VellSavedTermSpelling
