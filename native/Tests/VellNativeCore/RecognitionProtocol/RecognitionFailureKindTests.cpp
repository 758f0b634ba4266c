/*
 * Checks the translation of recognition errors into short kind words on the worker side, and from
 * a kind plus optional text back into an error on the client side. The two directions are tested
 * apart and then chained. The mapping is not symmetric: errors from outside the speech engine
 * become "runtime", which the client reads back as unavailable.
 */
#include "Protocols/RecognitionFailureKind.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace vell {
namespace {

TEST(RecognitionFailureKind, WorkerClassifiesEveryErrorIntoItsHyphenatedKind) {
    EXPECT_EQ(RecognitionFailureKind::of(SpeechEngineError::noSpeech()), "no-speech");
    EXPECT_EQ(RecognitionFailureKind::of(SpeechEngineError::speechDetectionUnavailable()),
              "speech-detection");
    EXPECT_EQ(RecognitionFailureKind::of(SpeechEngineError::emptyRecognition()), "empty");
    // The kind carries no message; "any" is lost here and has to travel separately as text.
    EXPECT_EQ(RecognitionFailureKind::of(SpeechEngineError::unrecognized("any")), "quality");
    EXPECT_EQ(RecognitionFailureKind::of(SpeechEngineError::unavailable("any")), "unavailable");
    EXPECT_EQ(RecognitionFailureKind::of(std::runtime_error("disk")), "runtime");
    EXPECT_EQ(RecognitionFailureKind::of(
                  std::system_error(std::make_error_code(std::errc::no_such_file_or_directory))),
              "runtime");
    // Falls back to "runtime" because it is not a SpeechEngineError, even though it is one of the
    // program's own error types.
    EXPECT_EQ(RecognitionFailureKind::of(VellError("other enumeration")), "runtime");
}

TEST(RecognitionFailureKind, ClientMapsKindAndTextBackToTheError) {
    struct Case {
        // Absent and unknown are different cases: no kind is treated like "quality", while an
        // unrecognized word is treated like "unavailable".
        std::optional<std::string_view> kind;
        std::optional<std::string> text;
        SpeechEngineError error;
    };
    // Text is used just where the error has a variable message. "no-speech" drops the text
    // "ignored", "quality" keeps "Too short.", and without text a default sentence steps in. The
    // misspelled "no_speech" ends as unavailable, not as no speech.
    const std::vector<Case> cases{
        {"no-speech", "ignored", SpeechEngineError::noSpeech()},
        {"speech-detection", std::nullopt, SpeechEngineError::speechDetectionUnavailable()},
        {"empty", "ignored", SpeechEngineError::emptyRecognition()},
        {"quality", "Too short.", SpeechEngineError::unrecognized("Too short.")},
        {"quality", std::nullopt, SpeechEngineError::unrecognized("Local recognition failed. Try again.")},
        {std::nullopt, "Gate.", SpeechEngineError::unrecognized("Gate.")},
        {std::nullopt, std::nullopt, SpeechEngineError::unrecognized("Local recognition failed. Try again.")},
        {"unavailable", "No model.", SpeechEngineError::unavailable("No model.")},
        {"unavailable", std::nullopt,
         SpeechEngineError::unavailable("Local recognition is unavailable. Try again.")},
        {"runtime", std::nullopt,
         SpeechEngineError::unavailable("Local recognition is unavailable. Try again.")},
        {"runtime", "Disk full.", SpeechEngineError::unavailable("Disk full.")},
        {"no_speech", std::nullopt,
         SpeechEngineError::unavailable("Local recognition is unavailable. Try again.")},
        {"", "x", SpeechEngineError::unavailable("x")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecognitionFailureKind::error(c.kind, c.text), c.error)
            << (c.kind ? std::string(*c.kind) : "<absent>") << " -> " << c.error.what();
    }
}

TEST(RecognitionFailureKind, EverySpeechEngineErrorSurvivesTheRoundTrip) {
    const SpeechEngineError errors[] = {
        SpeechEngineError::noSpeech(), SpeechEngineError::speechDetectionUnavailable(),
        SpeechEngineError::emptyRecognition(), SpeechEngineError::unrecognized("q"),
        SpeechEngineError::unavailable("u")};
    for (const auto& error : errors) {
        // The message goes along as the text. Without it, unrecognized("q") would return with the
        // default sentence and compare unequal.
        EXPECT_EQ(RecognitionFailureKind::error(RecognitionFailureKind::of(error), std::string(error.what())),
                  error)
            << error.what();
    }
}

TEST(RecognitionFailureKind, KnownKindsAreTheSixWords) {
    for (const auto kind : RecognitionFailureKind::all)
        EXPECT_TRUE(RecognitionFailureKind::isKnown(kind)) << kind;
    // Spelling is exact: an underscore for the hyphen or a capital letter makes a word unknown.
    EXPECT_FALSE(RecognitionFailureKind::isKnown("no_speech"));
    EXPECT_FALSE(RecognitionFailureKind::isKnown(""));
    EXPECT_FALSE(RecognitionFailureKind::isKnown("Quality"));
}

} // namespace
} // namespace vell
