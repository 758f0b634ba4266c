#pragma once

#include "Base/Utf16Range.hpp"

#include <unicode/regex.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <array>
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

// The same matches as matches(), for a pattern that can only match at a position listed in
// `starts` (ascending code-point offsets, a superset of every possible match start): the
// pattern is tried only there, anchored, with the whole text visible to look-arounds.
std::vector<Utf16Range> matchesAt(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                                  const std::vector<std::int32_t>& starts);

// Offsets of the code points that belong to `first` and do not follow a letter, mark or number
// (general categories L*, M*, N*): where a pattern that begins with a look-behind for no letter,
// mark or number and then a character of `first` can start.
std::vector<std::int32_t> wordStartsWith(const icu::UnicodeString& text, const icu::UnicodeSet& first);

// Case-insensitive matching compares full case folds (default folding), so a literal matches only
// where the fold of the text begins with the literal's fold. This filter keeps the first four
// code units of each literal's fold (or all of a shorter one) and tells whether any literal may
// match at a position, looking at the fold of the next four code points.
class FoldedPrefixFilter {
  public:
    void add(const icu::UnicodeString& literal);
    bool mayStartAt(const icu::UnicodeString& text, std::int32_t start) const;
    // Keeps the positions where some literal may start.
    void filter(const icu::UnicodeString& text, std::vector<std::int32_t>& starts) const;

  private:
    static constexpr std::int32_t kPrefixLength = 4;
    std::array<std::vector<std::uint64_t>, kPrefixLength> prefixes_; // sorted, by prefix length
    bool everyStart_ = false; // a literal folds to nothing: no position can be ruled out
};

// Every character that a case-insensitive match of a literal beginning with the given (case
// folded) code point can start with: its whole case closure and every character whose full case
// fold begins with it (U+1E96 for "h").
icu::UnicodeSet caseInsensitiveStarts(UChar32 foldedFirst);

// A superset of the characters that "\s" matches (White_Space and Z*).
const icu::UnicodeSet& spaceCharacters();

// Rebuilds the text with every match replaced by transform(matched text). A match that does not
// start and end on user-perceived character boundaries is passed over (copied as it is).
// Returns the text unchanged when the pattern is null or nothing matches.
icu::UnicodeString
rewriteMatches(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
               const std::function<icu::UnicodeString(const icu::UnicodeString&)>& transform);
// The same with the matches already found.
icu::UnicodeString
rewriteMatches(const std::vector<Utf16Range>& found, const icu::UnicodeString& text,
               const std::function<icu::UnicodeString(const icu::UnicodeString&)>& transform);

// Replaces every match with an ICU replacement template ("$1" and "\" are special). Returns the
// text unchanged when the pattern is null or the replacement fails.
icu::UnicodeString replaceAll(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacementTemplate);

} // namespace vell::TextRegex
