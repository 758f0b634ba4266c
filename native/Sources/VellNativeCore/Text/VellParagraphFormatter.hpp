#pragma once

#include <unicode/unistr.h>

#include <string>
#include <string_view>
#include <vector>

// Regroups dictated text into paragraphs of a few sentences, separated by one blank line.
namespace vell::VellParagraphFormatter {

// A sentence with more words than this is substantial.
inline constexpr int kSubstantialSentenceWords = 3;
// A group that already holds more substantial sentences than this closes before a substantial one.
inline constexpr int kSentenceLimit = 3;
// A group closes before a sentence that would take its word count above this.
inline constexpr int kWordBudget = 50;
// Used when no dominant language is recognized.
inline constexpr const char* kFallbackLanguage = "en";

std::string format(std::string_view text);
icu::UnicodeString format(const icu::UnicodeString& text);

// The output paragraphs for one input paragraph (a block of text without blank lines).
std::vector<icu::UnicodeString> formatParagraph(const icu::UnicodeString& paragraph);
// Sentence tokens of the text, trimmed, empty ones dropped. language is an ICU language code.
std::vector<icu::UnicodeString> sentences(const icu::UnicodeString& text, const std::string& language);
// Number of word tokens (letters, numbers, kana or ideographs; punctuation and spaces are not words).
int wordCount(const icu::UnicodeString& sentence, const std::string& language);

} // namespace vell::VellParagraphFormatter
