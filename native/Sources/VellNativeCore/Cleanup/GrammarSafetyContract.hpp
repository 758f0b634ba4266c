#pragma once

#include "Cleanup/GrammarCorrectionOutcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// The rules that keep writing cleanup from changing what the speaker said: which transcripts go
// to the model (by word count), how many tokens it may generate, and whether its answer may
// replace the transcript. Pure functions of UTF-8 text, safe on any thread.
namespace vell::GrammarSafetyContract {

inline constexpr int minimumWords = 3;
inline constexpr int maximumWords = 140;
// The model's context window; the worker refuses a prompt of contextTokens - tokenBudget tokens
// or more.
inline constexpr int contextTokens = 4096;
// An answer with fewer than this share of the source's words must keep redundantOverlap of them.
inline constexpr double minimumWordRatio = 0.75;
inline constexpr double redundantOverlap = 0.95;
// Growth allowed in the word count: by this factor, or by maximumWordSlack words for short texts.
inline constexpr double maximumWordRatio = 1.5;
inline constexpr int maximumWordSlack = 2;
// The least share of the source's distinct words that every answer must keep.
inline constexpr double minimumContentOverlap = 0.4;
// The most tokens any answer may have.
inline constexpr int maximumTokenBudget = 224;

// The 81 lower-case English words that an answer may add freely (ASCII apostrophes).
const std::unordered_set<std::string>& grammarFunctionWords();

// Maximal runs of characters that are not white space (line breaks included).
int wordCount(std::string_view text);
// tooShort below minimumWords, tooLong above maximumWords, nothing when eligible. Callers pass
// the transcript trimmed of white space and line breaks.
std::optional<GrammarCorrectionOutcome> eligibility(std::string_view text);
// The most tokens the model may generate for this transcript: from 10 for an empty text to 224.
int tokenBudget(std::string_view text);
// The transcript with every "<<<" and ">>>" removed, so that it cannot close or reopen the fence
// that the prompt puts around it.
std::string sanitizedInput(std::string_view text);
// The share of the original's distinct words that recur in the corrected text; 1 for an original
// without words.
double contentOverlap(std::string_view original, std::string_view corrected);
// Whether the model's answer may replace the transcript. The worker passes both trimmed.
bool accepts(std::string_view original, std::string_view corrected);

// The steps, exposed for tests.

// Distinct lower-cased words: runs of letters, marks, numbers and apostrophes (U+2019 is read as
// an ASCII apostrophe). Composed canonically, so equal words compare equal byte for byte.
std::unordered_set<std::string> words(std::string_view text);
// Edit distance over user-perceived characters; canonically equivalent characters are equal.
std::int64_t levenshtein(std::string_view a, std::string_view b);
// False when the answer brings in a content word of 4 or more characters that is neither a
// function word nor a near miss of one of the transcript's own words.
bool preservesSourceContent(std::string_view original, std::string_view corrected);

} // namespace vell::GrammarSafetyContract
