#include "VellNativeRecognitionWorker/VellTimedWord.hpp"

#include "Base/UnicodeText.hpp"

#include <algorithm>

namespace vell {
namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81"; // U+2581

std::string withoutWordStartMarks(std::string text) {
    for (std::size_t at = text.find(kWordStart); at != std::string::npos; at = text.find(kWordStart, at))
        text.erase(at, kWordStart.size());
    return text;
}

} // namespace

std::string VellTimedWord::normalize(std::string_view text) {
    std::string normalized;
    for (const icu::UnicodeString& character :
         UnicodeText::graphemes(UnicodeText::lowercased(UnicodeText::fromUtf8(text))))
        if (!character.isEmpty() && UnicodeText::isLetterOrNumberScalar(character.char32At(0)))
            normalized += UnicodeText::toUtf8(character);
    return normalized;
}

std::vector<VellTimedWord> VellTimedWord::words(std::span<const ParakeetTokenTiming> timings, double offset) {
    std::vector<VellTimedWord> words;
    std::string text;
    std::vector<float> confidences;
    double start = 0;
    double end = 0;
    const auto finish = [&] {
        VellTimedWord word;
        float sum = 0;
        for (const float confidence : confidences)
            sum += confidence;
        word.confidence = confidences.empty() ? 1.0f : sum / static_cast<float>(confidences.size());
        word.normalized = normalize(text);
        word.text = text;
        word.startTime = offset + start;
        word.endTime = offset + end;
        words.push_back(std::move(word));
    };
    for (const ParakeetTokenTiming& timing : timings) {
        const std::string& token = timing.token;
        if (token.starts_with(kWordStart) || token.starts_with(' ')) {
            if (!text.empty()) finish();
            text = withoutWordStartMarks(UnicodeText::trimmed(token, UnicodeText::TrimSet::whitespace));
            confidences.assign(1, timing.confidence);
            start = timing.startTime;
            end = timing.endTime;
        } else {
            if (text.empty()) start = timing.startTime;
            text += token;
            confidences.push_back(timing.confidence);
            end = timing.endTime;
        }
    }
    if (!text.empty()) finish();
    std::erase_if(words, [](const VellTimedWord& word) { return word.normalized.empty(); });
    return words;
}

} // namespace vell
