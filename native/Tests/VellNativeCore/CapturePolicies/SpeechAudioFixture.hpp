#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vell::testing {

// Real recorded-like speech made at test time with espeak-ng and sox in a private temporary folder.
// Layout of speech48: 0.3 s of digital silence, then low white noise throughout, with the spoken
// sentence starting at onsetSeconds and 1 s of noise after it.
struct SpeechAudio {
    std::filesystem::path folder;
    std::filesystem::path speech48Wav;
    std::vector<float> speech48;           // 48 kHz mono, full scale 1.0
    std::vector<float> speech44;           // the same sound at 44.1 kHz
    std::vector<std::int16_t> soxSpeech16; // sox's own 16 kHz conversion of speech48
    std::vector<float> zeros48;            // 10 s of digital silence
    double onsetSeconds = 0;               // first audible sample of the spoken sentence in speech48
};

// Built once per test program; fails the calling test when a tool is missing or fails.
const SpeechAudio& speechAudio();

} // namespace vell::testing
