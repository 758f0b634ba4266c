#include "Text/VellFillerWordRemoval.hpp"

#include "Base/UnicodeText.hpp"
#include "Text/TextRegex.hpp"

#include <unicode/uniset.h>
#include <unicode/utf16.h>

#include <vector>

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

// Where a filler can start: at a character that does not follow a letter, mark or number and
// that may fold to the first letter of one (u, e, h or m).
const icu::UnicodeSet& fillerStarts() {
    static const icu::UnicodeSet set = [] {
        icu::UnicodeSet built;
        for (const UChar32 first : {U'u', U'e', U'h', U'm'})
            built.addAll(TextRegex::caseInsensitiveStarts(first));
        built.freeze();
        return built;
    }();
    return set;
}

// The folds every filler begins with (um, uh, er, hm, mm).
const TextRegex::FoldedPrefixFilter& fillerPrefixes() {
    static const TextRegex::FoldedPrefixFilter filter = [] {
        TextRegex::FoldedPrefixFilter built;
        for (const char16_t* prefix : {u"um", u"uh", u"er", u"hm", u"mm"})
            built.add(icu::UnicodeString(prefix));
        return built;
    }();
    return filter;
}

// Where a run of two or more "\s" characters can start.
std::vector<std::int32_t> spaceRunStarts(const icu::UnicodeString& text) {
    const icu::UnicodeSet& spaces = TextRegex::spaceCharacters();
    std::vector<std::int32_t> starts;
    bool previousIsSpace = false;
    std::int32_t previous = 0;
    for (std::int32_t at = 0; at < text.length();) {
        const UChar32 scalar = text.char32At(at);
        const bool isSpace = spaces.contains(scalar);
        if (isSpace && previousIsSpace) starts.push_back(previous);
        previousIsSpace = isSpace;
        previous = at;
        at += U16_LENGTH(scalar);
    }
    return starts;
}

std::vector<std::int32_t> fillerStartsIn(const icu::UnicodeString& text) {
    std::vector<std::int32_t> starts = TextRegex::wordStartsWith(text, fillerStarts());
    fillerPrefixes().filter(text, starts);
    return starts;
}

} // namespace

icu::UnicodeString apply(const icu::UnicodeString& text) {
    if (text.isEmpty()) return text;
    const icu::RegexPattern* filler = fillerPattern();
    if (filler == nullptr) return text;
    // A match that reaches into a larger character (a skin-tone modifier after "um", a space
    // carrying a combining mark) is left in place rather than cutting that character apart.
    const icu::UnicodeString withoutFillers =
        TextRegex::rewriteMatches(TextRegex::matchesAt(filler, text, fillerStartsIn(text)), text,
                                  [](const icu::UnicodeString&) { return icu::UnicodeString(); });
    const icu::RegexPattern* spaces = spacePattern();
    if (spaces == nullptr) return UnicodeText::trimmed(withoutFillers);
    return UnicodeText::trimmed(TextRegex::rewriteMatches(
        TextRegex::matchesAt(spaces, withoutFillers, spaceRunStarts(withoutFillers)), withoutFillers,
        [](const icu::UnicodeString&) { return icu::UnicodeString(u' '); }));
}

std::string apply(std::string_view text) {
    return UnicodeText::toUtf8(apply(UnicodeText::fromUtf8(text)));
}

} // namespace vell::VellFillerWordRemoval
