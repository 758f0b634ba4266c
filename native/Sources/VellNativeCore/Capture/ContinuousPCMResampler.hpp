#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vell {

// Turns a stream of mono float blocks into 16-bit little-endian PCM at another rate by linear
// interpolation, as if the blocks were one signal: the output position and the last input sample
// carry over between calls, so however the input is cut the output bytes are the same.
class ContinuousPCMResampler {
  public:
    ContinuousPCMResampler(double inputRate, double outputRate) noexcept;

    // Returns two bytes per output sample whose position has arrived; an output sample that
    // needs the next block's first sample comes out of the next call.
    std::vector<std::uint8_t> append(std::span<const float> samples);

  private:
    double step_;
    double nextPosition_ = 0.0;
    std::int64_t totalFrames_ = 0;
    std::optional<float> previous_;
};

} // namespace vell
