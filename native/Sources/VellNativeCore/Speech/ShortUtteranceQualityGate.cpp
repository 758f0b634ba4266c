#include "Speech/ShortUtteranceQualityGate.hpp"

#include "Speech/UnicodeTextUnits.hpp"

namespace vell {

bool ShortUtteranceQualityGate::shouldReject(std::string_view rawText, std::span<const float> samples,
                                             double sampleRate) {
    if (!(sampleRate > 0)) return false;
    const double seconds = static_cast<double>(samples.size()) / sampleRate;
    if (seconds > maximumBriefSpeechSeconds) return false;
    return UnicodeTextUnits::letterOrNumberRuns(rawText).size() >= 3;
}

} // namespace vell
