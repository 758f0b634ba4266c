#pragma once

#include "Base/Uuid.hpp"
#include "Models/PinnedModelFile.hpp"
#include "Speech/LocalSpeechEngine.hpp"
#include "Speech/PCM16Audio.hpp"
#include "Speech/RecognitionResult.hpp"
#include "Speech/SpeechEngineAvailability.hpp"
#include "VellNativeRecognitionWorker/LocalSpeechDetector.hpp"
#include "VellNativeRecognitionWorker/SharedLoad.hpp"
#include "Speech/ParakeetRuntimeProfile.hpp"
#include "VellNativeRecognitionWorker/VellWordAgreementEngine.hpp"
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
#include <thread>
#include <vector>

namespace vell {

// The recognition worker's engine for the Parakeet profile: the model set (verified on every
// use, loaded once and shared), the final pass over one whole recording with its silence
// padding, short-recording retry and quality gates, and live captions while a recording streams
// in.
//
// Ownership: always held by a shared_ptr (make()); the caption thread holds it weakly.
// Threads: any thread may call any operation. One mutex guards the state (the model set's load
// has its own, in SharedLoad); it is never held across file verification, a runtime call, the
// speech detector, a caption callback or a join, and state is read again after each of them. One
// final pass runs at a time: a second one fails at once. Live work that waited compares the
// session revision, which every session start and end replaces, and drops its result when the
// session changed.
//
// Live captions: beginLiveSession() gives the session a runtime recognizer of its own and starts
// a caption thread that runs runCaptionPass() one second after the previous pass ends. A pass
// decodes the audio from the first unconfirmed word on (at most 20 s are kept), checked for
// speech first, and delivers the caption through the callback on the caption thread, only when
// its text changed. clearSession() stops and joins the thread and cleans up the recognizer.
//
// Failures: SpeechEngineError for the cases the worker reports by kind, CancellationError when
// the stop token fires, the verification's PinnedModelError or file-system error unchanged, and
// the runtime's own errors unchanged.
class LocalParakeetRecognizer final : public LocalSpeechEngine,
                                      public std::enable_shared_from_this<LocalParakeetRecognizer> {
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

    static constexpr std::string_view sessionNotReadyMessage = "The live transcription session is not ready.";
    static constexpr std::string_view unsupportedFormatMessage =
        "Quendle received audio in an unsupported format.";
    static constexpr std::string_view unreadableAudioMessage =
        "Quendle could not read that microphone audio.";

    static constexpr double liveSampleRate = 16'000;
    // 20 s of live audio.
    static constexpr std::size_t maximumCaptionSamples = 320'000;
    // 0.3 s in the session, and 0.3 s new since the last completed pass.
    static constexpr std::int64_t minimumCaptionPassSamples = 4'800;
    static constexpr std::size_t captionTailSilenceSamples = 16'000;
    static constexpr double captionLoopPeriodSeconds = 1.0;

    // The live audio kept for captions, for observers.
    struct CaptionAudioStatus {
        std::size_t keptSamples = 0;
        std::int64_t trimmedSamples = 0;
        std::int64_t lastPassSample = 0;
        bool live = false;
    };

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
    ~LocalParakeetRecognizer() override;
    LocalParakeetRecognizer(const LocalParakeetRecognizer&) = delete;
    LocalParakeetRecognizer& operator=(const LocalParakeetRecognizer&) = delete;

    static std::vector<PinnedModelFile> defaultFiles();

    ParakeetRuntimeProfile profile() const noexcept { return profile_; }
    const std::filesystem::path& modelDirectory() const noexcept { return modelDirectory_; }

    // Ready when the runtime finds a model set in the folder; the pinned files are not verified.
    SpeechEngineAvailability availability() override;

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

    // Starts a live session (replacing any other): verifies and loads the model set when needed,
    // loads it into a new runtime recognizer and starts the caption thread. Superseded by
    // clearSession() or another start while it waited, or cancelled: CancellationError.
    void beginLiveSession(PartialResultHandler onPartial, std::stop_token stop = {}) override;

    // One chunk of 16-bit audio within 1 Hz of 16 kHz. A failed append changes nothing.
    void appendLiveAudio(const PCM16Audio& chunk, std::stop_token stop = {}) override;

    // Ends the session, then runs a final pass without audio, which fails: the live audio is a
    // preview, and the worker runs the final pass on the recording itself.
    RecognitionResult finishLiveSession(std::stop_token stop = {}) override;
    void cancelLiveSession() noexcept override;

    // Ends any live session: the revision changes, the caption thread is stopped and joined, and
    // the session's runtime recognizer is cleaned up. The model set stays loaded.
    void clearSession() noexcept;

    // clearSession() when a live session has its runtime recognizer, tested and taken under the
    // same lock hold; false (nothing changed) when there is none.
    bool clearLiveSession() noexcept;

    // The model set exactly as the recognizer loads its own (no verification, nothing kept), for
    // callers that only check that a folder loads.
    static std::shared_ptr<const ParakeetModelSet> loadModelSet(ParakeetRuntime& runtime,
                                                                const std::filesystem::path& directory);

    // One caption pass (the caption thread runs these; tests call it directly).
    void runCaptionPass(std::stop_token stop = {});

    CaptionAudioStatus captionAudioStatus() const;

    // Callers of models() waiting for a load another caller started, for observers.
    int modelLoadWaiters() const;

  private:
    std::shared_ptr<const ParakeetModelSet> loadModels();
    // Under the mutex: takes the live session aside for endSession().
    void takeSession(std::jthread& loop, std::shared_ptr<ParakeetRecognizer>& recognizer);
    // Stops the caption thread and cleans up the recognizer of a session that was taken aside.
    static void endSession(std::jthread loop, std::shared_ptr<ParakeetRecognizer> recognizer) noexcept;
    static void captionLoop(std::stop_token stop, std::weak_ptr<LocalParakeetRecognizer> recognizer);
    // Under the mutex: trims the caption and, when it is new, stores it and returns the result
    // to deliver once the mutex is released.
    std::optional<RecognitionResult> emitPartial(std::string_view caption);
    // Under the mutex: drops the kept audio before the first unconfirmed word.
    void trimCaptionAudio();

    const ParakeetRuntimeProfile profile_;
    const std::filesystem::path modelDirectory_;
    const std::shared_ptr<LocalSpeechDetector> speechDetector_;
    const std::shared_ptr<ParakeetRuntime> runtime_;
    const std::vector<PinnedModelFile> files_;

    mutable std::mutex mutex_;
    bool finalPassRunning_ = false;
    SharedLoad<std::shared_ptr<const ParakeetModelSet>> modelLoad_;

    // The live session.
    Uuid sessionRevision_ = Uuid::random();
    std::shared_ptr<ParakeetRecognizer> manager_;
    int decoderLayerCount_ = 0;
    PartialResultHandler onPartial_;
    std::jthread updateTask_;
    std::string lastPartialText_;
    std::vector<float> captionAudio_; // live sample trimmedCaptionSamples_ first
    std::int64_t trimmedCaptionSamples_ = 0;
    std::int64_t lastCaptionPassSample_ = 0;
    bool captionPassRunning_ = false;
    VellWordAgreementEngine wordAgreement_;
};

} // namespace vell
