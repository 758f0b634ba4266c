// The resampler and the level policies fed real speech made with espeak-ng and sox.
#include "Capture/ContinuousPCMResampler.hpp"
#include "Capture/MicrophoneSignal.hpp"
#include "Capture/SilenceAutoStopDetector.hpp"
#include "Capture/SilenceAutoStopPolicy.hpp"
#include "SpeechAudioFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <span>

namespace vell {
namespace {

using testing::speechAudio;

// Feeds the input through one resampler in random blocks of 0 to maxBlock samples, so state has to
// carry over between append calls. An empty block leaves the position unchanged and the loop draws
// again, which means maxBlock must be at least 1 for it to finish.
std::vector<std::uint8_t> resampleInBlocks(std::span<const float> input, double inputRate, std::mt19937& rng,
                                           std::size_t maxBlock) {
    ContinuousPCMResampler r(inputRate, 16000);
    std::uniform_int_distribution<std::size_t> size(0, maxBlock);
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t n = std::min(size(rng), input.size() - at);
        const auto bytes = r.append(input.subspan(at, n));
        out.insert(out.end(), bytes.begin(), bytes.end());
        at += n;
    }
    return out;
}

// Gives the reference output: the same conversion with one append call and so no block boundaries.
std::vector<std::uint8_t> resampleWhole(std::span<const float> input, double inputRate) {
    ContinuousPCMResampler r(inputRate, 16000);
    return r.append(input);
}

TEST(ResamplerOnSpeech, OutputIsTheSameHoweverTheInputIsSplit) {
    const auto& audio = speechAudio();
    // More than 3 s of sound is required, so an empty or cut-off recording cannot pass the
    // comparisons below. It also keeps size() - 1 from wrapping round.
    ASSERT_GT(audio.speech48.size(), 48000u * 3);
    struct Source {
        std::span<const float> samples;
        double rate;
    };
    // 44.1 kHz gives fractional positions, so samples straddling a boundary use the carried sample.
    for (const Source& source : {Source{audio.speech48, 48000}, Source{audio.speech44, 44100}}) {
        const auto whole = resampleWhole(source.samples, source.rate);
        // Outputs lie at input positions 0, step, 2 × step and so on, up to the last sample. At 48
        // kHz the step is 3, so 10 input samples give floor(9 / 3) + 1 = 4 outputs, at 0, 3, 6 and
        // 9.
        const auto expectedSamples =
            static_cast<std::size_t>(
                std::floor(static_cast<double>(source.samples.size() - 1) / (source.rate / 16000))) +
            1;
        // Each output sample is two bytes, hence the division.
        EXPECT_NEAR(static_cast<double>(whole.size() / 2), static_cast<double>(expectedSamples), 1.0);
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
            // A fixed seed lets a failing split be repeated. Seeds 2 and 4 use blocks of at most 3
            // samples, the odd seeds blocks of up to 2000.
            std::mt19937 rng(seed);
            // Tiny blocks (including empty and single samples) and capture-sized ones.
            const std::size_t maxBlock = seed % 2 == 0 ? 3 : 2000;
            EXPECT_EQ(resampleInBlocks(source.samples, source.rate, rng, maxBlock), whole)
                << "rate " << source.rate << " seed " << seed;
        }
    }
}

TEST(ResamplerOnSpeech, AgreesWithSoxsConversionTo16kHz) {
    const auto& audio = speechAudio();
    const auto bytes = resampleWhole(audio.speech48, 48000);
    std::vector<double> ours;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The bytes are little-endian, low byte first. Going through uint16_t and then int16_t
        // restores the sign: FE FF becomes 0xFFFE, which is -2.
        ours.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    }
    const auto& sox = audio.soxSpeech16;
    // The two converters may differ by a sample or two at the end, so only the common length is
    // compared.
    ASSERT_NEAR(static_cast<double>(ours.size()), static_cast<double>(sox.size()), 2.0);
    const std::size_t n = std::min(ours.size(), sox.size());
    double dot = 0, oursSq = 0, soxSq = 0, diffSq = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = ours[i];
        const double b = sox[i];
        dot += a * b;
        oursSq += a * a;
        soxSq += b * b;
        diffSq += (a - b) * (a - b);
    }
    // Correlation ignores scale, so the other two measures are needed as well. Output at exactly
    // half volume would have correlation 1 but a relative error and an RMS ratio of 0.5. A time
    // shift, in contrast, lowers the correlation.
    const double correlation = dot / std::sqrt(oursSq * soxSq);
    const double relativeError = std::sqrt(diffSq / soxSq);
    // Linear interpolation has no anti-aliasing filter: the voice's energy above 8 kHz folds back,
    // so the two differ by several percent, but they must be the same signal, in step and at one scale.
    EXPECT_GT(correlation, 0.99);
    EXPECT_LT(relativeError, 0.15);
    EXPECT_NEAR(std::sqrt(oursSq / soxSq), 1.0, 0.05);
    std::cout << "correlation " << correlation << ", relative RMS difference " << relativeError << "\n";
}

// Levels of 10 ms blocks, as the capture worker meters them.
std::vector<double> blockLevels(std::span<const float> samples) {
    std::vector<double> levels;
    // 480 samples are 10 ms at 48 kHz, so this helper fits only 48 kHz input. An incomplete last
    // block is dropped: 1000 samples give 2 levels.
    constexpr std::size_t block = 480;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        double sum = 0;
        for (std::size_t i = at; i < at + block; ++i) {
            sum += static_cast<double>(samples[i]) * samples[i];
        }
        levels.push_back(MicrophoneSignal::level(MicrophoneSignal::rms(sum, block)));
    }
    return levels;
}

// Keeps two separate judgements: the times come from the stateful detector, heardSpeech from the
// policy's check of single levels. Both times stay empty if the detector never registers speech.
struct Registration {
    std::optional<double> firstSpeech; // seconds into the file
    std::optional<double> lastSpeech;
    bool heardSpeech = false;
};

// Plays the levels into the detector in simulated time, 10 ms per level. The detector must have
// been built on the same clock, since this function is what moves that clock forward. The returned
// times count from the clock's value on entry, not from zero uptime.
Registration feed(const std::vector<double>& levels, ManualClock& clock, SilenceAutoStopDetector& detector) {
    const double start = clock.uptime();
    Registration r;
    for (double level : levels) {
        if (detector.registersSpeech(level)) {
            // Read before the clock advances, so the time is the start of the block: the level at
            // index 205 is reported as about 2.05 s.
            const double at = clock.uptime() - start;
            if (!r.firstSpeech) {
                r.firstSpeech = at;
            }
            r.lastSpeech = at;
        }
        r.heardSpeech = r.heardSpeech || SilenceAutoStopPolicy::detectsSpeech(level);
        clock.advance(0.01);
    }
    return r;
}

TEST(LevelOnSpeech, SpeechRegistersShortlyAfterOnset) {
    const auto& audio = speechAudio();
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    const auto levels = blockLevels(audio.speech48);
    // Before the sentence the noise sits well below the speech threshold.
    for (std::size_t i = 0; i < static_cast<std::size_t>((audio.onsetSeconds - 0.05) * 100); ++i) {
        ASSERT_FALSE(SilenceAutoStopPolicy::detectsSpeech(levels[i])) << "block " << i;
    }
    const auto r = feed(levels, clock, detector);
    ASSERT_TRUE(r.firstSpeech.has_value());
    std::cout << "onset " << audio.onsetSeconds << " s, registered " << *r.firstSpeech << " s\n";
    EXPECT_TRUE(r.heardSpeech);
    // The lower bound means that the first loud block alone must not register; the upper bound
    // limits the delay. For an onset of 2.058 s, registration has to fall between 2.248 s and
    // 2.558 s.
    EXPECT_GE(*r.firstSpeech, audio.onsetSeconds + 0.19);
    EXPECT_LE(*r.firstSpeech, audio.onsetSeconds + 0.5);
    // The noise floor was learned from the noise, not raised by the voice.
    EXPECT_LT(detector.noiseFloor(), 0.14);
}

TEST(LevelOnSpeech, DigitalSilenceNeverRegistersAndStopsAfterThirtySeconds) {
    const auto& audio = speechAudio();
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    const double listeningBegan = clock.uptime();
    const auto zeros = blockLevels(audio.zeros48);
    // Three passes over 10 s of zeros make 30 s; nothing ever counts as speech.
    std::optional<double> stoppedAfter;
    // A fourth pass goes beyond the 30 s limit, so there is room for the stop to occur and the
    // silence checks continue after it. Only the first stop time is kept.
    for (int pass = 0; pass < 4; ++pass) {
        for (double level : zeros) {
            EXPECT_EQ(level, 0.0);
            EXPECT_FALSE(detector.registersSpeech(level));
            EXPECT_FALSE(SilenceAutoStopPolicy::detectsSpeech(level));
            clock.advance(0.01);
            if (!stoppedAfter && SilenceAutoStopPolicy::shouldStop(true, listeningBegan, clock.uptime())) {
                stoppedAfter = clock.uptime() - listeningBegan;
            }
        }
    }
    ASSERT_TRUE(stoppedAfter.has_value());
    // Adding 0.01 three thousand times may land slightly below 30, which would put the stop one
    // block later. The tolerance is therefore one 10 ms step plus a little rounding.
    EXPECT_NEAR(*stoppedAfter, 30.0, 0.011);
}

TEST(LevelOnSpeech, SilenceAfterSpeechStopsThirtySecondsAfterTheLastSpeech) {
    const auto& audio = speechAudio();
    ManualClock clock;
    SilenceAutoStopDetector detector(clock);
    const double start = clock.uptime();
    const auto r = feed(blockLevels(audio.speech48), clock, detector);
    ASSERT_TRUE(r.lastSpeech.has_value());
    // feed() returns times relative to its start, while shouldStop is given absolute uptimes, so
    // the start is added back.
    const double lastSpeechAt = start + *r.lastSpeech;
    const auto zeros = blockLevels(audio.zeros48);
    // Check every 0.5 s like the controller; the wall clock jumps back a day half way through.
    std::optional<double> stoppedAt;
    for (int pass = 0; pass < 4 && !stoppedAt; ++pass) {
        for (std::size_t i = 0; i < zeros.size() && !stoppedAt; ++i) {
            EXPECT_FALSE(detector.registersSpeech(zeros[i]));
            clock.advance(0.01);
            if (pass == 1 && i == 0) {
                // The stop is computed from uptime alone, so moving the wall clock back by 86400 s
                // must not delay it or bring it forward.
                clock.setWall(clock.wall() - 86400.0);
            }
            // One pass has 1000 blocks, a multiple of 50, so the checks stay 0.5 s apart across
            // passes. The stop can then come at most about 0.5 s late, which the 30.6 bound below
            // allows for.
            if (i % 50 == 0 && SilenceAutoStopPolicy::shouldStop(true, lastSpeechAt, clock.uptime())) {
                stoppedAt = clock.uptime();
            }
        }
    }
    ASSERT_TRUE(stoppedAt.has_value());
    EXPECT_GE(*stoppedAt - lastSpeechAt, 30.0);
    EXPECT_LE(*stoppedAt - lastSpeechAt, 30.6);
}

} // namespace
} // namespace vell
