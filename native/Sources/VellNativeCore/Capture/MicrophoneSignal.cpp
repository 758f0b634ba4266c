/*
 * Plain arithmetic that turns a block's energy into a meter position, with unusable input reading
 * as silence.
 */
#include "Capture/MicrophoneSignal.hpp"

#include <cmath>

namespace vell::MicrophoneSignal {

double rms(double sumOfSquares, long long sampleCount) noexcept {
    if (!std::isfinite(sumOfSquares) || sumOfSquares < 0.0 || sampleCount < 1) {
        return 0.0;
    }
    return std::sqrt(sumOfSquares / static_cast<double>(sampleCount));
}

double level(double rms) noexcept {
    if (!std::isfinite(rms) || !(rms > 0.0)) {
        return 0.0;
    }
    // An rms of 1.0 is 0 dB and gives 60 / 48 = 1.25, cut to 1 below; -36 dB gives 0.5.
    const double value = (20.0 * std::log10(rms) + 60.0) / 48.0;
    if (value < 0.0) {
        return 0.0;
    }
    if (value >= 1.0) {
        return 1.0;
    }
    return value;
}

} // namespace vell::MicrophoneSignal
