#pragma once

namespace vell::SilenceAutoStopPolicy {

// Silence after the last speech that stops a recording, in seconds.
inline constexpr double timeout = 30.0;
// The lowest level that can count as speech.
inline constexpr double minimumSpeechLevel = 0.18;
// How far above the learned noise floor speech must be.
inline constexpr double speechNoiseMargin = 0.04;

bool detectsSpeech(double level) noexcept;

// Times are readings of the monotonic (uptime) clock in seconds, so a step of the wall clock
// can neither stop a recording early nor keep it going.
bool shouldStop(bool enabled, double lastSpeechAt, double now) noexcept;

} // namespace vell::SilenceAutoStopPolicy
