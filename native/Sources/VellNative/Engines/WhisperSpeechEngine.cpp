/*
 * Runs one transcription pass over a whole recording through a worker client. The engine's method
 * only hands its members to a coroutine, which looks up the installed model directory, awaits the
 * worker once and sorts the failures. With no directory it throws before the worker is touched.
 */
#include "Engines/WhisperSpeechEngine.hpp"

#include "Base/CancellationError.hpp"
#include "Models/WhisperModelInstaller.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Speech/SpeechEngineError.hpp"

namespace vell {

namespace {

// Parameters are taken by value, so the coroutine's frame owns the audio and shares the installer
// and worker; the pass doesn't depend on the engine object staying alive.
Task<RecognitionResult> finalPass(std::optional<PCM16Audio> audio, std::string profileID,
                                  std::shared_ptr<WhisperModelInstaller> installer,
                                  std::shared_ptr<NativeRecognitionWorkerClient> worker) {
    const std::optional<std::filesystem::path> directory = installer->installedDirectory();
    if (!directory) throw SpeechEngineError::unavailable(WhisperSpeechEngine::unavailableMessage);
    bool empty = false;
    try {
        RecognitionResult result =
            co_await worker->transcribeOnce(std::move(audio), profileID, *directory, std::nullopt);
        co_return result;
    } catch (const SpeechEngineError& failure) {
        if (failure.errorCase() != SpeechEngineErrorCase::emptyRecognition) throw;
        // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
        // stop token is fetched after it.
        empty = true;
    }
    // One pass is all: an empty result is reported, not retried.
    const std::stop_token token = co_await currentStopToken();
    if (empty && token.stop_requested()) throw CancellationError();
    throw SpeechEngineError::emptyRecognition();
}

} // namespace

WhisperSpeechEngine::WhisperSpeechEngine(std::string profileID,
                                         std::shared_ptr<WhisperModelInstaller> installer,
                                         std::shared_ptr<NativeRecognitionWorkerClient> worker)
    : profileID_(std::move(profileID)), installer_(std::move(installer)), worker_(std::move(worker)) {}

Task<RecognitionResult> WhisperSpeechEngine::transcribeFinalAudio(std::optional<PCM16Audio> audio) const {
    return finalPass(std::move(audio), profileID_, installer_, worker_);
}

} // namespace vell
