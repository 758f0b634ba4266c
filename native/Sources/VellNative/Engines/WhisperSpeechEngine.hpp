#pragma once

#include "Base/Async/Task.hpp"
#include "Speech/PCM16Audio.hpp"
#include "Speech/RecognitionResult.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vell {

class NativeRecognitionWorkerClient;
class WhisperModelInstaller;

// The final recognition pass of a Whisper profile: finds the installed generation through the
// profile's installer and has the shared recognition client transcribe the whole recording once.
// It does no recognition itself and keeps no state that changes.
//
// Threads: call on the main executor (the installer belongs to it); the generation is read when
// the call starts, so a reinstall finishing meanwhile affects only later calls. Concurrent calls
// are not queued here: the client's admission refuses a second pass as busy.
class WhisperSpeechEngine {
  public:
    static constexpr const char* unavailableMessage =
        "Download this speech quality before you start dictating.";

    WhisperSpeechEngine(std::string profileID, std::shared_ptr<WhisperModelInstaller> installer,
                        std::shared_ptr<NativeRecognitionWorkerClient> worker);

    const std::string& profileID() const noexcept { return profileID_; }

    // The client's result unchanged. Fails with SpeechEngineError::unavailable (no worker started)
    // when nothing is installed; an empty result is not retried and becomes CancellationError when
    // the call was cancelled meanwhile; every other failure of the client passes unchanged.
    Task<RecognitionResult> transcribeFinalAudio(std::optional<PCM16Audio> audio) const;

  private:
    const std::string profileID_;
    const std::shared_ptr<WhisperModelInstaller> installer_;
    const std::shared_ptr<NativeRecognitionWorkerClient> worker_;
};

} // namespace vell
