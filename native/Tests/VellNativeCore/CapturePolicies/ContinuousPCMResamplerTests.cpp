/*
 * Feeds float blocks to ContinuousPCMResampler and checks the 16-bit samples that come back: which
 * input positions are taken, how they are interpolated, scaled and rounded, and what carries over
 * between calls. Sample values are read through decode, which assumes a byte order, so that order
 * is pinned separately on raw bytes. Position and last sample live in the resampler, so runs that
 * are compared use separate instances.
 */
#include "Capture/ContinuousPCMResampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vell {
namespace {

// Joins pairs low byte first. The cast through uint16_t to int16_t restores the sign: 0x01, 0x80
// becomes 0x8001 and then -32767. With an odd length the expectation fails and the last byte is
// skipped.
std::vector<int> decode(const std::vector<std::uint8_t>& bytes) {
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::vector<int> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    }
    return out;
}

std::vector<int> append(ContinuousPCMResampler& r, std::vector<float> samples) {
    return decode(r.append(samples));
}

TEST(ContinuousPCMResampler, ThreeToOneTakesEveryThirdSampleAcrossBlocks) {
    std::vector<float> all(12);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<float>(i) / 16.0f;
    }
    ContinuousPCMResampler split(48000, 16000);
    auto first = append(split, {all.begin(), all.begin() + 6});
    auto second = append(split, {all.begin() + 6, all.end()});
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 2u);

    ContinuousPCMResampler whole(48000, 16000);
    auto once = append(whole, all);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, once);
    // Positions 0, 3, 6, 9: 0/16, 3/16, 6/16, 9/16 of 32767, rounded.
    EXPECT_EQ(once, (std::vector<int>{0, 6144, 12288, 18431}));
}

TEST(ContinuousPCMResampler, PositionBetweenBlocksInterpolatesFromPreviousSample) {
    ContinuousPCMResampler r(3, 2); // step 1.5
    // Position 1.5 needs the sample at index 2, which the next block brings, so the first call
    // yields position 0 alone.
    EXPECT_EQ(append(r, {0.0f, 1.0f}), (std::vector<int>{0}));
    // 1.5 lies between 1.0 and 0.5 (0.75 -> 24575.25); 3.0 is 0.5 -> 16383.5 -> 16384.
    EXPECT_EQ(append(r, {0.5f, 0.5f}), (std::vector<int>{24575, 16384}));
}

TEST(ContinuousPCMResampler, ScalesSymmetricallyAndRoundsHalvesAwayFromZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        int out;
    };
    const Case cases[] = {{1.5f, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {-1.5f, -32767}, {nan, 0},  {inf, 0},
                          {-inf, 0},     {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0},       {-0.0f, 0}};
    for (const auto& c : cases) {
        // A new instance per case keeps earlier samples out of the result.
        ContinuousPCMResampler r(16000, 16000);
        EXPECT_EQ(append(r, {c.in}), (std::vector<int>{c.out})) << c.in;
    }
}

TEST(ContinuousPCMResampler, EmptyBlockChangesNothing) {
    ContinuousPCMResampler a(3, 2);
    ContinuousPCMResampler b(3, 2);
    EXPECT_EQ(append(a, {0.0f, 1.0f}), append(b, {0.0f, 1.0f}));
    EXPECT_TRUE(a.append({}).empty());
    // With previous and the frame count untouched, the next block continues exactly as without the empty one.
    EXPECT_EQ(append(a, {0.5f, 0.5f}), append(b, {0.5f, 0.5f}));
}

TEST(ContinuousPCMResampler, InvalidRatesNeverProduceOrAdvance) {
    const std::pair<double, double> rates[] = {{48000, 0}, {-48000, 16000}, {0, 16000}, {NAN, 16000}};
    for (const auto& [in, out] : rates) {
        ContinuousPCMResampler r(in, out);
        for (int i = 0; i < 3; ++i) {
            // At valid rates of 48000 to 16000, 480 samples would give 160 outputs, so an empty
            // result means the block was refused.
            EXPECT_TRUE(r.append(std::vector<float>(480, 0.25f)).empty()) << in << " " << out;
        }
    }
}

TEST(ContinuousPCMResampler, BytesAreLittleEndian) {
    ContinuousPCMResampler r(16000, 16000);
    // -1.0 scales to -32767, which is 0x8001, so the low byte 0x01 comes first.
    EXPECT_EQ(r.append(std::vector<float>{-1.0f}), (std::vector<std::uint8_t>{0x01, 0x80}));
}

} // namespace
} // namespace vell
