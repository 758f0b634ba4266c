#include "Text/VellSpokenPunctuationNormalization.hpp"

#include "Text/TextRegex.hpp"
#include "Text/UnicodeText.hpp"

#include <array>
#include <vector>

namespace vell::VellSpokenPunctuationNormalization {

namespace {

struct Rewrite {
    TextRegex::Pattern pattern;
    icu::UnicodeString replacement;
};

struct Pass {
    TextRegex::Pattern pattern;
    const std::vector<Rewrite>* rewrites;
};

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

icu::UnicodeString apply(const icu::UnicodeString& text) {
    if (text.isEmpty()) return text;
    icu::UnicodeString current = text;
    for (const Pass& pass : passes()) {
        if (!pass.pattern) continue;
        current =
            TextRegex::rewriteMatches(pass.pattern.get(), current, [&](const icu::UnicodeString& matched) {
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

} // namespace vell::VellSpokenPunctuationNormalization
