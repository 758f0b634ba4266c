#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The application's own feedback sounds, synthesised from a few decaying partials so that the
// project ships no recorded audio. Deterministic: the same build writes the same bytes.
namespace vell::FeedbackSoundSynthesis {

inline constexpr int sampleRate = 48000;

// The names of the sounds, which are also their file names without ".wav".
const std::vector<std::string>& names();

// The samples of one sound (mono, 16-bit); empty for an unknown name.
std::vector<std::int16_t> synthesise(std::string_view name);

// A canonical PCM WAV file (mono, 16-bit, sampleRate) holding `samples`.
std::string wavFile(const std::vector<std::int16_t>& samples);

// Writes every sound as "<name>.wav" into `folder`, creating it. Throws FileError.
void writeAll(const std::filesystem::path& folder);

} // namespace vell::FeedbackSoundSynthesis
