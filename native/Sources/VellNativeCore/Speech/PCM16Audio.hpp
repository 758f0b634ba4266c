#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vell {

// Signed 16-bit little-endian PCM. Any values can be held; the operations that need
// 16 kHz mono check the format themselves. At 16 kHz mono one second is 32,000 bytes.
struct PCM16Audio {
    std::vector<std::uint8_t> samples;
    double sampleRate = 0;
    int channels = 0;

    PCM16Audio() = default;
    PCM16Audio(std::vector<std::uint8_t> samples, double sampleRate, int channels)
        : samples(std::move(samples)), sampleRate(sampleRate), channels(channels) {}

    friend bool operator==(const PCM16Audio&, const PCM16Audio&) = default;
};

} // namespace vell
