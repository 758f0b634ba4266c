#include "Capture/SilenceAutoStopPolicy.hpp"

#include <cmath>

namespace vell::SilenceAutoStopPolicy {

bool detectsSpeech(double level) noexcept {
    return std::isfinite(level) && level >= minimumSpeechLevel;
}

bool shouldStop(bool enabled, double lastSpeechAt, double now) noexcept {
    return enabled && now - lastSpeechAt >= timeout;
}

} // namespace vell::SilenceAutoStopPolicy
