#include "Speech/SpeechDetectionPolicy.hpp"

#include "Speech/SpeechEngineError.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vell {

static_assert(std::bit_cast<std::uint32_t>(SpeechDetectionPolicy::threshold) == 0x3F713DFBu);

bool SpeechDetectionPolicy::isSpeech(float probability) {
    if (!std::isfinite(probability) || probability < 0.0f || probability > 1.0f) {
        throw SpeechEngineError::speechDetectionUnavailable();
    }
    return probability >= threshold;
}

bool SpeechDetectionPolicy::hasSignal(const PCM16Audio& audio) noexcept {
    if (audio.sampleRate != 16'000.0 || audio.channels != 1) return false;
    if (audio.samples.empty() || audio.samples.size() % 2 != 0) return false;
    return std::any_of(audio.samples.begin(), audio.samples.end(),
                       [](std::uint8_t byte) { return byte != 0; });
}

bool SpeechDetectionPolicy::hasSignal(const std::optional<PCM16Audio>& audio) noexcept {
    return audio && hasSignal(*audio);
}

} // namespace vell
