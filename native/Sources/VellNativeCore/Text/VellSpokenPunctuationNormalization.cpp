#include "Text/VellSpokenPunctuationNormalization.hpp"

#include "Base/UnicodeText.hpp"
#include "Text/TextRegex.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace vell::VellSpokenPunctuationNormalization {

namespace {

struct Rewrite {
    TextRegex::Pattern pattern;
    icu::UnicodeString replacement;
};

// Whether a pass can match a text, judged on the text's full case fold: a case-insensitive match
// of a literal is a match of its fold, so each fold below occurs in the fold of any text the pass
// matches.
using Prefilter = bool (*)(std::u16string_view folded);

struct Pass {
    TextRegex::Pattern pattern;
    const std::vector<Rewrite>* rewrites;
    Prefilter mayMatch;
};

bool contains(std::u16string_view folded, std::u16string_view piece) {
    return folded.find(piece) != folded.npos;
}

// A written dot directly before a host or number character ("[A-Za-z0-9-]", whose case closure
// folds into ASCII), or any character that might fold to one.
bool hasDotBeforeToken(std::u16string_view folded) {
    for (std::size_t at = folded.find(u'.'); at != folded.npos; at = folded.find(u'.', at + 1)) {
        if (at + 1 >= folded.size()) break;
        const char16_t next = folded[at + 1];
        if ((next >= u'a' && next <= u'z') || (next >= u'0' && next <= u'9') || next == u'-' || next >= 0x80)
            return true;
    }
    return false;
}

bool emailMayMatch(std::u16string_view folded) {
    return (contains(folded, u"at") || contains(folded, u"@")) &&
           (contains(folded, u"dot") || hasDotBeforeToken(folded));
}

bool spokenSchemeMayMatch(std::u16string_view folded) {
    return contains(folded, u"http") && contains(folded, u"slash");
}

bool trailingSlashMayMatch(std::u16string_view folded) {
    return contains(folded, u"http") && contains(folded, u"://") && contains(folded, u"/slash");
}

bool writtenAddressMayMatch(std::u16string_view folded) {
    return contains(folded, u"http") && contains(folded, u"://");
}

bool spokenWwwMayMatch(std::u16string_view folded) {
    return contains(folded, u"www") && contains(folded, u"dot");
}

Rewrite rewrite(std::string_view pattern, const char* replacement) {
    return {TextRegex::compile(pattern, UREGEX_CASE_INSENSITIVE), icu::UnicodeString::fromUTF8(replacement)};
}

const std::vector<Rewrite>& emailRewrites() {
    static const std::vector<Rewrite> rewrites = [] {
        std::vector<Rewrite> built;
        built.push_back(rewrite(R"(\s+(?:at(?:\s+the)?\s+(?:rate|sign|symbol)|at|@)\s+)", "@"));
        built.push_back(rewrite(R"(\s+dot\s+)", "."));
        return built;
    }();
    return rewrites;
}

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

const std::vector<Rewrite>& trailingSlashRewrites() {
    static const std::vector<Rewrite> rewrites = [] {
        std::vector<Rewrite> built;
        built.push_back(rewrite(R"(/slash\s+)", "/"));
        return built;
    }();
    return rewrites;
}

const std::array<Pass, 5>& passes() {
    static const std::array<Pass, 5> built = {
        // An e-mail address with a spoken at and spoken or written dots.
        Pass{
            TextRegex::compile(
                R"(\b[A-Za-z0-9][A-Za-z0-9+_-]*(?:\s+dot\s+[A-Za-z0-9+_-]+)*\s+(?:at(?:\s+the)?\s+(?:rate|sign|symbol)|at|@)\s+[A-Za-z0-9-]+(?:(?:\s+dot\s+|\.)[A-Za-z0-9-]+)+\b)",
                UREGEX_CASE_INSENSITIVE),
            &emailRewrites(), emailMayMatch},
        // A web address whose scheme separator is spoken.
        Pass{
            TextRegex::compile(
                R"(\bhttps?\s+(?:colon\s+)?slash\s+slash\s+[A-Za-z0-9-]+(?:(?:\s+dot\s+|\.)[A-Za-z0-9-]+)+(?:\s+slash\s+[A-Za-z0-9._~-]+)*\b)",
                UREGEX_CASE_INSENSITIVE),
            &addressRewrites(), spokenSchemeMayMatch},
        // A written address whose last segment came out as "/slash segment" at the end of a clause.
        Pass{TextRegex::compile(
                 R"(\bhttps?://[^\s,;!?]+/slash\s+[A-Za-z0-9._~-]+(?=\s+(?:and|then|or)\b|[,.!?]|$))",
                 UREGEX_CASE_INSENSITIVE),
             &trailingSlashRewrites(), trailingSlashMayMatch},
        // A written address followed by spoken path segments.
        Pass{TextRegex::compile(R"(\bhttps?://[^\s,;!?]+(?:\s+slash\s+[A-Za-z0-9._~-]+)*\b)",
                                UREGEX_CASE_INSENSITIVE),
             &addressRewrites(), writtenAddressMayMatch},
        // An address beginning with the spoken words www and dot.
        Pass{
            TextRegex::compile(
                R"(\bwww\s+dot\s+[A-Za-z0-9-]+(?:\s+dot\s+[A-Za-z0-9-]+)+(?:\s+slash\s+[A-Za-z0-9._~-]+)*\b)",
                UREGEX_CASE_INSENSITIVE),
            &addressRewrites(), spokenWwwMayMatch},
    };
    return built;
}

} // namespace

icu::UnicodeString apply(const icu::UnicodeString& text) {
    if (text.isEmpty()) return text;
    icu::UnicodeString current = text;
    icu::UnicodeString folded = icu::UnicodeString(text).foldCase(U_FOLD_CASE_DEFAULT);
    for (const Pass& pass : passes()) {
        if (!pass.pattern) continue;
        if (!pass.mayMatch(
                std::u16string_view(folded.getBuffer(), static_cast<std::size_t>(folded.length()))))
            continue;
        const icu::UnicodeString before = current;
        current =
            TextRegex::rewriteMatches(pass.pattern.get(), current, [&](const icu::UnicodeString& matched) {
                icu::UnicodeString rewritten = matched;
                for (const Rewrite& step : *pass.rewrites)
                    rewritten = TextRegex::replaceAll(step.pattern.get(), rewritten, step.replacement);
                return rewritten;
            });
        if (current != before) folded = icu::UnicodeString(current).foldCase(U_FOLD_CASE_DEFAULT);
    }
    return current;
}

std::string apply(std::string_view text) {
    return UnicodeText::toUtf8(apply(UnicodeText::fromUtf8(text)));
}

} // namespace vell::VellSpokenPunctuationNormalization
