#include "Text/VellProtectedText.hpp"

#include "Text/GraphemeBoundaries.hpp"
#include "Text/TextRegex.hpp"
#include "Text/UnicodeText.hpp"

#include <array>
#include <optional>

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
constexpr std::string_view kLooseCapitals = R"(\b(?:[A-Z]\s*){2,}\b)";
constexpr std::string_view kExplicitCapitals = R"(\b(?:[A-Z]\s+)+[A-Z]\b)";

const icu::RegexPattern* pattern(std::size_t index, bool explicitPhrase) {
    static const std::array<TextRegex::Pattern, kPatternSources.size()> compiled = [] {
        std::array<TextRegex::Pattern, kPatternSources.size()> built;
        for (std::size_t i = 0; i < kPatternSources.size(); ++i)
            if (!kPatternSources[i].empty()) built[i] = TextRegex::compile(kPatternSources[i]);
        return built;
    }();
    static const TextRegex::Pattern loose = TextRegex::compile(kLooseCapitals);
    static const TextRegex::Pattern strict = TextRegex::compile(kExplicitCapitals);
    if (index == 7) return explicitPhrase ? strict.get() : loose.get();
    return compiled[index].get();
}

} // namespace

std::vector<Utf16Range> protectedRanges(const icu::UnicodeString& text, bool explicitPhrase) {
    std::vector<Utf16Range> ranges;
    if (text.isEmpty()) return ranges;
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

ProtectedRangesInBothForms protectedRangesInBothForms(const icu::UnicodeString& text) {
    ProtectedRangesInBothForms both;
    if (text.isEmpty()) return both;
    std::optional<GraphemeBoundaries> boundaries;
    for (std::size_t i = 0; i < kPatternSources.size(); ++i) {
        const bool shared = i != 7;
        for (const bool explicitPhrase : {false, true}) {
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

bool containsStructuredValue(const icu::UnicodeString& text) {
    return !protectedRanges(text, false).empty();
}

bool containsStructuredValue(std::string_view text) {
    return !protectedRanges(text, false).empty();
}

} // namespace vell::VellProtectedText
