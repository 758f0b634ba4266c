#pragma once

#include <span>
#include <string_view>

namespace vell {

// Rejects a text of several words recognised from a fraction of a second of audio.
struct ShortUtteranceQualityGate {
    static constexpr double maximumBriefSpeechSeconds = 0.35;

    // The text of the SpeechEngineError::unrecognized raised for a rejected pass.
    static constexpr std::string_view rejectionMessage =
        "Quendle couldn\u2019t confidently recognise that short phrase. Try it once more with a brief pause "
        "before "
        "Stop.";

    // True when the text holds at least 3 words (runs of letters and numbers, so "don't"
    // counts two), the sample rate is above 0 and the audio lasts at most 0.35 s.
    static bool shouldReject(std::string_view rawText, std::span<const float> samples, double sampleRate);
};

} // namespace vell
