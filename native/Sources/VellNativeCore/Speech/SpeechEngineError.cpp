#include "Speech/SpeechEngineError.hpp"

#include <cstring>

namespace vell {

SpeechEngineError SpeechEngineError::unavailable(std::string message) {
    return {SpeechEngineErrorCase::unavailable, std::move(message)};
}

SpeechEngineError SpeechEngineError::unrecognized(std::string message) {
    return {SpeechEngineErrorCase::unrecognized, std::move(message)};
}

SpeechEngineError SpeechEngineError::emptyRecognition() {
    return {SpeechEngineErrorCase::emptyRecognition, std::string(emptyRecognitionDescription)};
}

SpeechEngineError SpeechEngineError::noSpeech() {
    return {SpeechEngineErrorCase::noSpeech, std::string(noSpeechDescription)};
}

SpeechEngineError SpeechEngineError::speechDetectionUnavailable() {
    return {SpeechEngineErrorCase::speechDetectionUnavailable,
            std::string(speechDetectionUnavailableDescription)};
}

bool operator==(const SpeechEngineError& a, const SpeechEngineError& b) noexcept {
    return a.errorCase() == b.errorCase() && std::strcmp(a.what(), b.what()) == 0;
}

} // namespace vell
