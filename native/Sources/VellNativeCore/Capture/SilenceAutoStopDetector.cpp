#include "Capture/SilenceAutoStopDetector.hpp"

#include "Capture/SilenceAutoStopPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace vell {

void SilenceAutoStopDetector::reset(double at) noexcept {
    startedAt_ = at;
    noiseFloor_ = std::numeric_limits<double>::infinity();
    speechCandidateStartedAt_.reset();
}

bool SilenceAutoStopDetector::registersSpeech(double level, double now) noexcept {
    if (std::isnan(level) || level == std::numeric_limits<double>::infinity() || level < 0.0) {
        return false;
    }
    if (!startedAt_) {
        // The first level only opens the calibration window.
        reset(now);
        return false;
    }
    if (now - *startedAt_ < calibrationDuration) {
        noiseFloor_ = std::min(noiseFloor_, level);
        return false;
    }
    const double threshold = std::isfinite(noiseFloor_)
                                 ? std::max(noiseFloor_ + SilenceAutoStopPolicy::speechNoiseMargin,
                                            SilenceAutoStopPolicy::minimumSpeechLevel)
                                 : SilenceAutoStopPolicy::minimumSpeechLevel;
    if (level < threshold) {
        // Only quiet levels move the floor, slowly, so speech never raises it.
        noiseFloor_ = noiseFloor_ == 0.0 ? level : 0.98 * noiseFloor_ + 0.02 * level;
        speechCandidateStartedAt_.reset();
        return false;
    }
    if (!speechCandidateStartedAt_) {
        speechCandidateStartedAt_ = now;
        return false;
    }
    return now - *speechCandidateStartedAt_ >= sustainedSpeechDuration;
}

} // namespace vell
