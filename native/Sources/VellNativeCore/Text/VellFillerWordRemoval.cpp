#include "Text/VellFillerWordRemoval.hpp"

#include "Text/TextRegex.hpp"
#include "Text/UnicodeText.hpp"

namespace vell::VellFillerWordRemoval {

namespace {

const icu::RegexPattern* fillerPattern() {
    static const TextRegex::Pattern pattern = TextRegex::compile(
        R"((?i)(?<![\p{L}\p{M}\p{N}])(?:um+|uh+|erm+|er+|hmm+|mm[ -]?hmm)(?![\p{L}\p{M}\p{N}])\s*[,;:]*\s*)");
    return pattern.get();
}

const icu::RegexPattern* spacePattern() {
    static const TextRegex::Pattern pattern = TextRegex::compile(R"(\s{2,})");
    return pattern.get();
}

} // namespace

icu::UnicodeString apply(const icu::UnicodeString& text) {
    if (text.isEmpty()) return text;
    const icu::RegexPattern* filler = fillerPattern();
    if (filler == nullptr) return text;
    // A match that reaches into a larger character (a skin-tone modifier after "um", a space
    // carrying a combining mark) is left in place rather than cutting that character apart.
    const icu::UnicodeString withoutFillers = TextRegex::rewriteMatches(
        filler, text, [](const icu::UnicodeString&) { return icu::UnicodeString(); });
    const icu::RegexPattern* spaces = spacePattern();
    if (spaces == nullptr) return UnicodeText::trimmed(withoutFillers);
    return UnicodeText::trimmed(TextRegex::rewriteMatches(
        spaces, withoutFillers, [](const icu::UnicodeString&) { return icu::UnicodeString(u' '); }));
}

std::string apply(std::string_view text) {
    return UnicodeText::toUtf8(apply(UnicodeText::fromUtf8(text)));
}

} // namespace vell::VellFillerWordRemoval
