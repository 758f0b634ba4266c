/*
 * Covers the two checks around speech recognition. The detection policy turns a probability into a
 * yes or no, raises an error for values that cannot be probabilities, and tells whether an audio
 * buffer holds any signal. The quality gate rejects a transcript with more words than such a short
 * recording could plausibly contain. The tables concentrate on both sides of each limit.
 */
#include "Speech/ShortUtteranceQualityGate.hpp"
#include "Speech/SpeechDetectionPolicy.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace vell {
namespace {

TEST(SpeechDetectionPolicy, ThresholdIsTheSinglePrecisionValue) {
    // Comparing bits instead of a decimal shows a change of even one unit in the last place, which
    // could flip the verdict on a borderline probability.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(SpeechDetectionPolicy::threshold), 0x3F713DFBu);
}

TEST(SpeechDetectionPolicy, ProbabilitiesAtAndAroundTheThreshold) {
    struct Case {
        float probability;
        bool speech;
    };
    // The threshold itself counts as speech, while the next smaller float does not.
    const Case cases[] = {
        {0.942352f, true}, {std::nextafter(0.942352f, 0.0f), false},
        {0.94235f, false}, {1.0f, true},
        {0.0f, false},     {-0.0f, false},
        {0.5f, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeechDetectionPolicy::isSpeech(c.probability), c.speech) << c.probability;
    }
}

TEST(SpeechDetectionPolicy, ProbabilitiesOutsideZeroToOneFailAsDetectionUnavailable) {
    // NaN needs its own row: it compares false with everything, so a plain threshold comparison
    // would quietly report no speech instead of an error.
    const float bad[] = {1.0000001f,
                         std::nextafter(1.0f, 2.0f),
                         -0.0001f,
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};
    for (const float probability : bad) {
        try {
            (void)SpeechDetectionPolicy::isSpeech(probability);
            // Reached only if isSpeech returned a verdict instead of throwing. The failure is not
            // fatal, so the remaining values are still tried.
            ADD_FAILURE() << probability << " was judged";
        } catch (const SpeechEngineError& error) {
            EXPECT_EQ(error, SpeechEngineError::speechDetectionUnavailable()) << probability;
        }
    }
}

TEST(SpeechDetectionPolicy, HasSignalNeedsSixteenKilohertzMonoEvenBytesAndOneNonZeroByte) {
    // 3200 bytes are 1600 samples of 16 bits, or 0.1 s at 16 kHz. With only the last byte set, the
    // signal is missed unless the whole buffer is searched.
    std::vector<std::uint8_t> lastByteOnly(3200, 0);
    lastByteOnly.back() = 1;
    struct Case {
        const char* name;
        std::optional<PCM16Audio> audio;
        bool signal;
    };
    // The rows with a wrong rate, channel count or length contain non-zero bytes, so the format
    // alone must turn them down. Three bytes cannot be whole 16-bit samples.
    const std::vector<Case> cases{
        {"absent", std::nullopt, false},
        {"48 kHz", PCM16Audio({0, 1}, 48'000, 1), false},
        {"stereo", PCM16Audio({0, 1, 0, 1}, 16'000, 2), false},
        {"empty", PCM16Audio({}, 16'000, 1), false},
        {"3 bytes", PCM16Audio({1, 1, 1}, 16'000, 1), false},
        {"all zero", PCM16Audio(std::vector<std::uint8_t>(3200, 0), 16'000, 1), false},
        {"last byte non-zero", PCM16Audio(lastByteOnly, 16'000, 1), true},
        {"first byte non-zero", PCM16Audio({1, 0}, 16'000, 1), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeechDetectionPolicy::hasSignal(c.audio), c.signal) << c.name;
    }
    EXPECT_TRUE(SpeechDetectionPolicy::hasSignal(PCM16Audio(lastByteOnly, 16'000, 1)));
}

TEST(ShortUtteranceQualityGate, RejectsThreeOrMoreWordsFromAtMostThirtyFiveHundredthsOfASecond) {
    struct Case {
        const char* text;
        std::size_t samples;
        double sampleRate;
        bool reject;
    };
    // The limit is inclusive: 5600 / 16000 is exactly 0.35 s and is rejected, while one more
    // sample passes. A rate of zero or below gives no usable duration, so nothing is rejected, but
    // no samples at a valid rate count as 0 s and are. Words are runs of letters and digits, so an
    // apostrophe splits them and punctuation alone is no word.
    const Case cases[] = {
        {"one two three", 5'600, 16'000, true},  // exactly 0.35 s
        {"one two three", 5'601, 16'000, false}, // just over
        {"one two", 100, 16'000, false},
        {"one two three", 100, 0, false},
        {"one two three", 0, 0, false},
        {"one two three", 100, -16'000, false},
        {"one two three", 0, 16'000, true},
        {"don't stop", 100, 16'000, true}, // don, t, stop
        {"hi... there!", 100, 16'000, false},
        {"\xE2\x80\x94 ,, !!", 100, 16'000, false},
        {"caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9", 100, 16'000, true},
        {"3 4 5", 100, 16'000, true},
    };
    for (const auto& c : cases) {
        const std::vector<float> samples(c.samples, 0.1f);
        EXPECT_EQ(ShortUtteranceQualityGate::shouldReject(c.text, samples, c.sampleRate), c.reject)
            << c.text << " / " << c.samples << " @ " << c.sampleRate;
    }
}

TEST(ShortUtteranceQualityGate, RejectionMessageIsTheUserSentence) {
    // The apostrophe is the typographic U+2019, written as its UTF-8 bytes, so a plain ASCII one
    // would not match.
    EXPECT_EQ(
        ShortUtteranceQualityGate::rejectionMessage,
        "Quendle couldn\xE2\x80\x99t confidently recognise that short phrase. Try it once more with a brief "
        "pause before Stop.");
}

} // namespace
} // namespace vell
