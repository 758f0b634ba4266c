#pragma once

namespace vell::MicrophoneSignal {

// Root mean square of a block from its sum of squares; 0 for an empty block or a sum that is
// negative or not finite.
double rms(double sumOfSquares, long long sampleCount) noexcept;

// Meter level on a 48 dB scale: -60 dBFS and quieter give 0, -12 dBFS and louder give 1.
double level(double rms) noexcept;

} // namespace vell::MicrophoneSignal
