#pragma once

#include "Speech/PCM16Audio.hpp"
#include "Speech/RecognitionResult.hpp"
#include "VellNativeRecognitionWorker/PinnedWhisperRuntime.hpp"
#include "VellNativeRecognitionWorker/SharedLoad.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The recognition worker's final-pass engine for the Whisper profiles: the pinned runtime
// (verified on every use, loaded once and shared) and the decode of one whole recording.
//
// Threads: any thread may call any operation. The load's state is guarded by its own mutex, never
// held across verification, the load or a transcription. Transcriptions are serialised on a mutex
// of their own, since the runtime is not safe for concurrent use.
//
// Failures: SpeechEngineError for the audio and text checks; the verification's PinnedModelError
// or file-system error, the runtime's own errors and CancellationError (when `stop` fires while
// waiting for another caller's load) unchanged.
class LocalWhisperRecognizer final {
  public:
    static constexpr std::string_view notEnoughAudioMessage =
        "Quendle didn\u2019t receive enough audio to transcribe.";
    static constexpr std::string_view unsupportedFormatMessage =
        "Quendle received audio in an unsupported format.";
    static constexpr std::string_view notDeliverableMessage =
        "Quendle didn\u2019t hear a clear phrase. Try speaking a little closer to the microphone.";
    static constexpr double sampleRate = 16'000;
    // 0.1 s at 16 kHz.
    static constexpr std::size_t minimumSamples = 1'600;

    // The options of every final pass: transcribe, no language, greedy with temperature fallback,
    // no timestamps, one worker and no chunking.
    static WhisperDecodingOptions decodingOptions();

    LocalWhisperRecognizer(std::string profileID, std::filesystem::path directory,
                           WhisperRuntimeFactory factory = systemWhisperRuntimeFactory(),
                           WhisperPacks packs = defaultPacks());
    LocalWhisperRecognizer(const LocalWhisperRecognizer&) = delete;
    LocalWhisperRecognizer& operator=(const LocalWhisperRecognizer&) = delete;

    static WhisperPacks defaultPacks();

    const std::string& profileID() const noexcept { return profileID_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Verifies the pinned files (every call), then returns the runtime, loading it once.
    // Concurrent callers share one load; a failed load is forgotten, so the next call loads again.
    std::shared_ptr<PinnedWhisperRuntime> runtime(std::stop_token stop = {});

    // Decodes one whole 16 kHz recording and returns its trimmed text. The time counts from
    // before runtime(), so it includes verification and, on the first pass, the load.
    RecognitionResult transcribeFinalAudio(const std::optional<PCM16Audio>& audio, std::stop_token stop = {});

    // Each frame's channel mean of value / 32,767, clamped to -1...1. An incomplete last frame
    // (an odd byte among them) is ignored; no channel gives nothing.
    static std::vector<float> monoSamples(const PCM16Audio& audio);

    // Callers of runtime() waiting for a load another caller started, for observers.
    int loadWaiters() const;

  private:
    std::shared_ptr<PinnedWhisperRuntime> loadRuntime(std::stop_token stop);

    const std::string profileID_;
    const std::filesystem::path directory_;
    const WhisperRuntimeFactory factory_;
    const WhisperPacks packs_;

    SharedLoad<std::shared_ptr<PinnedWhisperRuntime>> load_;

    std::mutex transcribeMutex_;
};

} // namespace vell
