#include "MLTensor.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace vell {
namespace {

// Rounding a run of values to fp16 (eight lanes at a time where the processor can, then the
// rest) gives exactly what rounding each value alone gives, ties, subnormals and the edge of the
// range included; and a run counts as rounded only when every value already is.
TEST(MLRounding, RunsRoundLikeSingleValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> values = {
        0.0f,
        -0.0f,
        1.0f,
        0.1f,
        1.0f / 3,
        -2.5f,
        65504.0f,
        65519.0f,
        65520.0f,
        -65520.0f,
        1e6f,
        inf,
        -inf,
        std::ldexp(1.0f, -24),
        std::ldexp(1.0f, -25),
        3 * std::ldexp(1.0f, -25),
        std::ldexp(1.0f, -26),
        1.0f + std::ldexp(1.0f, -11),
        1.0f + 3 * std::ldexp(1.0f, -11),
        -(1.0f + std::ldexp(1.0f, -11)),
        6.1e-5f,
        1e-40f,
        -1e-8f,
        2049.0f,
        2051.0f,
    };
    // Every value at every lane and in the tail.
    for (size_t shift = 0; shift < 9; ++shift) {
        std::vector<float> run(shift, 0.5f);
        run.insert(run.end(), values.begin(), values.end());
        std::vector<float> rounded = run;
        roundToFloatType(rounded.data(), rounded.size(), MLDataType::float16);
        for (size_t k = 0; k < run.size(); ++k) {
            const float single = roundToFloatType(run[k], MLDataType::float16);
            EXPECT_EQ(std::bit_cast<uint32_t>(rounded[k]), std::bit_cast<uint32_t>(single))
                << run[k] << " at " << k;
        }
        EXPECT_TRUE(isRoundedToFloatType(rounded.data(), rounded.size(), MLDataType::float16));
        EXPECT_FALSE(isRoundedToFloatType(run.data(), run.size(), MLDataType::float16));
        for (size_t k = 0; k < rounded.size(); ++k) {
            std::vector<float> one = rounded;
            one[k] = std::nextafter(one[k], inf);
            if (std::isinf(rounded[k])) continue;
            EXPECT_FALSE(isRoundedToFloatType(one.data(), one.size(), MLDataType::float16)) << k;
        }
    }
    std::vector<float> nan = {std::nanf(""), 1.0f};
    roundToFloatType(nan.data(), nan.size(), MLDataType::float16);
    EXPECT_TRUE(std::isnan(nan[0]));
    EXPECT_FALSE(isRoundedToFloatType(nan.data(), nan.size(), MLDataType::float16));
    std::vector<float> wide = {0.1f, 1e-40f};
    EXPECT_TRUE(isRoundedToFloatType(wide.data(), wide.size(), MLDataType::float32));
}

} // namespace
} // namespace vell
