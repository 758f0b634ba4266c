/*
 * Each output sample sits at a fractional position counted from the first input frame ever
 * received, so a block is just a window onto one long signal. Appending moves that position on by
 * the input rate over the output rate and maps it into the current block.
 */
#include "Capture/ContinuousPCMResampler.hpp"

#include <cmath>

namespace vell {
namespace {

// The same scale both ways so -1.0 gives -32767; halves round away from zero. Kept in float so
// a sample's value never depends on where a block boundary fell.
std::int16_t toPCM16(float v) noexcept {
    float x;
    if (!std::isfinite(v)) {
        x = 0.0f;
    } else if (v >= 1.0f) {
        x = 32767.0f;
    } else {
        x = std::fmax(v, -1.0f) * 32767.0f;
    }
    return static_cast<std::int16_t>(std::round(x));
}

} // namespace

ContinuousPCMResampler::ContinuousPCMResampler(double inputRate, double outputRate) noexcept
    : step_(inputRate / outputRate) {}

std::vector<std::uint8_t> ContinuousPCMResampler::append(std::span<const float> samples) {
    std::vector<std::uint8_t> out;
    // A step that is NaN, infinite, zero or negative yields no output. An empty block must leave
    // here too, because samples.back() below needs an element.
    if (!(std::isfinite(step_) && step_ > 0.0) || samples.empty()) {
        return out;
    }
    const std::int64_t base = totalFrames_;
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::int64_t end = base + count;
    out.reserve(2 * (static_cast<std::size_t>(static_cast<double>(count) / step_) + 2));

    while (nextPosition_ <= static_cast<double>(end - 1)) {
        const auto i = static_cast<std::int64_t>(std::floor(nextPosition_));
        const std::int64_t local = i - base;
        float s0;
        // The position can lie between two blocks. With step 0.75 and a first block of 4 frames,
        // output stops before position 3.75; the next block has base 4, so local is -1 and the
        // sample blends the saved frame 3 with samples[0].
        if (local == -1 && previous_) {
            s0 = *previous_;
        } else if (local < 0 || local >= count) {
            break;
        } else {
            s0 = samples[static_cast<std::size_t>(local)];
        }
        const auto frac = static_cast<float>(nextPosition_ - static_cast<double>(i));
        if (frac > 0.0f && local + 1 >= count) {
            break; // the second sample arrives with the next block
        }
        const float s1 = frac == 0.0f ? s0 : samples[static_cast<std::size_t>(local + 1)];
        const float v = s0 + (s1 - s0) * frac;
        const auto value = static_cast<std::uint16_t>(toPCM16(v));
        // Low byte first: -32767 is 0x8001 and goes out as 01 80.
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        nextPosition_ += step_;
    }

    previous_ = samples.back();
    totalFrames_ = end;
    return out;
}

} // namespace vell
