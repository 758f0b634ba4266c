#pragma once

#include "VellPlatform/SpeechRuntime/ParakeetRuntime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace vell {

// The Parakeet TDT runtime over the four compiled programs of an installed folder, run by our own
// CPU runtime for compiled programs:
//   Preprocessor   audio_signal [1, window], audio_length [1]  -> mel, mel_length
//   Encoder        mel, mel_length                             -> encoder [1, width, frames], encoder_length
//   Decoder        targets [1, 1], target_length [1], h_in, c_in [layers, 1, hidden]
//                                                               -> decoder, h_out, c_out
//   JointDecision  one encoder frame and one decoder output    -> token_id, token_prob, duration
// and the vocabulary parakeet_vocab.json (an object of decimal id to piece, or an array of pieces;
// the blank id is the piece count). Loading refuses, naming it, whatever does not fit this shape.
//
// Decoding is greedy TDT at 16 kHz, 80 ms per encoder frame. The preprocessor takes a bounded
// number of samples, so longer audio runs in overlapping windows (the last one zero-padded and
// given its true length); each window decodes only its middle frames, and the frame position and
// decoder state carry over from one window to the next, so no token is lost or doubled at a join.
//
// Threads: the runtime and a loaded model set are immutable and shared by any number of
// recognizers on any threads; each recognizer is used by one thread at a time.
class ParakeetCoreMLRuntime final : public ParakeetRuntime {
  public:
    static constexpr ParakeetModelVariant supportedVariant{2, true};
    static constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
    static constexpr std::string_view programNames[4] = {"Preprocessor", "Encoder", "Decoder",
                                                         "JointDecision"};

    static constexpr double sampleRate = 16'000;
    // 10 ms mel hop with 8x subsampling.
    static constexpr std::int64_t samplesPerFrame = 1'280;
    // The window where the preprocessor's length is flexible (15 s), cut to the longest length it
    // declares it takes (whole 80 ms frames where its range allows); of listed lengths, the
    // longest not above it.
    static constexpr std::int64_t defaultWindowSamples = 240'000;
    // Frames of each window seen by the encoder but decoded by the neighbouring window: the
    // encoder sees about 2 s before and 1 s after every frame it decodes.
    static constexpr std::int64_t leftContextFrames = 25;
    static constexpr std::int64_t rightContextFrames = 12;
    // The shortest window that decodes in overlapping windows.
    static constexpr std::int64_t minimumWindowFrames = 8;

    struct ContextFrames {
        std::int64_t left = 0;
        std::int64_t right = 0;
    };
    // The context of a window of `windowFrames` (at least minimumWindowFrames): the constants
    // above when the window holds twice them, else a quarter and an eighth of the window, so
    // that a short window still decodes most of its frames.
    static constexpr ContextFrames contextFrames(std::int64_t windowFrames) {
        if (windowFrames >= 2 * (leftContextFrames + rightContextFrames))
            return {leftContextFrames, rightContextFrames};
        return {windowFrames / 4, windowFrames / 8};
    }
    static constexpr int maximumSymbolsPerFrame = 10;
    static constexpr int durations[5] = {0, 1, 2, 3, 4};

    // Every file the loader reads is a regular file; nothing is hashed or parsed.
    bool hasModelSet(const std::filesystem::path& folder, const ParakeetModelVariant& variant) override;
    // Throws SpeechRuntimeError saying which file or program does not fit and why.
    std::shared_ptr<const ParakeetModelSet> loadModelSet(const std::filesystem::path& folder,
                                                         const ParakeetModelVariant& variant) override;
    std::shared_ptr<ParakeetRecognizer> makeRecognizer() override;
    ParakeetDecoderState makeDecoderState(int layerCount) override;
};

} // namespace vell
