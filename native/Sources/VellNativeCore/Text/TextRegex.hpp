#pragma once

#include "Text/Utf16Range.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

// Regular-expression helpers for the text stages. A compiled icu::RegexPattern is immutable and
// may be shared between threads; matchers are not, so every call makes its own. Keep each
// pattern in a function-local static built with compile(): it is built once, thread-safely,
// and a pattern that cannot be built stays null, which the helpers treat as "no match".
namespace vell::TextRegex {

using Pattern = std::unique_ptr<const icu::RegexPattern>;

// Compiles a pattern given as UTF-8 with ICU flags (UREGEX_CASE_INSENSITIVE, ...); null on failure.
Pattern compile(std::string_view pattern, std::uint32_t flags = 0);

// Every match over the whole text, in order (non-overlapping, as ICU finds them). A matching
// failure (stack or time limit) ends the list with the matches found so far.
std::vector<Utf16Range> matches(const icu::RegexPattern* pattern, const icu::UnicodeString& text);

// Rebuilds the text with every match replaced by transform(matched text). A match that does not
// start and end on user-perceived character boundaries is passed over (copied as it is).
// Returns the text unchanged when the pattern is null or nothing matches.
icu::UnicodeString
rewriteMatches(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
               const std::function<icu::UnicodeString(const icu::UnicodeString&)>& transform);

// Replaces every match with an ICU replacement template ("$1" and "\" are special). Returns the
// text unchanged when the pattern is null or the replacement fails.
icu::UnicodeString replaceAll(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacementTemplate);

} // namespace vell::TextRegex
