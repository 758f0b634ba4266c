#pragma once

#include "Store/VellWordReplacement.hpp"

#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Applies the user's word-replacement rules: every spoken variant of a rule, found as a whole word
// (letter case ignored), is replaced by the rule's text, except inside protected spans.
namespace vell::VellTextReplacement {

// Longest replacement and variant, in user-perceived characters after trimming, that still count.
inline constexpr std::int32_t kMaximumLength = 160;

// The variants of a rule's source: split at commas, each trimmed, empty ones dropped, order kept.
std::vector<std::string> sourceVariants(std::string_view source);

std::string apply(std::string_view text, const std::vector<VellWordReplacement>& rules);
icu::UnicodeString apply(const icu::UnicodeString& text, const std::vector<VellWordReplacement>& rules);

// One usable variant with its rule's trimmed replacement and its case- and diacritic-folded key.
struct PreparedRule {
    icu::UnicodeString variant;
    icu::UnicodeString replacement;
    icu::UnicodeString key;
};
// The usable variants in the order the pattern tries them: at most one per folded key (the first
// rule, and within a rule the first variant, wins), longer variants first, equal lengths by the
// current locale's case-insensitive collation.
std::vector<PreparedRule> preparedRules(const std::vector<VellWordReplacement>& rules);

// The text as a pattern that matches it literally: every ASCII character other than a letter or a
// digit is backslash-escaped (safe for any text, including "\E").
icu::UnicodeString escapedPattern(const icu::UnicodeString& literal);

} // namespace vell::VellTextReplacement
