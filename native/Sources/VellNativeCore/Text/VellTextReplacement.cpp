#include "Text/VellTextReplacement.hpp"

#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"
#include "Text/TextRegex.hpp"
#include "Text/VellProtectedText.hpp"

#include <unicode/locid.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vell::VellTextReplacement {

namespace {

struct UnicodeStringHash {
    std::size_t operator()(const icu::UnicodeString& text) const noexcept {
        return static_cast<std::size_t>(text.hashCode());
    }
};

// The variant must not continue a word on either side: no letter, mark or number next to it.
constexpr std::u16string_view kPrefix = u"(?<![\\p{L}\\p{M}\\p{N}])(?:";
constexpr std::u16string_view kSuffix = u")(?![\\p{L}\\p{M}\\p{N}])";

// First code point of the full case fold that case-insensitive matching compares.
UChar32 firstFoldedScalar(const icu::UnicodeString& text) {
    icu::UnicodeString folded(text);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    return folded.isEmpty() ? U_SENTINEL : folded.char32At(0);
}

// Every character whose full case fold begins with the given code point (and possibly a few
// more): a variant can only match where the text starts with one of them.
icu::UnicodeSet possibleFirstCharacters(UChar32 foldedFirst) {
    return TextRegex::caseInsensitiveStarts(foldedFirst);
}

// "[\x{..}\x{..}-\x{..}]": the set as a regular-expression class, every code point escaped.
icu::UnicodeString characterClass(const icu::UnicodeSet& set) {
    icu::UnicodeString out(u'[');
    const auto escaped = [&out](UChar32 scalar) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(scalar));
        out.append(icu::UnicodeString(buffer, -1, US_INV));
    };
    for (std::int32_t i = 0; i < set.getRangeCount(); ++i) {
        escaped(set.getRangeStart(i));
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
icu::UnicodeString alternation(const std::vector<PreparedRule>& prepared, icu::UnicodeSet& anyFirst) {
    std::vector<UChar32> groupOrder;
    std::unordered_map<UChar32, icu::UnicodeString> groups;
    for (const PreparedRule& rule : prepared) {
        const UChar32 first = firstFoldedScalar(rule.variant);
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
        const icu::UnicodeSet starts = possibleFirstCharacters(first);
        anyFirst.addAll(starts);
        // Case is ignored inside the variants only; the classes must stay exact.
        out.append(u"(?=").append(characterClass(starts)).append(u")(?i:");
        out.append(groups[first]).append(u')');
    }
    return out;
}

icu::UnicodeString fromView(std::u16string_view view) {
    return icu::UnicodeString(view.data(), static_cast<std::int32_t>(view.size()));
}

bool overlapsAny(const Utf16Range& match, const std::vector<Utf16Range>& ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const Utf16Range& range) { return range.overlaps(match); });
}

// Several words with at least one longer than a letter read as a phrase, which only the strict
// spelled-capitals form may block; a single word or spelled letters meet every protected span.
bool isMultiWordPhrase(const icu::UnicodeString& matched) {
    const std::vector<icu::UnicodeString> words = UnicodeText::letterOrNumberWords(matched);
    if (words.size() < 2) return false;
    return std::any_of(words.begin(), words.end(),
                       [](const icu::UnicodeString& word) { return UnicodeText::graphemeCount(word) > 1; });
}

} // namespace

std::vector<std::string> sourceVariants(std::string_view source) {
    std::vector<std::string> variants;
    std::size_t start = 0;
    while (start <= source.size()) {
        const std::size_t comma = std::min(source.find(',', start), source.size());
        std::string piece = UnicodeText::trimmed(source.substr(start, comma - start));
        if (!piece.empty()) variants.push_back(std::move(piece));
        start = comma + 1;
    }
    return variants;
}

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

std::vector<PreparedRule> preparedRules(const std::vector<VellWordReplacement>& rules) {
    struct Candidate {
        PreparedRule rule;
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
            if (!claimed.insert(key).second) continue;
            candidates.push_back({{std::move(variant), replacement, std::move(key)}, length});
        }
    }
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

namespace {

// The rules made ready for matching: the pattern (null when no rule is usable or the pattern
// cannot be built), the characters a match can start with, and the replacement by folded key.
struct CompiledRules {
    std::string locale;
    std::vector<std::pair<std::string, std::string>> rules; // source and replacement of each rule
    TextRegex::Pattern pattern;
    icu::UnicodeSet anyFirst;
    std::unordered_map<icu::UnicodeString, icu::UnicodeString, UnicodeStringHash> lookup;
    TextRegex::FoldedPrefixFilter prefixes; // the variants' folds begin with one of these
};

bool sameRules(const CompiledRules& compiled, const std::vector<VellWordReplacement>& rules) {
    if (compiled.rules.size() != rules.size()) return false;
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (compiled.rules[i].first != rules[i].source || compiled.rules[i].second != rules[i].replacement)
            return false;
    return true;
}

// Dictation after dictation comes with the same rules: the last set compiled on this thread is
// kept while the rules and the locale (which the folding and the order depend on) stay the same.
const CompiledRules& compiledRules(const std::vector<VellWordReplacement>& rules) {
    thread_local std::optional<CompiledRules> cached;
    const std::string locale = icu::Locale::getDefault().getName();
    if (cached && cached->locale == locale && sameRules(*cached, rules)) return *cached;
    cached.reset();
    CompiledRules compiled;
    compiled.locale = locale;
    for (const VellWordReplacement& rule : rules)
        compiled.rules.emplace_back(rule.source, rule.replacement);
    const std::vector<PreparedRule> prepared = preparedRules(rules);
    if (!prepared.empty()) {
        icu::UnicodeString source = fromView(kPrefix);
        source.append(alternation(prepared, compiled.anyFirst));
        source.append(fromView(kSuffix));
        compiled.pattern = TextRegex::compile(UnicodeText::toUtf8(source));
        compiled.anyFirst.freeze();
        for (const PreparedRule& rule : prepared) {
            compiled.lookup.emplace(rule.key, rule.replacement);
            compiled.prefixes.add(rule.variant);
        }
    }
    cached.emplace(std::move(compiled));
    return *cached;
}

} // namespace

icu::UnicodeString apply(const icu::UnicodeString& text, const std::vector<VellWordReplacement>& rules) {
    if (text.isEmpty() || rules.empty()) return text;
    const CompiledRules& compiled = compiledRules(rules);
    if (!compiled.pattern) return text;
    const auto& lookup = compiled.lookup;

    std::vector<std::int32_t> starts = TextRegex::wordStartsWith(text, compiled.anyFirst);
    compiled.prefixes.filter(text, starts);
    const std::vector<Utf16Range> found = TextRegex::matchesAt(compiled.pattern.get(), text, starts);
    if (found.empty()) return text;

    // The protected ranges are taken from the unchanged text, when first needed.
    std::optional<VellProtectedText::ProtectedRangesInBothForms> protectedRanges;
    GraphemeBoundaryChecker boundaries(text);

    icu::UnicodeString out(text.length() + text.length() / 4 + 16, 0, 0); // room to grow without copying
    std::int32_t cursor = 0;
    for (const Utf16Range& match : found) {
        if (!boundaries.isOnBoundaries(match)) continue;
        const icu::UnicodeString matched(text, match.location, match.length);
        if (!protectedRanges) protectedRanges = VellProtectedText::protectedRangesInBothForms(text);
        if (overlapsAny(match, isMultiWordPhrase(matched) ? protectedRanges->explicitPhrase
                                                          : protectedRanges->loose))
            continue;
        out.append(text, cursor, match.location - cursor);
        const auto replacement = lookup.find(UnicodeText::foldedCaseAndDiacritics(matched));
        out.append(replacement != lookup.end() ? replacement->second : matched);
        cursor = match.end();
    }
    out.append(text, cursor, text.length() - cursor);
    return out;
}

std::string apply(std::string_view text, const std::vector<VellWordReplacement>& rules) {
    if (text.empty() || rules.empty()) return std::string(text);
    return UnicodeText::toUtf8(VellTextReplacement::apply(UnicodeText::fromUtf8(text), rules));
}

} // namespace vell::VellTextReplacement
