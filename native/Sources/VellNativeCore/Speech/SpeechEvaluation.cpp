#include "Speech/SpeechEvaluation.hpp"

#include "Base/UnicodeText.hpp"

#include <algorithm>
#include <cstddef>

namespace vell {
namespace {

// Levenshtein distance keeping one row of the table; units compare under canonical equivalence.
double errorRate(std::vector<std::string> reference, std::vector<std::string> recognised) {
    if (reference.empty()) return recognised.empty() ? 0.0 : 1.0;
    for (auto& unit : reference)
        unit = UnicodeText::toUtf8(UnicodeText::nfc(UnicodeText::fromUtf8(unit)));
    for (auto& unit : recognised)
        unit = UnicodeText::toUtf8(UnicodeText::nfc(UnicodeText::fromUtf8(unit)));

    const std::size_t n = recognised.size();
    std::vector<std::size_t> row(n + 1);
    for (std::size_t j = 0; j <= n; ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t aboveLeft = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= n; ++j) {
            const std::size_t above = row[j];
            const std::size_t substitution = reference[i - 1] == recognised[j - 1] ? 0 : 1;
            row[j] = std::min({row[j - 1] + 1, above + 1, aboveLeft + substitution});
            aboveLeft = above;
        }
    }
    return static_cast<double>(row[n]) / static_cast<double>(reference.size());
}

bool isSpellingPunctuation(const icu::UnicodeString& character) {
    return character == u"@" || character == u"." || character == u"_" || character == u"-";
}

std::vector<std::string> toUtf8(const std::vector<icu::UnicodeString>& units) {
    std::vector<std::string> out;
    out.reserve(units.size());
    for (const auto& unit : units)
        out.push_back(UnicodeText::toUtf8(unit));
    return out;
}

} // namespace

double SpeechEvaluation::wordErrorRate(std::string_view expected, std::string_view actual) {
    return errorRate(words(expected), words(actual));
}

double SpeechEvaluation::characterErrorRate(std::string_view expected, std::string_view actual) {
    return errorRate(spellingCharacters(expected), spellingCharacters(actual));
}

std::vector<std::string> SpeechEvaluation::words(std::string_view text) {
    return toUtf8(UnicodeText::letterOrNumberWords(UnicodeText::lowercased(UnicodeText::fromUtf8(text))));
}

std::vector<std::string> SpeechEvaluation::spellingCharacters(std::string_view text) {
    std::vector<std::string> kept;
    for (const auto& character :
         UnicodeText::graphemes(UnicodeText::uppercased(UnicodeText::fromUtf8(text)))) {
        if (UnicodeText::isLetterOrNumberScalar(character.char32At(0)) || isSpellingPunctuation(character)) {
            kept.push_back(UnicodeText::toUtf8(character));
        }
    }
    return kept;
}

} // namespace vell
