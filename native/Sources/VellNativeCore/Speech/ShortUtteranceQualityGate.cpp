#include "Speech/ShortUtteranceQualityGate.hpp"

#include "Base/UnicodeText.hpp"

namespace vell {

bool ShortUtteranceQualityGate::shouldReject(std::string_view rawText, std::span<const float> samples,
                                             double sampleRate) {
    if (!(sampleRate > 0)) return false;
    const double seconds = static_cast<double>(samples.size()) / sampleRate;
    if (seconds > maximumBriefSpeechSeconds) return false;
    return UnicodeText::letterOrNumberWords(UnicodeText::fromUtf8(rawText)).size() >= 3;
}

} // namespace vell
