/*
 * Pins the value types that pass between a speech engine and its callers: results, vocabulary
 * corrections, errors, availability and PCM audio. Most tests build values directly and compare
 * them, which fixes both the defaults and the meaning of equality; correction and result texts
 * compare by canonical equivalence, not by bytes. The outcome strings are checked in both
 * directions, because JSON decoding is given the same lookup function. The engine test then joins
 * several of these types by driving the engine interface and examining the errors it throws.
 */
#include "Base/Json.hpp"
#include "Speech/PCM16Audio.hpp"
#include "Speech/RecognitionResult.hpp"
#include "Speech/SpeechEngineAvailability.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Speech/UninstalledNativeSpeechEngine.hpp"
#include "Speech/VocabularyCorrection.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

// "e" + U+0301 COMBINING ACUTE ACCENT, and the precomposed U+00E9.
constexpr const char* decomposedCafe = "cafe\xCC\x81";
// The two spellings take six and five bytes, so a plain byte comparison would call them different
// although they are canonically equivalent.
constexpr const char* precomposedCafe = "caf\xC3\xA9";

TEST(RecognitionResult, AbsentRawTextAndCorrectionTakeTheTextWithOutcomeOff) {
    const RecognitionResult result("hello there", true);
    EXPECT_EQ(result.rawText(), "hello there");
    // The correction is filled in from the main text as well, so a reader gets usable text and an
    // outcome without first asking whether a correction was given.
    EXPECT_EQ(result.vocabularyCorrection().text, "hello there");
    EXPECT_EQ(result.vocabularyCorrection().outcome, VocabularyCorrectionOutcome::off);
    EXPECT_TRUE(result.isFinal());
}

// Both times clamp to 0 when negative, and neither affects the other: in the second result -1
// becomes 0 while 120 stays.
TEST(RecognitionResult, NegativeMillisecondsBecomeZeroEachOnItsOwn) {
    const RecognitionResult both("a", false, std::nullopt, std::nullopt, -5, -1);
    EXPECT_EQ(both.recognitionMilliseconds(), 0);
    EXPECT_EQ(both.vocabularyMilliseconds(), 0);
    const RecognitionResult one("a", true, std::nullopt, std::nullopt, 120, -1);
    EXPECT_EQ(one.recognitionMilliseconds(), 120);
    EXPECT_EQ(one.vocabularyMilliseconds(), 0);
}

TEST(RecognitionResult, GivenRawTextAndCorrectionAreKeptAndEqualityComparesEveryField) {
    const RecognitionResult result(
        "Hello", true, "hello", VocabularyCorrection{"Hello", VocabularyCorrectionOutcome::applied}, 40, 3);
    EXPECT_EQ(result.rawText(), "hello");
    EXPECT_EQ(result.vocabularyCorrection().outcome, VocabularyCorrectionOutcome::applied);
    EXPECT_EQ(result,
              RecognitionResult("Hello", true, "hello",
                                VocabularyCorrection{"Hello", VocabularyCorrectionOutcome::applied}, 40, 3));
    // The next two comparisons change a single argument each, the final flag and then 40 to 41
    // milliseconds. The last one leaves out the optional arguments, so defaults meet given values.
    EXPECT_NE(result,
              RecognitionResult("Hello", false, "hello",
                                VocabularyCorrection{"Hello", VocabularyCorrectionOutcome::applied}, 40, 3));
    EXPECT_NE(result,
              RecognitionResult("Hello", true, "hello",
                                VocabularyCorrection{"Hello", VocabularyCorrectionOutcome::applied}, 41, 3));
    EXPECT_NE(result, RecognitionResult("Hello", true));
}

TEST(VocabularyCorrectionOutcome, RawValuesAreExactAndListedInOrder) {
    const std::vector<std::string_view> expected{"off", "paused", "unchanged", "applied", "unavailable"};
    // A fatal assertion, because the loop indexes the array by the length of the expected list and
    // would read past its end if the array were shorter.
    ASSERT_EQ(allVocabularyCorrectionOutcomes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rawValue(allVocabularyCorrectionOutcomes[i]), expected[i]);
        // The lookup must undo rawValue, so a name that is written can be read back as the same
        // outcome.
        EXPECT_EQ(vocabularyCorrectionOutcomeFromRawValue(expected[i]), allVocabularyCorrectionOutcomes[i]);
    }
    // The lookup matches exactly: it neither folds case nor trims spaces, and it answers nullopt
    // instead of falling back to a default outcome.
    for (const char* bad : {"Applied", "", "OFF", " off", "applied "}) {
        EXPECT_EQ(vocabularyCorrectionOutcomeFromRawValue(bad), std::nullopt) << bad;
    }
}

TEST(VocabularyCorrectionOutcome, DecodesFromJsonOnlyAsOneOfTheRawStrings) {
    // The lookup's nullopt is turned into a JsonDecodingError by the JSON reader. A value of the
    // wrong type, such as 3, ends in the same error, so callers have one type to catch.
    const auto decode = [](const nlohmann::json& value) {
        return JsonRead::enumeration(value, "vocabularyCorrection", vocabularyCorrectionOutcomeFromRawValue);
    };
    EXPECT_EQ(decode("applied"), VocabularyCorrectionOutcome::applied);
    EXPECT_EQ(decode("unavailable"), VocabularyCorrectionOutcome::unavailable);
    EXPECT_THROW(decode("Applied"), JsonDecodingError);
    EXPECT_THROW(decode(""), JsonDecodingError);
    EXPECT_THROW(decode(3), JsonDecodingError);
}

TEST(VocabularyCorrection, TextsDifferingOnlyInNormalisationFormAreEqual) {
    const VocabularyCorrection a{decomposedCafe, VocabularyCorrectionOutcome::unchanged};
    const VocabularyCorrection b{precomposedCafe, VocabularyCorrectionOutcome::unchanged};
    EXPECT_EQ(a, b);
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_NE(a, (VocabularyCorrection{precomposedCafe, VocabularyCorrectionOutcome::applied}));
    EXPECT_NE(a, (VocabularyCorrection{"cafe", VocabularyCorrectionOutcome::unchanged}));
    // The raw text and correction default to the main text here, so those derived fields must
    // compare equal across the two forms too.
    EXPECT_EQ(RecognitionResult(decomposedCafe, true), RecognitionResult(precomposedCafe, true));
}

TEST(SpeechEngineError, EqualityNeedsTheSameCaseAndText) {
    EXPECT_EQ(SpeechEngineError::unavailable("x"), SpeechEngineError::unavailable("x"));
    // The same text under another case is a different error, so comparing messages alone would not
    // be enough.
    EXPECT_NE(SpeechEngineError::unavailable("x"), SpeechEngineError::unrecognized("x"));
    EXPECT_NE(SpeechEngineError::unavailable("x"), SpeechEngineError::unavailable("y"));
    EXPECT_EQ(SpeechEngineError::noSpeech(), SpeechEngineError::noSpeech());
    EXPECT_EQ(SpeechEngineError::unrecognized("gate").errorCase(), SpeechEngineErrorCase::unrecognized);
}

TEST(SpeechEngineError, DescriptionsAreTheUserSentencesByteForByte) {
    EXPECT_STREQ(SpeechEngineError::unavailable("The model is missing.").what(), "The model is missing.");
    // The apostrophe is U+2019, spelled as its three UTF-8 bytes. The escape can run straight into
    // the following t because t is not a hexadecimal digit.
    EXPECT_STREQ(
        SpeechEngineError::emptyRecognition().what(),
        "Quendle didn\xE2\x80\x99t hear a clear phrase. Try speaking a little closer to the microphone.");
    EXPECT_STREQ(SpeechEngineError::noSpeech().what(),
                 "No clear speech detected. Try speaking closer to your microphone, then record again.");
    EXPECT_STREQ(
        SpeechEngineError::speechDetectionUnavailable().what(),
        "Quendle couldn\xE2\x80\x99t check this recording for speech. Restart Quendle and try again. If it "
        "keeps happening, reinstall Quendle.");
    // Unlike the other two fixed sentences tested here, this one does not contain the product
    // name.
    EXPECT_EQ(SpeechEngineError::noSpeech().description().find("Quendle"), std::string::npos);
}

TEST(SpeechEngineError, IsCaughtAsAVellError) {
    // Catching the base by reference keeps the thrown object whole, so what() still gives the
    // derived error's sentence.
    try {
        throw SpeechEngineError::emptyRecognition();
    } catch (const VellError& error) {
        EXPECT_NE(std::string(error.what()).find("clear phrase"), std::string::npos);
        return;
    }
    FAIL() << "not caught as VellError";
}

TEST(SpeechEngineAvailability, ComparesCaseAndPayload) {
    EXPECT_EQ(SpeechEngineAvailability::ready(), SpeechEngineAvailability::ready());
    EXPECT_EQ(SpeechEngineAvailability::unavailable("a"), SpeechEngineAvailability::unavailable("a"));
    EXPECT_NE(SpeechEngineAvailability::unavailable("a"), SpeechEngineAvailability::unavailable("b"));
    EXPECT_NE(SpeechEngineAvailability::downloading(0.5), SpeechEngineAvailability::downloading(0.25));
    // An empty message does not make the engine ready: the case counts even when the payload
    // carries no text.
    EXPECT_NE(SpeechEngineAvailability::ready(), SpeechEngineAvailability::unavailable(""));
}

TEST(UninstalledNativeSpeechEngine, IsUnavailableAndEverySessionOperationFailsWithTheSameMessage) {
    const std::string message = "The native speech engine has not been installed yet.";
    UninstalledNativeSpeechEngine engine;
    // The calls go through the interface type, the way a caller that does not know the concrete
    // engine would make them.
    LocalSpeechEngine& asEngine = engine;
    EXPECT_EQ(asEngine.availability(), SpeechEngineAvailability::unavailable(message));

    // Starting a session has to fail before a partial result is reported, so this flag must still
    // be false at the end.
    bool partialCalled = false;
    // Runs one operation and requires a SpeechEngineError equal to the expected one. A normal
    // return is recorded without ending the test, so the later operations still run; another
    // exception type escapes and fails the test.
    const auto expectUnavailable = [&](auto&& operation) {
        try {
            operation();
            ADD_FAILURE() << "operation did not fail";
        } catch (const SpeechEngineError& error) {
            EXPECT_EQ(error, SpeechEngineError::unavailable(message));
        }
    };
    expectUnavailable(
        [&] { asEngine.beginLiveSession([&](const RecognitionResult&) { partialCalled = true; }, {}); });
    expectUnavailable([&] { asEngine.appendLiveAudio(PCM16Audio({0, 0}, 16'000, 1), {}); });
    expectUnavailable([&] { (void)asEngine.finishLiveSession({}); });
    // Not wrapped like the calls above: cancelling must return normally even though no session
    // could be started.
    asEngine.cancelLiveSession();
    EXPECT_FALSE(partialCalled);
}

TEST(PCM16Audio, AnyValuesCanBeHeldAndEqualityUsesAllThreeFields) {
    const PCM16Audio odd({1, 2, 3}, 48'000, 2);
    EXPECT_EQ(odd.samples.size(), 3u);
    EXPECT_EQ(odd, PCM16Audio({1, 2, 3}, 48'000, 2));
    // Each unequal case alters one argument: the third, then the second, then the last sample.
    EXPECT_NE(odd, PCM16Audio({1, 2, 3}, 48'000, 1));
    EXPECT_NE(odd, PCM16Audio({1, 2, 3}, 16'000, 2));
    EXPECT_NE(odd, PCM16Audio({1, 2, 4}, 48'000, 2));
}

} // namespace
} // namespace vell
