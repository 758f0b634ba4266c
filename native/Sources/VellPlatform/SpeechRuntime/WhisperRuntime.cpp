#include "VellPlatform/SpeechRuntime/WhisperRuntime.hpp"

#include "VellPlatform/SpeechRuntime/WhisperCoreMLRuntime.hpp"

namespace vell {

WhisperRuntimeFactory systemWhisperRuntimeFactory() {
    return [](const WhisperRuntimeConfiguration& configuration) -> std::unique_ptr<WhisperRuntime> {
        return std::make_unique<WhisperCoreMLRuntime>(configuration);
    };
}

} // namespace vell
