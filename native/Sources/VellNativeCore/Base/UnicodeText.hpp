#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The Unicode helpers that every text stage shares. Text crosses module boundaries as UTF-8
// std::string; inside a stage it is an icu::UnicodeString, whose offsets are the UTF-16 positions
// that match ranges use. "Character" always means a user-perceived character (extended grapheme
// cluster); see GraphemeBoundaries for boundary checks on a whole text.
namespace vell::UnicodeText {

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD, so every string here is valid Unicode.
icu::UnicodeString fromUtf8(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(const icu::UnicodeString& text);
// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool isValidUtf8(std::string_view bytes) noexcept;

// Number of user-perceived characters.
std::int32_t graphemeCount(const icu::UnicodeString& text);
std::int32_t graphemeCount(std::string_view utf8);
// The text cut into its user-perceived characters, in order.
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& text);

// The two standard trimming sets.
enum class TrimSet {
    whitespace,            // general category Zs and U+0009
    whitespaceAndNewlines, // general category Z*, U+0009 to U+000D and U+0085
};
bool isInTrimSet(UChar32 scalar, TrimSet set) noexcept;
// Removes leading and trailing characters made only of scalars of the set. A character is
// removed whole or not at all, so a space carrying a combining mark stays.
icu::UnicodeString trimmed(const icu::UnicodeString& text, TrimSet set = TrimSet::whitespaceAndNewlines);
std::string trimmed(std::string_view utf8, TrimSet set = TrimSet::whitespaceAndNewlines);

// Unicode default full case mappings, independent of the locale ("ß" upper-cases to "SS").
icu::UnicodeString lowercased(const icu::UnicodeString& text);
icu::UnicodeString uppercased(const icu::UnicodeString& text);

// Canonical (NFC / NFD) forms.
icu::UnicodeString nfc(const icu::UnicodeString& text);
icu::UnicodeString nfd(const icu::UnicodeString& text);
// Equality by Unicode canonical equivalence: precomposed and decomposed spellings are equal.
bool canonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b);
bool canonicallyEqual(std::string_view a, std::string_view b);

// A key that ignores letter case and combining diacritics under the user's current locale
// (ICU's default locale): NFD, combining diacritics removed, full case folding (Turkic rules
// for Turkish and Azerbaijani), NFC. The same fold serves for keys, lookups and comparisons.
icu::UnicodeString foldedCaseAndDiacritics(const icu::UnicodeString& text);
bool equalIgnoringCaseAndDiacritics(const icu::UnicodeString& a, const icu::UnicodeString& b);
// Locale-aware comparison that ignores letter case but not diacritics (current locale's
// collation at secondary strength): negative, zero or positive.
int localizedCaseInsensitiveCompare(const icu::UnicodeString& a, const icu::UnicodeString& b);

// Character properties used by the word rules.
// Letter, mark or number: general categories L*, M*, N*.
bool isAlphanumericScalar(UChar32 scalar) noexcept;
// Alphabetic property, or any Numeric_Type other than None.
bool isLetterOrNumberScalar(UChar32 scalar) noexcept;
// White_Space property (line breaks included).
bool isWhiteSpaceScalar(UChar32 scalar) noexcept;

// Splits the text into words at every character whose first scalar is neither a letter
// (Alphabetic) nor a number (has a Numeric_Type); separators are dropped and so are empty pieces.
std::vector<icu::UnicodeString> letterOrNumberWords(const icu::UnicodeString& text);

} // namespace vell::UnicodeText
