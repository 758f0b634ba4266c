#pragma once

#include "Speech/PCM16Audio.hpp"

#include <optional>

namespace vell {

// The voice-activity threshold, the judgement of one speech probability, and whether a
// recording holds any signal at all.
struct SpeechDetectionPolicy {
    // The single-precision value nearest to 0.942352 (bit pattern 0x3F713DFB).
    static constexpr float threshold = 0.942352f;

    // probability >= threshold. Throws SpeechEngineError::speechDetectionUnavailable for a
    // probability outside 0...1 (NaN and infinities included; negative zero passes).
    static bool isSpeech(float probability);

    // True only for 16 kHz mono audio with a non-empty, even byte count and a non-zero byte.
    static bool hasSignal(const PCM16Audio& audio) noexcept;
    static bool hasSignal(const std::optional<PCM16Audio>& audio) noexcept;
};

} // namespace vell
