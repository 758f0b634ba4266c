#include "Text/VellSavedTermSpelling.hpp"

#include "Text/GraphemeBoundaries.hpp"
#include "Text/UnicodeText.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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

    icu::UnicodeString fold(const icu::UnicodeString& text) {
        icu::UnicodeString out;
        const GraphemeBoundaries boundaries(text);
        const auto& offsets = boundaries.offsets();
        for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
            append(text, offsets[i], offsets[i + 1], out);
        return out;
    }

  private:
    std::unordered_map<icu::UnicodeString, icu::UnicodeString, UnicodeStringHash> cache_;
};

// A text with its fold: character i of the original spans [original[i], original[i + 1]) and
// folds to [folded[i], folded[i + 1]) of `text`.
struct FoldedText {
    icu::UnicodeString text;
    std::vector<std::int32_t> original;
    std::vector<std::int32_t> folded;

    FoldedText(const icu::UnicodeString& source, CharacterFolder& folder) {
        const GraphemeBoundaries boundaries(source);
        original = boundaries.offsets();
        folded.reserve(original.size());
        for (std::size_t i = 0; i + 1 < original.size(); ++i) {
            folded.push_back(text.length());
            folder.append(source, original[i], original[i + 1], text);
        }
        folded.push_back(text.length());
    }

    std::size_t characterCount() const noexcept { return original.size() - 1; }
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

// One pass of one term over the text (folded as `folded`); returns whether anything was rewritten.
bool respell(icu::UnicodeString& text, const FoldedText& folded, const icu::UnicodeString& term,
             const icu::UnicodeString& foldedTerm) {
    const auto& foldedStarts = folded.folded;
    const std::int32_t foldedLength = folded.text.length();
    icu::UnicodeString out;
    std::int32_t copied = 0;
    bool changed = false;
    std::int32_t from = 0;
    while (from < foldedLength) {
        const std::int32_t start = folded.text.indexOf(foldedTerm, from);
        if (start < 0) break;
        const std::int32_t end = start + foldedTerm.length();
        // The occurrence must cover whole characters of the original; a character whose fold is
        // empty (a lone combining mark) stays outside it.
        const auto first = std::upper_bound(foldedStarts.begin(), foldedStarts.end(), start) - 1;
        const auto last = std::lower_bound(foldedStarts.begin(), foldedStarts.end(), end);
        if (*first != start || last == foldedStarts.end() || *last != end) {
            from = start + 1;
            continue;
        }
        const auto i = static_cast<std::size_t>(first - foldedStarts.begin());
        const auto j = static_cast<std::size_t>(last - foldedStarts.begin());
        const bool beforePasses = i == 0 || separatesWords(text, folded.original[i - 1], folded.original[i]);
        const bool afterPasses =
            j == folded.characterCount() || separatesWords(text, folded.original[j], folded.original[j + 1]);
        if (beforePasses && afterPasses) {
            out.append(text, copied, folded.original[i] - copied);
            out.append(term);
            copied = folded.original[j];
            changed = true;
        }
        // The term has the same fold as the occurrence, so searching on from its end is the same
        // as searching on from the end of the inserted term.
        from = end;
    }
    if (!changed) return false;
    out.append(text, copied, text.length() - copied);
    text = std::move(out);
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
    icu::UnicodeString current = text;
    std::optional<FoldedText> folded;
    for (const Term& term : prepared) {
        // A term that folds to nothing (only combining marks) would be found everywhere with zero
        // length; it can never be a word, so it is not searched for.
        const icu::UnicodeString foldedTerm = folder.fold(term.spelling);
        if (foldedTerm.isEmpty()) continue;
        if (!folded) folded.emplace(current, folder);
        if (respell(current, *folded, term.spelling, foldedTerm)) folded.reset();
    }
    return current;
}

std::string apply(std::string_view text, const std::vector<std::string>& terms) {
    if (text.empty() || terms.empty()) return std::string(text);
    return UnicodeText::toUtf8(VellSavedTermSpelling::apply(UnicodeText::fromUtf8(text), terms));
}

} // namespace vell::VellSavedTermSpelling
