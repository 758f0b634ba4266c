/*
 * Decides by word count whether a transcript goes to the model, bounds the length of the answer,
 * and compares the answer with the transcript before it may replace it. The comparison in accepts
 * is a chain in which the first failed test refuses the answer: emptiness, marker words, share of
 * kept words, new content words, then length. Apart from the marker words and emptiness, these
 * tests run on the text from GrammarMeaningGuard::comparisonText, not on the raw strings.
 */
#include "Cleanup/GrammarSafetyContract.hpp"

#include "Base/UnicodeText.hpp"
#include "Cleanup/GrammarMeaningGuard.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vell::GrammarSafetyContract {

namespace {

// Each character in canonical composed form, so equal characters compare equal byte for byte.
std::vector<icu::UnicodeString> characters(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> out = UnicodeText::graphemes(text);
    for (icu::UnicodeString& character : out) {
        character = UnicodeText::nfc(character);
    }
    return out;
}

std::int64_t levenshtein(const std::vector<icu::UnicodeString>& a, const std::vector<icu::UnicodeString>& b) {
    if (a.empty()) return static_cast<std::int64_t>(b.size());
    if (b.empty()) return static_cast<std::int64_t>(a.size());
    // Two rows are enough: while row i is filled, previous[j] is the distance from the first i - 1
    // characters of a to the first j of b. Memory grows with b alone, time with the product of
    // both lengths. "cat" to "cart" gives 1.
    std::vector<std::int64_t> previous(b.size() + 1);
    std::vector<std::int64_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = static_cast<std::int64_t>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = static_cast<std::int64_t>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::int64_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + substitution});
        }
        std::swap(previous, row);
    }
    // The last swap moved the finished row into previous; row now holds older values.
    return previous[b.size()];
}

std::int64_t distinctCount(const std::unordered_set<std::string>& set) {
    return static_cast<std::int64_t>(set.size());
}

// The share is one-sided: words found only in corrected do not lower it. Against "a b c x", the
// original "a b c d" gives 3 / 4 = 0.75.
double overlap(const std::unordered_set<std::string>& original,
               const std::unordered_set<std::string>& corrected) {
    if (original.empty()) {
        return 1.0;
    }
    std::int64_t kept = 0;
    for (const std::string& word : original) {
        kept += corrected.contains(word) ? 1 : 0;
    }
    return static_cast<double>(kept) / static_cast<double>(distinctCount(original));
}

} // namespace

const std::unordered_set<std::string>& grammarFunctionWords() {
    // Entries are looked up with the output of words, so they must be lower-case with ASCII
    // apostrophes; any other form would never match.
    static const std::unordered_set<std::string> words = {
        "also",  "am",      "an",     "and",    "are",   "as",       "at",       "be",     "been",
        "being", "by",      "can",    "cannot", "could", "couldn't", "did",      "didn't", "do",
        "does",  "doesn't", "don't",  "for",    "from",  "had",      "hadn't",   "has",    "hasn't",
        "have",  "haven't", "he",     "her",    "hers",  "him",      "his",      "i",      "if",
        "in",    "is",      "isn't",  "it",     "its",   "me",       "might",    "must",   "my",
        "not",   "of",      "on",     "or",     "our",   "shall",    "she",      "should", "shouldn't",
        "so",    "than",    "that",   "the",    "their", "there",    "these",    "those",  "to",
        "us",    "was",     "wasn't", "we",     "were",  "weren't",  "what",     "when",   "where",
        "which", "while",   "will",   "with",   "won't", "would",    "wouldn't", "you",    "your",
    };
    return words;
}

int wordCount(std::string_view text) {
    int count = 0;
    bool inWord = false;
    for (const icu::UnicodeString& character : UnicodeText::graphemes(UnicodeText::fromUtf8(text))) {
        // The first code point decides for the whole grapheme, so a combining mark cannot split a
        // word and a CR LF pair counts as one space.
        const bool space = UnicodeText::isWhiteSpaceScalar(character.char32At(0));
        if (!space && !inWord) {
            ++count;
        }
        inWord = !space;
    }
    return count;
}

std::optional<GrammarCorrectionOutcome> eligibility(std::string_view text) {
    // Both limits are inclusive: 3 and 140 words are eligible, 2 and 141 are not.
    const int count = wordCount(text);
    if (count < minimumWords) return GrammarCorrectionOutcome::tooShort;
    if (count > maximumWords) return GrammarCorrectionOutcome::tooLong;
    return std::nullopt;
}

int tokenBudget(std::string_view text) {
    const double w = static_cast<double>(wordCount(text));
    // The slack gives the larger value below 4 words, the ratio above. For 3 words, growth is
    // max(4.5, 5) = 5, 5 * 1.35 = 6.75 is cut to 6, and adding 8 gives 14. From 107 words on the
    // result stays at 224.
    const double growth = std::max(w * maximumWordRatio, w + maximumWordSlack);
    // Bounded before the conversion so that no word count can overflow it.
    const double tokens = std::min(std::trunc(growth * 1.35) + 8.0, static_cast<double>(maximumTokenBudget));
    return static_cast<int>(tokens);
}

std::string sanitizedInput(std::string_view text) {
    std::string out(text);
    // Removes non-overlapping matches from left to right in one pass, so "<<<<" leaves "<".
    const auto removeAll = [&out](std::string_view fence) {
        std::string kept;
        kept.reserve(out.size());
        std::size_t from = 0;
        for (std::size_t at = out.find(fence); at != std::string::npos; at = out.find(fence, from)) {
            kept.append(out, from, at - from);
            from = at + fence.size();
        }
        kept.append(out, from, std::string::npos);
        out = std::move(kept);
    };
    // One pass of each can leave a fence behind ("<<>>><" becomes "<<<"), so repeat until none is
    // left: the transcript must never open or close the fence around it.
    do {
        // The loop ends because each further round removes at least one fence and so shortens the
        // text.
        removeAll("<<<");
        removeAll(">>>");
    } while (out.find("<<<") != std::string::npos || out.find(">>>") != std::string::npos);
    return out;
}

std::unordered_set<std::string> words(std::string_view text) {
    icu::UnicodeString lowered = UnicodeText::fromUtf8(text);
    // Must come before the split: only the ASCII apostrophe counts as part of a word, so a
    // typographic one would cut "don’t" into "don" and "t".
    lowered.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x2019)), icu::UnicodeString(u'\''));
    lowered = UnicodeText::lowercased(lowered);
    std::unordered_set<std::string> out;
    icu::UnicodeString piece;
    const auto flush = [&] {
        if (!piece.isEmpty()) {
            out.insert(UnicodeText::toUtf8(UnicodeText::nfc(piece)));
            piece.remove();
        }
    };
    for (std::int32_t at = 0; at < lowered.length();) {
        const UChar32 c = lowered.char32At(at);
        if (UnicodeText::isAlphanumericScalar(c) || c == u'\'') {
            piece.append(c);
        } else {
            flush();
        }
        // Characters outside the basic plane take two UTF-16 units; stepping by one would land
        // inside a pair.
        at += U16_LENGTH(c);
    }
    // A word at the very end has no separator after it to trigger the flush.
    flush();
    return out;
}

std::int64_t levenshtein(std::string_view a, std::string_view b) {
    return levenshtein(characters(UnicodeText::fromUtf8(a)), characters(UnicodeText::fromUtf8(b)));
}

double contentOverlap(std::string_view original, std::string_view corrected) {
    return overlap(words(original), words(corrected));
}

bool preservesSourceContent(std::string_view original, std::string_view corrected) {
    const std::unordered_set<std::string> sourceWords = words(original);
    std::vector<std::vector<icu::UnicodeString>> source;
    source.reserve(sourceWords.size());
    for (const std::string& word : sourceWords) {
        // Source words are split once here because every unfamiliar answer word may be compared
        // with all of them.
        source.push_back(characters(UnicodeText::fromUtf8(word)));
    }
    const auto& functionWords = grammarFunctionWords();
    for (const std::string& word : words(corrected)) {
        if (sourceWords.contains(word) || functionWords.contains(word)) {
            continue;
        }
        const std::vector<icu::UnicodeString> k = characters(UnicodeText::fromUtf8(word));
        // Length is counted in graphemes, not bytes, so a three-character word passes whatever its
        // UTF-8 size.
        if (k.size() < 4) {
            continue;
        }
        const bool nearMiss = std::any_of(source.begin(), source.end(), [&](const auto& o) {
            // Either of two tests is enough. "walk" to "walked" passes on the shared "wal" with a
            // gap of 2; "whent" to "went" has no shared start but is one edit away. The size tests
            // must precede std::equal, which reads three characters from each word.
            const auto lengthGap =
                std::abs(static_cast<std::int64_t>(o.size()) - static_cast<std::int64_t>(k.size()));
            // A shared start of 3 characters: a correction that keeps the word's beginning.
            if (lengthGap <= 3 && o.size() >= 3 && k.size() >= 3 &&
                std::equal(o.begin(), o.begin() + 3, k.begin())) {
                return true;
            }
            // The only quadratic step, and only for words of nearly the same length.
            return lengthGap <= 1 && levenshtein(o, k) <= 1;
        });
        if (!nearMiss) {
            return false;
        }
    }
    return true;
}

bool accepts(std::string_view original, std::string_view corrected) {
    // Counting on comparison text keeps a change of number style from looking like lost words:
    // "two hundred and five" and "205" both count as one word.
    const std::string s = GrammarMeaningGuard::comparisonText(original);
    const std::string c = GrammarMeaningGuard::comparisonText(corrected);
    const double wS = wordCount(s);
    const double wC = wordCount(c);
    // Needed for a transcript without words: its overlap is 1 and its length limit is 2, so the
    // later tests would let an empty answer through.
    if (UnicodeText::trimmed(corrected).empty()) {
        return false;
    }
    // The overlap alone would miss this: dropping "not" from ten distinct words still keeps a
    // share of 0.9.
    if (!GrammarMeaningGuard::preservesMeaningMarkers(original, corrected)) {
        return false;
    }
    const std::unordered_set<std::string> sourceWords = words(s);
    const std::unordered_set<std::string> answerWords = words(c);
    const double kept = overlap(sourceWords, answerWords);
    if (kept < minimumContentOverlap) {
        return false;
    }
    if (!preservesSourceContent(s, c)) {
        return false;
    }
    // Fewer words: only repeated or redundant ones may have gone.
    if (wS * minimumWordRatio > wC && kept < redundantOverlap) {
        // With 8 source words the limit is 8 * 0.75 = 6, so an answer of 6 is not held to this
        // rule but one of 5 is. With fewer than 20 distinct source words, none may then be
        // missing.
        return false;
    }
    // The same growth bound as in tokenBudget, inclusive: 3 source words allow 5, and 10 allow 15.
    return wC <= std::max(wS * maximumWordRatio, wS + maximumWordSlack);
}

} // namespace vell::GrammarSafetyContract
