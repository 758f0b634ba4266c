#pragma once

#include "Base/Clock.hpp"

#include <limits>
#include <optional>

namespace vell {

// Speech detector of one recording: learns the room's noise floor during the first second, then
// reports speech once the level has stayed at or above an adaptive threshold for 0.2 s.
// Durations are measured on the clock's monotonic uptime, never on wall-clock dates.
class SilenceAutoStopDetector {
  public:
    static constexpr double calibrationDuration = 1.0;
    static constexpr double sustainedSpeechDuration = 0.2;

    explicit SilenceAutoStopDetector(const Clock& clock = SystemClock::shared()) noexcept : clock_(&clock) {}

    // Starts calibration now; the next level already counts toward the floor.
    void reset() noexcept { reset(clock_->uptime()); }
    void reset(double at) noexcept;

    // Feeds one meter level read now; true when it completes or continues sustained speech.
    bool registersSpeech(double level) noexcept { return registersSpeech(level, clock_->uptime()); }
    // The same with an explicit uptime reading in seconds.
    bool registersSpeech(double level, double at) noexcept;

    double noiseFloor() const noexcept { return noiseFloor_; }

  private:
    const Clock* clock_;
    std::optional<double> startedAt_;
    double noiseFloor_ = std::numeric_limits<double>::infinity();
    std::optional<double> speechCandidateStartedAt_;
};

} // namespace vell
