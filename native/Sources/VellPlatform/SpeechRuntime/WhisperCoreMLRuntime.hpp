#pragma once

#include "VellPlatform/SpeechRuntime/WhisperRuntime.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

class CoreMLModel;
struct MLTensor;

// How one 30 s window was decoded, kept for observers (tests and diagnostics).
struct WhisperWindowDecoding {
    std::size_t firstSample = 0;
    // The temperature of every attempt, in order; the last one's tokens were kept.
    std::vector<float> temperatures;
    // The prompt and the sampled tokens of the kept attempt (end of text included when sampled).
    std::vector<WhisperTokenId> tokens;
    std::size_t promptLength = 0;
    double averageLogProbability = 0;
    double firstTokenLogProbability = 0;
    double compressionRatio = 0;
    double noSpeechProbability = 0;
    // True when the window was judged silent and gave no result.
    bool skippedAsSilence = false;
    std::string text;
};

// The Whisper runtime over the three compiled programs of a model folder: "MelSpectrogram"
// (samples of one window to log-mel features), "AudioEncoder" (features to embeddings) and
// "TextDecoder" (one token per run against a key and value cache the caller keeps). Loading
// checks that the three signatures fit together and refuses any other layout, saying why.
//
// Decoding is greedy at temperature 0 with Whisper's temperature fallback, over 30 s windows
// without timestamps; each window that is not judged silent gives one result, in order.
//
// Threads: one caller at a time (the holder serialises); the loaded programs are immutable.
// Failures: SpeechRuntimeError for everything of its own, including what the programs throw.
class WhisperCoreMLRuntime final : public WhisperRuntime {
  public:
    explicit WhisperCoreMLRuntime(WhisperRuntimeConfiguration configuration);
    ~WhisperCoreMLRuntime() override;

    void loadModels(bool prewarm) override;
    std::optional<std::filesystem::path> modelFolder() const override { return configuration_.modelFolder; }
    std::optional<int> logitsWidth() const override { return logitsWidth_; }
    std::optional<int> embeddingWidth() const override { return embeddingWidth_; }
    void setMultilingual(bool multilingual) override { multilingual_ = multilingual; }
    bool isMultilingual() const override { return multilingual_; }
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override {
        tokenizer_ = std::move(tokenizer);
    }
    std::shared_ptr<const WhisperTokenizer> tokenizer() const override { return tokenizer_; }
    std::vector<std::string> languageCodes() const override;

    std::vector<WhisperTranscriptionResult> transcribe(std::span<const float> samples,
                                                       const WhisperDecodingOptions& options) override;

    // The windows of the last transcription, in order (skipped ones included).
    const std::vector<WhisperWindowDecoding>& lastWindows() const { return lastWindows_; }

    // Whisper's language codes in the order of its vocabulary (100, "yue" last).
    static const std::vector<std::string>& whisperLanguageCodes();
    // UTF-8 bytes of `text` over the bytes zlib compresses them to; 0 for an empty text.
    static double compressionRatio(std::string_view text);

  private:
    struct Programs;
    struct DecoderState;

    WhisperWindowDecoding decodeWindow(const MLTensor& encoded, const WhisperDecodingOptions& options,
                                       std::vector<WhisperTokenId> prompt, std::size_t languageSlot,
                                       std::size_t firstSample);

    WhisperRuntimeConfiguration configuration_;
    std::unique_ptr<Programs> programs_;
    std::optional<int> logitsWidth_;
    std::optional<int> embeddingWidth_;
    bool multilingual_ = false;
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    std::vector<WhisperWindowDecoding> lastWindows_;
    unsigned long long samplingSeed_ = 0;
};

} // namespace vell
