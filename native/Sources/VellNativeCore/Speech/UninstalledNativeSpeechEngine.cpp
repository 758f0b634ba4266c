/*
 * Gives one fixed message as the answer for an engine without a model: availability() returns it
 * as a value, while the three session calls throw it, so a caller that skips the availability
 * check still gets the same sentence.
 */
#include "Speech/UninstalledNativeSpeechEngine.hpp"

#include "Speech/SpeechEngineError.hpp"

namespace vell {

SpeechEngineAvailability UninstalledNativeSpeechEngine::availability() {
    return SpeechEngineAvailability::unavailable(std::string(notInstalledMessage));
}

void UninstalledNativeSpeechEngine::beginLiveSession(PartialResultHandler, std::stop_token) {
    throw SpeechEngineError::unavailable(std::string(notInstalledMessage));
}

void UninstalledNativeSpeechEngine::appendLiveAudio(const PCM16Audio&, std::stop_token) {
    throw SpeechEngineError::unavailable(std::string(notInstalledMessage));
}

RecognitionResult UninstalledNativeSpeechEngine::finishLiveSession(std::stop_token) {
    throw SpeechEngineError::unavailable(std::string(notInstalledMessage));
}

} // namespace vell
