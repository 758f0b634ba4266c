/*
 * Checks the path from sound energy to automatic stop: an RMS value, its level between 0 and 1,
 * the fixed speech and timeout rules, and the detector that adapts to background noise. The
 * detector keeps state between calls: a calibration phase, a noise floor and a speech candidate.
 * The order of levels and clock steps in its tests therefore matters, and durations follow the
 * uptime clock.
 */
#include "Capture/MicrophoneSignal.hpp"
#include "Capture/SilenceAutoStopDetector.hpp"
#include "Capture/SilenceAutoStopPolicy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vell {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(MicrophoneSignal, RmsRefusesEmptyNegativeAndNonFiniteSums) {
    // The first argument is a sum of squares: 8 over 2 samples has a mean of 4, so the RMS is 2.
    EXPECT_EQ(MicrophoneSignal::rms(8, 2), 2.0);
    EXPECT_EQ(MicrophoneSignal::rms(-0.0, 4), 0.0);
    EXPECT_EQ(MicrophoneSignal::rms(8, 0), 0.0);
    EXPECT_EQ(MicrophoneSignal::rms(8, -1), 0.0);
    EXPECT_EQ(MicrophoneSignal::rms(-1, 2), 0.0);
    EXPECT_EQ(MicrophoneSignal::rms(inf, 2), 0.0);
    EXPECT_EQ(MicrophoneSignal::rms(nan, 2), 0.0);
}

TEST(MicrophoneSignal, LevelIsLinearInDecibelsBetweenMinus60AndMinus12) {
    EXPECT_EQ(MicrophoneSignal::level(1), 1.0);
    EXPECT_EQ(MicrophoneSignal::level(std::pow(10.0, -12.0 / 20.0)), 1.0);
    EXPECT_EQ(MicrophoneSignal::level(0.001), 0.0);
    EXPECT_EQ(MicrophoneSignal::level(0.0001), 0.0);
    // 0.01 is -40 dB, which lies 20 dB above the lower end of a 48 dB range, so the level is
    // 20/48.
    EXPECT_NEAR(MicrophoneSignal::level(0.01), 20.0 / 48.0, 1e-12);
    EXPECT_NEAR(MicrophoneSignal::level(0.1), 40.0 / 48.0, 1e-12);
    for (double r : {0.0, -0.5, inf, -inf, nan}) {
        EXPECT_EQ(MicrophoneSignal::level(r), 0.0) << r;
    }
    // 4.0 is about +12 dB and is capped at full level.
    EXPECT_EQ(MicrophoneSignal::level(4.0), 1.0);
}

TEST(SilenceAutoStopPolicy, SpeechLevelAndInclusiveTimeout) {
    EXPECT_TRUE(SilenceAutoStopPolicy::detectsSpeech(0.18));
    EXPECT_TRUE(SilenceAutoStopPolicy::detectsSpeech(1.0));
    EXPECT_FALSE(SilenceAutoStopPolicy::detectsSpeech(0.1799));
    EXPECT_FALSE(SilenceAutoStopPolicy::detectsSpeech(inf));
    EXPECT_FALSE(SilenceAutoStopPolicy::detectsSpeech(nan));

    // The timeout is 30 s and includes its end. While the first argument is false, no amount of
    // elapsed time stops the recording.
    EXPECT_TRUE(SilenceAutoStopPolicy::shouldStop(true, 100.0, 130.0));
    EXPECT_FALSE(SilenceAutoStopPolicy::shouldStop(true, 100.0, 129.999));
    EXPECT_FALSE(SilenceAutoStopPolicy::shouldStop(false, 100.0, 130.0));
    EXPECT_FALSE(SilenceAutoStopPolicy::shouldStop(false, 100.0, 1e9));
}

TEST(SilenceAutoStopDetector, CalibratesThenNeedsSustainedSpeech) {
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    EXPECT_FALSE(detector.registersSpeech(0.05)); // opens calibration only
    clock.advance(0.5);
    EXPECT_FALSE(detector.registersSpeech(0.04));
    EXPECT_EQ(detector.noiseFloor(), 0.04);
    clock.advance(0.5);
    EXPECT_FALSE(detector.registersSpeech(0.3)); // candidate starts at 1.0 s
    clock.advance(0.1);
    EXPECT_FALSE(detector.registersSpeech(0.3));
    // The candidate is now 0.3 s old, past the 0.25 s that speech has to last; at 0.1 s it was too
    // young.
    clock.advance(0.2);
    EXPECT_TRUE(detector.registersSpeech(0.3));
    clock.advance(0.1);
    EXPECT_TRUE(detector.registersSpeech(0.9));  // stays true while the level holds
    EXPECT_EQ(detector.noiseFloor(), 0.04);      // speech never raises the floor
    EXPECT_FALSE(detector.registersSpeech(0.1)); // a dip clears the candidate
    // The dip discarded the earlier candidate, so this level begins a new one and has to last
    // again.
    EXPECT_FALSE(detector.registersSpeech(0.3));
}

TEST(SilenceAutoStopDetector, NoCalibrationLevelsLeavesTheMinimumThreshold) {
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    EXPECT_FALSE(detector.registersSpeech(0.05));
    clock.advance(2.0);
    EXPECT_FALSE(detector.registersSpeech(0.17));
    // The first level merely opened calibration and the next came after it had closed, so no floor
    // was measured. The threshold is then 0.18, which 0.17 misses and 0.18 meets.
    EXPECT_EQ(detector.noiseFloor(), inf);
    EXPECT_FALSE(detector.registersSpeech(0.18));
    clock.advance(0.25);
    EXPECT_TRUE(detector.registersSpeech(0.18));
}

TEST(SilenceAutoStopDetector, HighFloorRaisesThresholdAndDriftsOnQuietLevels) {
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    detector.reset(); // calibration starts now, so this level already counts
    EXPECT_FALSE(detector.registersSpeech(0.3));
    clock.advance(1.0);
    // Threshold 0.34: 0.32 is quiet, moves the floor by 2 % and clears any candidate.
    EXPECT_FALSE(detector.registersSpeech(0.32));
    // The floor moves 2 % of the way to the quiet level: 0.3 + 0.02 * (0.32 - 0.3) = 0.3004.
    EXPECT_NEAR(detector.noiseFloor(), 0.3004, 1e-12);
    EXPECT_FALSE(detector.registersSpeech(0.35));
    clock.advance(0.25);
    EXPECT_TRUE(detector.registersSpeech(0.35));
}

TEST(SilenceAutoStopDetector, ZeroFloorIsReplacedByFirstQuietLevel) {
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    detector.registersSpeech(0.0);
    clock.advance(0.5);
    detector.registersSpeech(0.0);
    EXPECT_EQ(detector.noiseFloor(), 0.0);
    clock.advance(0.5);
    detector.registersSpeech(0.1);
    // A 2 % step from zero would give just 0.002; a zero floor takes the quiet level as it is.
    EXPECT_EQ(detector.noiseFloor(), 0.1);
}

TEST(SilenceAutoStopDetector, RefusesInvalidLevelsWithoutChangingState) {
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    // Had one of these opened calibration, the -0.0 below would count as a measured level and the
    // floor would end at 0 instead of 0.05.
    for (double bad : {nan, inf, -0.01}) {
        EXPECT_FALSE(detector.registersSpeech(bad));
    }
    EXPECT_FALSE(detector.registersSpeech(-0.0)); // accepted: opens calibration
    clock.advance(0.5);
    detector.registersSpeech(0.05);
    clock.advance(0.6);
    EXPECT_FALSE(detector.registersSpeech(0.5));
    clock.advance(0.25);
    EXPECT_FALSE(detector.registersSpeech(nan)); // does not clear the candidate
    EXPECT_TRUE(detector.registersSpeech(0.5));
    EXPECT_EQ(detector.noiseFloor(), 0.05);
}

TEST(SilenceAutoStopDetector, WallClockStepsDoNotMoveItsDurations) {
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    detector.registersSpeech(0.05);
    clock.setWall(clock.wall() + 3600.0); // a time sync jumps the date forward an hour
    // No uptime has passed, so this level still falls within calibration and becomes the floor
    // despite the jump of an hour.
    EXPECT_FALSE(detector.registersSpeech(0.02));
    EXPECT_EQ(detector.noiseFloor(), 0.02); // still calibrating
    clock.setWall(clock.wall() - 7200.0);
    clock.advance(1.0);
    EXPECT_FALSE(detector.registersSpeech(0.5));
    clock.advance(0.25);
    EXPECT_TRUE(detector.registersSpeech(0.5));
}

} // namespace
} // namespace vell
