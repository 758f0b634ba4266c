/*
 * Maps a recognition error to a short kind string on one side of the pipe and rebuilds an error
 * from that string on the other. The trip is not fully reversible: "runtime" has no error of its
 * own and comes back as unavailable.
 */
#include "Protocols/RecognitionFailureKind.hpp"

#include <algorithm>

namespace vell {

std::string_view RecognitionFailureKind::of(SpeechEngineErrorCase errorCase) noexcept {
    switch (errorCase) {
    case SpeechEngineErrorCase::noSpeech:
        return noSpeech;
    case SpeechEngineErrorCase::speechDetectionUnavailable:
        return speechDetection;
    case SpeechEngineErrorCase::emptyRecognition:
        return empty;
    case SpeechEngineErrorCase::unrecognized:
        return quality;
    case SpeechEngineErrorCase::unavailable:
        return unavailable;
    }
    // Reached for a value that none of the cases names, since the switch has no default.
    return runtime;
}

std::string_view RecognitionFailureKind::of(const std::exception& error) noexcept {
    // The pointer form of dynamic_cast yields null for another type instead of throwing, as this
    // noexcept function needs.
    if (const auto* speech = dynamic_cast<const SpeechEngineError*>(&error)) return of(speech->errorCase());
    return runtime;
}

SpeechEngineError RecognitionFailureKind::error(std::optional<std::string_view> failureKind,
                                                std::optional<std::string> text) {
    const std::string_view kind = failureKind.value_or(quality);
    // The first three kinds drop any text that came with them.
    if (kind == noSpeech) return SpeechEngineError::noSpeech();
    if (kind == speechDetection) return SpeechEngineError::speechDetectionUnavailable();
    if (kind == empty) return SpeechEngineError::emptyRecognition();
    if (kind == quality)
        return SpeechEngineError::unrecognized(text ? std::move(*text) : std::string(missingQualityText));
    // Takes "unavailable", "runtime" and unknown kinds alike. The stock text replaces only an
    // absent text; an empty one is kept.
    return SpeechEngineError::unavailable(text ? std::move(*text) : std::string(missingUnavailableText));
}

bool RecognitionFailureKind::isKnown(std::string_view failureKind) noexcept {
    return std::find(all.begin(), all.end(), failureKind) != all.end();
}

} // namespace vell
