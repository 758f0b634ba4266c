#pragma once

#include "Models/PinnedModelFile.hpp"
#include "Speech/PCM16Audio.hpp"
#include "VellPlatform/SpeechRuntime/VoiceActivityRuntime.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace vell {

// Answers one question for the recognition worker: does this audio hold speech? Runs the shipped
// voice-activity model over 4,096-sample chunks and stops at the first chunk whose probability
// reaches SpeechDetectionPolicy::threshold. One detector serves the whole process (final passes
// and caption passes alike).
//
// Threads: any thread may call any operation. The state mutex guards only the loaded model and is
// never held while a chunk runs; a second mutex lets one caller at a time run the model (load or
// one chunk). So two checks interleave chunk by chunk, each with its own stream state. The pinned
// files are verified on every prepare() and every check, outside both mutexes.
//
// Failures: SpeechEngineError (noSpeech, speechDetectionUnavailable, or the PCM limits' own
// unavailable) and CancellationError when the stop token fires; nothing else escapes.
class LocalSpeechDetector {
  public:
    static constexpr std::size_t chunkSamples = VoiceActivityModel::chunkSamples;
    // 30 minutes at 16 kHz.
    static constexpr std::size_t maximumSamples = 28'800'000;
    // PCM values map onto -1 ... 32,767/32,768.
    static constexpr float pcmScale = 32'768.0f;

    // `resourceDirectory` holds the pinned detector files (the model folder inside it);
    // `files` is the list verified there before each use.
    explicit LocalSpeechDetector(
        std::filesystem::path resourceDirectory,
        std::shared_ptr<VoiceActivityRuntime> runtime = VoiceActivityRuntime::system(),
        std::vector<PinnedModelFile> files = defaultFiles());
    LocalSpeechDetector(const LocalSpeechDetector&) = delete;
    LocalSpeechDetector& operator=(const LocalSpeechDetector&) = delete;

    // share/SpeechDetection of the application folder of the running executable.
    static std::filesystem::path bundledDirectory();
    static std::vector<PinnedModelFile> defaultFiles();

    const std::filesystem::path& resourceDirectory() const noexcept { return resourceDirectory_; }

    // Verifies the files and loads the model once for the life of the detector. Any failure but
    // cancellation becomes speechDetectionUnavailable.
    void prepare(std::stop_token stop = {});

    // 16 kHz mono PCM: the PCM limits first (their failure unchanged), then all-zero audio is
    // noSpeech before anything is loaded, then the detection loop over value / 32,768.
    void requireSpeech(const PCM16Audio& audio, std::stop_token stop = {});

    // 16 kHz samples: empty, over maximumSamples, non-finite or beyond -1...1 is
    // speechDetectionUnavailable; then the detection loop.
    void requireSpeech(std::span<const float> samples, std::stop_token stop = {});

  private:
    // Fills `chunk` with the samples from `start` (at most chunk.size() of them); returns how many.
    using ChunkSource = std::function<std::size_t(std::size_t start, std::span<float> chunk)>;

    void detect(std::size_t count, const ChunkSource& source, std::stop_token stop);

    const std::filesystem::path resourceDirectory_;
    const std::shared_ptr<VoiceActivityRuntime> runtime_;
    const std::vector<PinnedModelFile> files_;

    std::mutex mutex_;
    std::shared_ptr<VoiceActivityModel> manager_; // guarded by mutex_; set once
    std::mutex modelMutex_;                       // held across one load or one chunk
};

} // namespace vell
