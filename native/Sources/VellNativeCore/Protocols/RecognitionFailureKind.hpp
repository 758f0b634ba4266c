#pragma once

#include "Speech/SpeechEngineError.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The "failureKind" of a recognition "failed" event: the worker classifies the error that ended a
// command, the client turns kind and text back into a SpeechEngineError.
struct RecognitionFailureKind {
    static constexpr std::string_view noSpeech = "no-speech";
    static constexpr std::string_view speechDetection = "speech-detection";
    static constexpr std::string_view empty = "empty";
    static constexpr std::string_view quality = "quality";
    static constexpr std::string_view unavailable = "unavailable";
    // Any error that is not a SpeechEngineError.
    static constexpr std::string_view runtime = "runtime";
    static constexpr std::array<std::string_view, 6> all{noSpeech, speechDetection, empty,
                                                         quality,  unavailable,     runtime};

    // Texts the client uses when a "failed" event carries none.
    static constexpr std::string_view missingQualityText = "Local recognition failed. Try again.";
    static constexpr std::string_view missingUnavailableText = "Local recognition is unavailable. Try again.";

    // Worker side.
    static std::string_view of(SpeechEngineErrorCase errorCase) noexcept;
    static std::string_view of(const std::exception& error) noexcept;

    // Client side. An absent kind reads as "quality", an unknown one as "unavailable".
    static SpeechEngineError error(std::optional<std::string_view> failureKind,
                                   std::optional<std::string> text);

    static bool isKnown(std::string_view failureKind) noexcept;
};

} // namespace vell
