#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

using WhisperTokenId = std::int32_t;

// The ids the decoder steers by.
struct WhisperSpecialTokens {
    WhisperTokenId endToken = 0;
    WhisperTokenId englishToken = 0;
    WhisperTokenId noSpeechToken = 0;
    WhisperTokenId noTimestampsToken = 0;
    WhisperTokenId specialTokenBegin = 0;
    WhisperTokenId startOfPreviousToken = 0;
    WhisperTokenId startOfTranscriptToken = 0;
    WhisperTokenId timeTokenBegin = 0;
    WhisperTokenId transcribeToken = 0;
    WhisperTokenId translateToken = 0;
    WhisperTokenId whitespaceToken = 0;

    friend bool operator==(const WhisperSpecialTokens&, const WhisperSpecialTokens&) = default;
};

// Words of a decoded token list, each with the ids it came from.
struct WhisperWordSplit {
    std::vector<std::string> words;
    std::vector<std::vector<WhisperTokenId>> tokens;
};

// The tokenizer the runtime decodes with. Immutable once built; any thread may call it.
class WhisperTokenizer {
  public:
    virtual ~WhisperTokenizer() = default;
    virtual std::vector<WhisperTokenId> encode(std::string_view text) const = 0;
    virtual std::string decode(std::span<const WhisperTokenId> ids) const = 0;
    virtual std::optional<WhisperTokenId> tokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> idToToken(WhisperTokenId id) const = 0;
    virtual const WhisperSpecialTokens& specialTokens() const = 0;
    virtual const std::vector<WhisperTokenId>& languageTokens() const = 0;
    virtual WhisperWordSplit splitToWordTokens(std::span<const WhisperTokenId> ids) const = 0;
};

enum class WhisperLogLevel { none, error, info, debug };

class WhisperRuntime;

// How a runtime is built. Nothing is downloaded, prewarmed or loaded while it is built; the
// models are loaded by loadModels(), which calls `tokenizerHook` in place of the runtime's own
// tokenizer loading.
struct WhisperRuntimeConfiguration {
    std::optional<std::filesystem::path> modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;
    bool verbose = false;
    WhisperLogLevel logLevel = WhisperLogLevel::info;
    bool prewarm = false;
    bool load = false;
    bool download = false;
    // Called once the text decoder and the audio encoder are loaded; what it throws fails the load.
    std::function<void(WhisperRuntime&)> tokenizerHook;
};

enum class WhisperTask { transcribe, translate };

// The decoding options of one transcription.
struct WhisperDecodingOptions {
    WhisperTask task = WhisperTask::transcribe;
    std::optional<std::string> language;
    std::optional<bool> detectLanguage;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = true;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<int> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<WhisperTokenId>> promptTokens;
    std::optional<std::vector<WhisperTokenId>> prefixTokens;
    bool suppressBlank = false;
    std::vector<WhisperTokenId> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    int concurrentWorkerCount = 1;
    bool chunkByVoiceActivity = false;
    bool verbose = false;

    friend bool operator==(const WhisperDecodingOptions&, const WhisperDecodingOptions&) = default;
};

struct WhisperTranscriptionResult {
    std::string text;
};

// A Whisper runtime over one model folder. Not safe for concurrent use.
class WhisperRuntime {
  public:
    virtual ~WhisperRuntime() = default;

    // Loads the mel, encoder and decoder models and then runs the configuration's tokenizer hook.
    // Throws the runtime's own error, or the hook's unchanged.
    virtual void loadModels(bool prewarm) = 0;

    virtual std::optional<std::filesystem::path> modelFolder() const = 0;
    // Absent until the text decoder, or the audio encoder, is loaded.
    virtual std::optional<int> logitsWidth() const = 0;
    virtual std::optional<int> embeddingWidth() const = 0;
    virtual void setMultilingual(bool multilingual) = 0;
    virtual bool isMultilingual() const = 0;
    // Installs the tokenizer in the runtime and in its text decoder.
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
    // Whisper's language codes, one per language.
    virtual std::vector<std::string> languageCodes() const = 0;

    // 16 kHz mono samples in -1...1, no progress reports.
    virtual std::vector<WhisperTranscriptionResult> transcribe(std::span<const float> samples,
                                                               const WhisperDecodingOptions& options) = 0;
};

// Builds a runtime from a configuration; throws when it cannot.
using WhisperRuntimeFactory =
    std::function<std::unique_ptr<WhisperRuntime>(const WhisperRuntimeConfiguration& configuration)>;

// The factory of this build: runtimes over the compiled programs of a model folder
// (WhisperCoreMLRuntime). Building one fails with SpeechRuntimeError when it asks for downloads.
WhisperRuntimeFactory systemWhisperRuntimeFactory();

} // namespace vell
