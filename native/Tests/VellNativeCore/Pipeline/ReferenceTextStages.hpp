#pragma once

#include "Base/Utf16Range.hpp"
#include "Store/VellWordReplacement.hpp"
#include "Text/TranscriptPipelineResult.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <vector>

// The text stages as they were before the speed work, kept verbatim (namespace aside) as the
// plain reference that the randomized equivalence tests compare the optimized stages with.

// ---- GraphemeBoundaries

namespace vell::reference {

// The user-perceived character (extended grapheme cluster) boundaries of one text, as UTF-16
// offsets. Built once per text so that many matches can be checked cheaply.
class GraphemeBoundaries {
  public:
    explicit GraphemeBoundaries(const icu::UnicodeString& text);

    // Number of user-perceived characters.
    std::int32_t count() const noexcept { return static_cast<std::int32_t>(offsets_.size()) - 1; }
    // Every boundary in ascending order, starting with 0 and ending with the text's length.
    const std::vector<std::int32_t>& offsets() const noexcept { return offsets_; }

    bool isBoundary(std::int32_t offset) const noexcept;
    // True when the range lies inside the text and starts and ends on boundaries.
    bool isOnBoundaries(const Utf16Range& range) const noexcept;
    // The nearest boundary at or before / at or after the offset (clamped to the text).
    std::int32_t floor(std::int32_t offset) const noexcept;
    std::int32_t ceiling(std::int32_t offset) const noexcept;
    // The smallest range on boundaries that covers the given one (clamped to the text).
    Utf16Range widened(const Utf16Range& range) const noexcept;

  private:
    std::vector<std::int32_t> offsets_;
};

} // namespace vell::reference

// ---- UnicodeText

// The Unicode helpers that every text stage shares. Text crosses module boundaries as UTF-8
// std::string; inside a stage it is an icu::UnicodeString, whose offsets are the UTF-16 positions
// that match ranges use. "Character" always means a user-perceived character (extended grapheme
// cluster); see GraphemeBoundaries for boundary checks on a whole text.
namespace vell::reference::UnicodeText {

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

// Unicode default full lower-case mapping, independent of the locale.
icu::UnicodeString lowercased(const icu::UnicodeString& text);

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

} // namespace vell::reference::UnicodeText

// ---- TextRegex

// Regular-expression helpers for the text stages. A compiled icu::RegexPattern is immutable and
// may be shared between threads; matchers are not, so every call makes its own. Keep each
// pattern in a function-local static built with compile(): it is built once, thread-safely,
// and a pattern that cannot be built stays null, which the helpers treat as "no match".
namespace vell::reference::TextRegex {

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

} // namespace vell::reference::TextRegex

// ---- VellProtectedText

// Spans of dictated text that carry structured values (e-mail and web addresses, domain names
// and dotted tokens, spelled capitals, back-quoted spans) and that rewriting must leave alone.
namespace vell::reference::VellProtectedText {

// Ranges are UTF-16 offsets into the text, ordered by pattern and, within a pattern, by position;
// they may overlap and are not merged. Each range covers whole user-perceived characters.
// explicitPhrase chooses the strict spelled-capitals form (spaced single capitals only).
std::vector<Utf16Range> protectedRanges(const icu::UnicodeString& text, bool explicitPhrase);
// The same for UTF-8 text; the offsets count the UTF-16 form of the text.
std::vector<Utf16Range> protectedRanges(std::string_view text, bool explicitPhrase = false);

// Both forms at once (the loose and the explicit-phrase ranges), sharing the scans they have in
// common; each list is what protectedRanges gives for that form.
struct ProtectedRangesInBothForms {
    std::vector<Utf16Range> loose;
    std::vector<Utf16Range> explicitPhrase;
};
ProtectedRangesInBothForms protectedRangesInBothForms(const icu::UnicodeString& text);

// True when the text has any protected range (loose spelled-capitals form).
bool containsStructuredValue(std::string_view text);
bool containsStructuredValue(const icu::UnicodeString& text);

} // namespace vell::reference::VellProtectedText

// ---- VellSpokenPunctuationNormalization

// Rewrites e-mail and web addresses dictated word by word ("jane at example dot com",
// "https colon slash slash example dot com slash docs") into their written form.
namespace vell::reference::VellSpokenPunctuationNormalization {

std::string apply(std::string_view text);
icu::UnicodeString apply(const icu::UnicodeString& text);

} // namespace vell::reference::VellSpokenPunctuationNormalization

// ---- VellSpellMode

// Turns a dictation spelled out letter by letter ("double u x dot", "j dash k", "oh o") into the
// spelled string ("WX.", "J-K", "0O").
namespace vell::reference::VellSpellMode {

// The spelled string, or nothing when any word of the text is not a spelling token.
std::optional<std::string> format(std::string_view text);

} // namespace vell::reference::VellSpellMode

// ---- VellFillerWordRemoval

// Deletes hesitation sounds (um, uh, er, erm, hmm, mm-hmm) with the commas, semicolons and colons
// that trail them, then collapses runs of whitespace and trims the ends.
namespace vell::reference::VellFillerWordRemoval {

std::string apply(std::string_view text);
icu::UnicodeString apply(const icu::UnicodeString& text);

} // namespace vell::reference::VellFillerWordRemoval

// ---- VellTextReplacement

// Applies the user's word-replacement rules: every spoken variant of a rule, found as a whole word
// (letter case ignored), is replaced by the rule's text, except inside protected spans.
namespace vell::reference::VellTextReplacement {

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

} // namespace vell::reference::VellTextReplacement

// ---- VellSavedTermSpelling

// Re-spells the user's saved vocabulary terms: every whole-word occurrence of a term, ignoring
// letter case and diacritics, is rewritten exactly as the term was saved ("iphone" -> "iPhone").
namespace vell::reference::VellSavedTermSpelling {

std::string apply(std::string_view text, const std::vector<std::string>& terms);
icu::UnicodeString apply(const icu::UnicodeString& text, const std::vector<std::string>& terms);

} // namespace vell::reference::VellSavedTermSpelling

// ---- VellTranscriptPipeline

// Turns the recognizer's final text into the text that is delivered, and decides whether a
// recognized text is worth delivering at all. Pure functions, safe on any thread.
namespace vell::reference::VellTranscriptPipeline {

// Runs, in order: trimming, spoken addresses, spell mode (when asked and when every word spells),
// filler-word removal (when asked), saved-term spelling (only when the text has no protected span)
// and word replacement.
TranscriptPipelineResult process(std::string_view rawText, std::string_view recognizedText,
                                 const std::vector<VellWordReplacement>& replacements,
                                 const std::vector<std::string>& savedTerms, bool spellMode,
                                 bool removeFillerWords);

// False for text with no letter or digit, for the recognizers' blank-audio markers and for text
// made only of bracketed non-speech annotations ("[music]", "(wind blowing).").
bool isDeliverableText(std::string_view text);
// True when the text is nothing but one or more bracketed non-speech annotations.
bool isNonSpeechAnnotation(std::string_view text);
// Zero-width characters removed, every other control or format character made a space, trimmed.
std::string normalizedText(std::string_view text);
// The text as delivered: normalised and, when asked, regrouped into paragraphs.
std::string prepareDeliveredText(std::string_view text, bool formatOutput);

} // namespace vell::reference::VellTranscriptPipeline
