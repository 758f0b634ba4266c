#include "VellPlatform/SpeechRuntime/WhisperRuntime.hpp"

#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

namespace vell {

WhisperRuntimeFactory systemWhisperRuntimeFactory() {
    return [](const WhisperRuntimeConfiguration&) -> std::unique_ptr<WhisperRuntime> {
        throw SpeechRuntimeError("The Whisper runtime is not available in this build.");
    };
}

} // namespace vell
