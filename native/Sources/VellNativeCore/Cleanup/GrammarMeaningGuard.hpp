#pragma once

#include "Cleanup/ExactDecimal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Checks that a copy edit kept the words that carry meaning: negations, modal and certainty words,
// and numbers. Also builds the comparison text on which the cleanup rules count words: lower-cased,
// spoken numbers written as digits, punctuation dropped. English word tables; pure functions, safe
// on any thread. Text is UTF-8; tokens come out lower-cased and in canonical composed form, so
// comparing them byte for byte compares them by canonical equivalence.
namespace vell::GrammarMeaningGuard {

// True when both texts have the same marker words, in order, and then the same numbers, in order.
bool preservesMeaningMarkers(std::string_view original, std::string_view corrected);

// The normalised entries that hold a letter or a numeric character, joined by single spaces.
std::string comparisonText(std::string_view text);

// The steps, exposed for tests and diagnostics.

// Lower-cased tokens: digit runs with inner "." or "," groups, words with inner apostrophes (U+2019
// is read as an ASCII apostrophe), or single other non-space characters.
std::vector<std::string> tokens(std::string_view text);
// The negation, modality and certainty words of the tokens, contractions spelled out ("won't"
// gives "will", "not").
std::vector<std::string> markers(const std::vector<std::string>& tokens);
// The value of one written number token ("1,234", "-3.50", "٣"); nothing for words, for "007"
// (a leading zero is kept as written) and for anything that is not a plain number.
std::optional<ExactDecimal> numeric(std::string_view token);
// Spoken and written numbers turned into plain decimal text ("two hundred and five" gives "205",
// "minus three point five" gives "-3.5"). Other tokens are kept with `includeWords`; without it
// only those holding a numeric character and bare scale words ("hundred") are kept.
std::vector<std::string> normalizedNumbers(const std::vector<std::string>& tokens, bool includeWords);

} // namespace vell::GrammarMeaningGuard
