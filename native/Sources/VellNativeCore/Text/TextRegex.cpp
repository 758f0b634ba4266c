#include "Text/TextRegex.hpp"

#include "Text/GraphemeBoundaries.hpp"
#include "Text/UnicodeText.hpp"

namespace vell::TextRegex {

Pattern compile(std::string_view pattern, std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    Pattern compiled(icu::RegexPattern::compile(UnicodeText::fromUtf8(pattern), flags, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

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

icu::UnicodeString
rewriteMatches(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
               const std::function<icu::UnicodeString(const icu::UnicodeString&)>& transform) {
    const std::vector<Utf16Range> found = matches(pattern, text);
    if (found.empty()) return text;
    const GraphemeBoundaries boundaries(text);
    icu::UnicodeString out;
    std::int32_t cursor = 0;
    for (const Utf16Range& match : found) {
        if (!boundaries.isOnBoundaries(match)) continue;
        out.append(text, cursor, match.location - cursor);
        out.append(transform(icu::UnicodeString(text, match.location, match.length)));
        cursor = match.end();
    }
    out.append(text, cursor, text.length() - cursor);
    return out;
}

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
