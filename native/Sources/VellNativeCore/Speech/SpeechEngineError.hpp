#pragma once

#include "Base/VellError.hpp"

#include <string>
#include <string_view>

namespace vell {

enum class SpeechEngineErrorCase {
    unavailable,
    unrecognized,
    emptyRecognition,
    noSpeech,
    speechDetectionUnavailable
};

// The closed set of recognition failures. what() is the whole user text: the carried message
// for unavailable and unrecognized, a fixed sentence for the other cases.
class SpeechEngineError : public CaseError<SpeechEngineError, SpeechEngineErrorCase> {
  public:
    static constexpr std::string_view emptyRecognitionDescription =
        "Quendle didn\u2019t hear a clear phrase. Try speaking a little closer to the microphone.";
    static constexpr std::string_view noSpeechDescription =
        "No clear speech detected. Try speaking closer to your microphone, then record again.";
    static constexpr std::string_view speechDetectionUnavailableDescription =
        "Quendle couldn\u2019t check this recording for speech. Restart Quendle and try again. If it keeps "
        "happening, reinstall Quendle.";

    // An engine, model, worker or audio limit prevents recognition; the message says which.
    static SpeechEngineError unavailable(std::string message);
    // Recognition ran but its text failed a quality gate.
    static SpeechEngineError unrecognized(std::string message);
    static SpeechEngineError emptyRecognition();
    static SpeechEngineError noSpeech();
    static SpeechEngineError speechDetectionUnavailable();

    std::string description() const { return what(); }

    // Same case and same text.
    friend bool operator==(const SpeechEngineError& a, const SpeechEngineError& b) noexcept;

  private:
    SpeechEngineError(SpeechEngineErrorCase c, std::string message) : CaseError(c, message) {}
};

} // namespace vell
