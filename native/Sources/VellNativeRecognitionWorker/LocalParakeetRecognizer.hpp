#pragma once

#include "Models/PinnedModelFile.hpp"
#include "Speech/PCM16Audio.hpp"
#include "Speech/RecognitionResult.hpp"
#include "Speech/SpeechEngineAvailability.hpp"
#include "VellNativeRecognitionWorker/LocalSpeechDetector.hpp"
#include "VellNativeRecognitionWorker/ParakeetRuntimeProfile.hpp"
#include "VellPlatform/SpeechRuntime/ParakeetRuntime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The recognition worker's engine for the Parakeet profile: the model set (verified on every
// use, loaded once and shared), and the final pass over one whole recording with its silence
// padding, short-recording retry and quality gates.
//
// Ownership: always held by a shared_ptr (make()), so that background work can hold it weakly.
// Threads: any thread may call any operation. One mutex guards the state; it is never held
// across file verification, a runtime call or the speech detector, and state is read again after
// each of them. One final pass runs at a time: a second one fails at once.
//
// Failures: SpeechEngineError for the cases the worker reports by kind, CancellationError when
// the stop token fires, the verification's PinnedModelError or file-system error unchanged, and
// the runtime's own errors unchanged.
class LocalParakeetRecognizer : public std::enable_shared_from_this<LocalParakeetRecognizer> {
    struct PrivateTag {};

  public:
    static constexpr std::string_view modelName = "parakeet-tdt-0.6b-v2";
    static constexpr double leadingSilenceSeconds = 0.35;
    static constexpr double trailingSilenceSeconds = 1.0;
    // A recording at most this long whose first decode is empty is decoded again without the lead.
    static constexpr double shortRecordingSeconds = 10.0;
    static constexpr ParakeetModelVariant variant{2, true};

    static constexpr std::string_view downloadFirstMessage = "Download this speech quality before dictating.";
    static constexpr std::string_view passRunningMessage =
        "The previous local transcription is still finishing. Try again shortly.";
    static constexpr std::string_view notEnoughAudioMessage =
        "Quendle didn\u2019t receive enough audio to transcribe.";
    static constexpr std::string_view notDeliverableMessage =
        "Quendle didn\u2019t hear a clear phrase. Try speaking a little closer to the microphone.";

    // Mono float samples at a rate: what the runtime decodes.
    struct MonoBuffer {
        std::vector<float> samples;
        double sampleRate = 0;
    };

    static std::shared_ptr<LocalParakeetRecognizer>
    make(ParakeetRuntimeProfile profile, std::filesystem::path directory,
         std::shared_ptr<LocalSpeechDetector> speechDetector,
         std::shared_ptr<ParakeetRuntime> runtime = ParakeetRuntime::system(),
         std::vector<PinnedModelFile> files = defaultFiles());

    LocalParakeetRecognizer(PrivateTag, ParakeetRuntimeProfile profile, std::filesystem::path directory,
                            std::shared_ptr<LocalSpeechDetector> speechDetector,
                            std::shared_ptr<ParakeetRuntime> runtime, std::vector<PinnedModelFile> files);
    LocalParakeetRecognizer(const LocalParakeetRecognizer&) = delete;
    LocalParakeetRecognizer& operator=(const LocalParakeetRecognizer&) = delete;

    static std::vector<PinnedModelFile> defaultFiles();

    ParakeetRuntimeProfile profile() const noexcept { return profile_; }
    const std::filesystem::path& modelDirectory() const noexcept { return modelDirectory_; }

    // Ready when the runtime finds a model set in the folder; the pinned files are not verified.
    SpeechEngineAvailability availability();

    // Verifies the pinned files (every call), then returns the model set, loading it once.
    // Concurrent callers share one load; a failed load is forgotten, so the next call loads again.
    std::shared_ptr<const ParakeetModelSet> models(std::stop_token stop = {});

    // Decodes one whole recording on a runtime recognizer of its own and returns the checked,
    // trimmed text with the decode time (decode and retry, not loading) in milliseconds.
    RecognitionResult finalPass(const std::optional<PCM16Audio>& audio, std::stop_token stop = {});

    // True when a text has more non-Latin letters and marks than Latin ones.
    static bool shouldRejectUnexpectedScript(std::string_view text);

    // Every 16-bit value as value / 32,767 clamped to -1...1; the channel count is not consulted.
    static std::vector<float> monoSamples(const PCM16Audio& audio);

    // The recording as one mono channel (the channel mean of value / 32,767, not clamped) between
    // leading and trailing silence; nothing for a recording it cannot represent (no rate, no
    // channel, an odd byte count, no whole frame).
    static std::optional<MonoBuffer> makeMonoBuffer(const PCM16Audio& audio, double leadingSilenceSeconds,
                                                    double trailingSilenceSeconds);

  private:
    std::shared_ptr<const ParakeetModelSet> loadModels();

    const ParakeetRuntimeProfile profile_;
    const std::filesystem::path modelDirectory_;
    const std::shared_ptr<LocalSpeechDetector> speechDetector_;
    const std::shared_ptr<ParakeetRuntime> runtime_;
    const std::vector<PinnedModelFile> files_;

    std::mutex mutex_;
    bool finalPassRunning_ = false;
    std::shared_ptr<const ParakeetModelSet> loadedModels_;
    // What a load hands to the callers that waited for it. A failure reaches each of them as an
    // exception of its own, never one object shared between threads.
    struct ModelLoadOutcome {
        std::shared_ptr<const ParakeetModelSet> models;
        std::function<void()> throwFailure;
    };
    std::optional<std::shared_future<ModelLoadOutcome>> modelLoadTask_;
};

} // namespace vell
