// The Parakeet recognizer's model set and final pass over generated model files (real digests)
// with a scripted runtime.

#include "VellNativeRecognitionWorker/LocalParakeetRecognizer.hpp"

#include "Base/CancellationError.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/PinnedParakeetV2.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "RecognitionWorkerTestSupport.hpp"
#include "ScriptedParakeetRuntime.hpp"
#include "ScriptedVoiceActivityModel.hpp"
#include "Speech/ShortUtteranceQualityGate.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace vell {
namespace {

using Recognizer = LocalParakeetRecognizer;

// Writes each sample low byte first. The detour through an unsigned type keeps the bits of
// negative values: -32'768 becomes 0x00, 0x80.
std::vector<std::uint8_t> pcm(std::initializer_list<std::int16_t> values) {
    std::vector<std::uint8_t> bytes;
    for (const std::int16_t value : values) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
    return bytes;
}

// `frames` frames of a quiet ramp at 16 kHz mono.
PCM16Audio recording(std::size_t frames) {
    std::vector<std::uint8_t> bytes(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // The ramp climbs from -1000 to 990 in steps of 10 and starts again every 200 frames. The
        // subtraction is unsigned and wraps for the first 100 frames, and the cast to 16 bits
        // brings the negative value back. The first sample is therefore -1000 and not 0, which
        // lets a test see whether silence was put in front of it.
        const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 200) * 10 - 1000));
        bytes[i * 2] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[i * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return PCM16Audio(std::move(bytes), 16'000, 1);
}

// Gives the message of a failure, or a fixed word for success and for cancellation, so that one
// comparison covers all three outcomes.
std::string parakeetErrorText(const std::function<void()>& action) {
    try {
        action();
        return "(no error)";
    } catch (const CancellationError&) {
        return "(cancelled)";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Both success and an exception of another type give an empty result, so a comparison with a given
// case fails for either.
std::optional<SpeechEngineErrorCase> errorCase(const std::function<void()>& action) {
    try {
        action();
    } catch (const SpeechEngineError& error) {
        return error.errorCase();
    } catch (...) {
    }
    return std::nullopt;
}

// Sets up the recognizer over generated model files that match the list it verifies against, and a
// scripted runtime that counts what the recognizer asks of it. Tests queue the texts of the coming
// decodes first, then call finalPass() or models(), and compare the result and the counters. The
// recognizer is declared last because its construction uses all the members above it.
class LocalParakeetRecognizerTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::vector<PinnedModelFile> files =
        test::generatePinnedFiles(folder / "model", PinnedParakeetV2::files());
    std::shared_ptr<test::ScriptedVoiceActivityRuntime> voiceActivity =
        std::make_shared<test::ScriptedVoiceActivityRuntime>();
    std::shared_ptr<LocalSpeechDetector> detector = std::make_shared<LocalSpeechDetector>(
        folder / "detector", voiceActivity,
        test::generatePinnedFiles(folder / "detector", PinnedSpeechDetector::files()));
    std::shared_ptr<test::ScriptedParakeetRuntime> runtime =
        std::make_shared<test::ScriptedParakeetRuntime>();
    std::shared_ptr<Recognizer> recognizer =
        Recognizer::make(ParakeetRuntimeProfile::bestQuality, folder / "model", detector, runtime, files);

    // Flips one bit of the first byte and keeps the size, so only the content of the file gives
    // the damage away. A second call with the same index flips the bit back and repairs the file.
    void damage(std::size_t index) {
        std::string bytes = test::readFile(folder / "model" / files[index].path);
        bytes[0] = static_cast<char>(bytes[0] ^ 0x40);
        test::writeFile(folder / "model" / files[index].path, bytes);
    }
};

TEST(ParakeetRuntimeProfile, AcceptsOnlyItsOwnIdentifier) {
    EXPECT_EQ(parakeetRuntimeProfileFromRawValue("parakeet-tdt-0.6b-v2"),
              ParakeetRuntimeProfile::bestQuality);
    // The match is exact: another version, a capital letter, a trailing space and an empty string
    // are all refused.
    for (const char* other : {"live", "native-high", "parakeet-tdt-0.6b-v3", "Parakeet-tdt-0.6b-v2",
                              "parakeet-tdt-0.6b-v2 ", "whisper-small", ""})
        EXPECT_FALSE(parakeetRuntimeProfileFromRawValue(other).has_value()) << other;
    EXPECT_EQ(rawValue(ParakeetRuntimeProfile::bestQuality), "parakeet-tdt-0.6b-v2");
}

TEST(ParakeetSampleConversion, ConvertsTheExtremesAsEachPathDefinesThem) {
    const PCM16Audio extremes(pcm({-32'768, 32'767, 0, -16'384}), 16'000, 1);
    // Samples are divided by 32,767, so -32'768 comes out slightly below -1. This path clamps it
    // to -1.0, while makeMonoBuffer() below keeps the value.
    EXPECT_EQ(Recognizer::monoSamples(extremes),
              (std::vector<float>{-1.0f, 1.0f, 0.0f, -16'384.0f / 32'767.0f}));
    const auto buffer = Recognizer::makeMonoBuffer(extremes, 0, 0);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->samples,
              (std::vector<float>{-32'768.0f / 32'767.0f, 1.0f, 0.0f, -16'384.0f / 32'767.0f}));
    EXPECT_LT(buffer->samples[0], -1.0f) << "the padded buffer is not clamped";

    // Two channels: the buffer takes the mean of each frame; the samples ignore the channels.
    const PCM16Audio stereo(pcm({32'767, -32'767, 32'767, 0}), 16'000, 2);
    // The first frame is (1 - 1) / 2 = 0 and the second is (1 + 0) / 2 = 0.5. Four samples make
    // two frames here, while monoSamples() returns all four.
    EXPECT_EQ(Recognizer::makeMonoBuffer(stereo, 0, 0)->samples, (std::vector<float>{0.0f, 0.5f}));
    EXPECT_EQ(Recognizer::monoSamples(stereo).size(), 4u);

    EXPECT_TRUE(Recognizer::monoSamples(PCM16Audio({7}, 16'000, 1)).empty());
    // The first two bytes are 0x8000, that is -32'768, clamped to -1. The odd third byte is
    // ignored here, whereas makeMonoBuffer() refuses an odd byte count.
    EXPECT_EQ(Recognizer::monoSamples(PCM16Audio({0, 0x80, 9}, 16'000, 1)), std::vector<float>{-1.0f});
}

TEST(ParakeetSampleConversion, PadsWithRoundedSilenceAndRefusesWhatItCannotRepresent) {
    const auto padded = Recognizer::makeMonoBuffer(PCM16Audio(pcm({100, 200}), 16'000, 1), 0.35, 1.0);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->sampleRate, 16'000);
    // The lead is 0.35 × 16,000 = 5,600 samples and the trail 16,000, with the two recorded
    // samples between them at 5,600 and 5,601.
    ASSERT_EQ(padded->samples.size(), 5'600u + 2 + 16'000u);
    // Neither recorded sample is zero, so the zeros are exactly the padding.
    EXPECT_EQ(std::count(padded->samples.begin(), padded->samples.end(), 0.0f), 5'600 + 16'000);
    EXPECT_EQ(padded->samples[5'600], 100.0f / 32'767.0f);
    EXPECT_EQ(padded->samples[5'601], 200.0f / 32'767.0f);

    // Each row holds one recorded frame, so a buffer has at least one sample and 0 can stand for
    // no buffer. The refused rows have a rate that is zero, negative or not a number, a lead that
    // is not a number, or a lead so long (1.6e16 samples) that no buffer could hold it.
    const struct {
        double rate;
        double lead;
        double trail;
        std::size_t size; // 0: no buffer
    } sizes[] = {
        {10, 0.35, 0.25, 4 + 1 + 3}, // 3.5 rounds up, 2.5 rounds up: halves away from zero
        {10, -1, 0.04, 0 + 1 + 0},   // a negative count is 0, 0.4 rounds down
        {44'100, 0.35, 1.0, 15'435 + 1 + 44'100},
        {0, 0.35, 1.0, 0},
        {-16'000, 0, 0, 0},
        {std::nan(""), 0, 0, 0},
        {16'000, std::nan(""), 0, 0},
        {16'000, 1e12, 0, 0},
    };
    for (const auto& c : sizes) {
        const auto buffer = Recognizer::makeMonoBuffer(PCM16Audio(pcm({5}), c.rate, 1), c.lead, c.trail);
        EXPECT_EQ(buffer ? buffer->samples.size() : 0u, c.size) << c.rate << " " << c.lead << " " << c.trail;
    }

    EXPECT_FALSE(Recognizer::makeMonoBuffer(PCM16Audio({1}, 16'000, 1), 0, 0)) << "1 byte";
    EXPECT_FALSE(Recognizer::makeMonoBuffer(PCM16Audio({1, 2, 3}, 16'000, 1), 0, 0)) << "odd byte count";
    EXPECT_FALSE(Recognizer::makeMonoBuffer(PCM16Audio({}, 16'000, 1), 0.35, 1)) << "no frame";
    // One sample cannot fill a frame of two channels. The mean of a frame needs all its samples.
    EXPECT_FALSE(Recognizer::makeMonoBuffer(PCM16Audio(pcm({1}), 16'000, 2), 0.35, 1)) << "half a frame";
    EXPECT_FALSE(Recognizer::makeMonoBuffer(PCM16Audio(pcm({1}), 16'000, 0), 0, 0)) << "no channel";
}

TEST(ParakeetScriptGate, RejectsOnlyTextsWithMoreNonLatinThanLatinLetters) {
    // The comparison is strict, so a tie is accepted, and so is a text without letters, where both
    // counts are 0. For example "a" with two Cyrillic letters is 1 against 2 and rejected, while
    // "ab" with the same two is 2 against 2 and passes.
    const struct {
        const char* text;
        bool rejected;
    } cases[] = {
        {"", false},
        {"caf\xC3\xA9 cr\xC3\xA8me", false},                        // é (233) and è are Latin
        {"ab \xD0\xB0\xD0\xB1", false},                             // two Latin, two Cyrillic: a tie
        {"a \xD0\xB0\xD0\xB1", true},                               // more Cyrillic
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true}, // Привет
        {"12345 !?. \xD0\xB0 a", false},                            // digits and punctuation not counted
        {"2024 - 42%", false},                                      // no letters at all
        {"\xE6\x97\xA5\xE6\x9C\xAC ok", false},                     // 日本 and "ok": a tie
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ok", true},          // 日本語
        {"e\xCC\x81\xCC\x81", true},                                // combining marks count as non-Latin
        {"\xC8\x8F \xC9\x90\xC9\x90", true},                        // U+020F is Latin (591), U+0250 is not
        {"[\\]^_`", false},                                         // 91...96 are no letters
    };
    for (const auto& c : cases)
        EXPECT_EQ(Recognizer::shouldRejectUnexpectedScript(c.text), c.rejected) << c.text;
}

TEST_F(LocalParakeetRecognizerTest, DecodesThePaddedRecordingAndReturnsTheTrimmedText) {
    // The white space around the text is there to be trimmed. The final text, the raw text and the
    // vocabulary correction must all show the trimmed form.
    runtime->scriptText("  Hello there, world.\n");
    const PCM16Audio audio = recording(32'000);
    const RecognitionResult result = recognizer->finalPass(audio);
    EXPECT_EQ(result.text(), "Hello there, world.");
    EXPECT_TRUE(result.isFinal());
    EXPECT_EQ(result.rawText(), "Hello there, world.");
    EXPECT_EQ(result.vocabularyCorrection(),
              (VocabularyCorrection{"Hello there, world.", VocabularyCorrectionOutcome::off}));
    EXPECT_GE(result.recognitionMilliseconds(), 0);
    EXPECT_EQ(result.vocabularyMilliseconds(), 0);

    const auto decodes = runtime->decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0].sampleRate, 16'000);
    // The recording is decoded with 0.35 s of silence in front and 1 s behind it: 5,600 + 32,000 +
    // 16,000 = 53,600 samples.
    EXPECT_EQ(decodes[0].samples, Recognizer::makeMonoBuffer(audio, 0.35, 1.0)->samples);
    EXPECT_EQ(decodes[0].state, (ParakeetDecoderState{test::ScriptedParakeetRuntime::layerCount, {0}}));
    EXPECT_EQ(runtime->recognizersMade(), 1);
    EXPECT_EQ(runtime->recognizersCleanedUp(), 1);
    EXPECT_EQ(runtime->modelSetLoads(), 1);

    runtime->scriptText("Second pass.");
    // A second pass shows what is shared and what is not: the model set is reused, while the
    // recognizer is made and cleaned up again.
    EXPECT_EQ(recognizer->finalPass(audio).text(), "Second pass.");
    EXPECT_EQ(runtime->modelSetLoads(), 1) << "the model set stays loaded";
    EXPECT_EQ(runtime->recognizersMade(), 2) << "every pass has a recognizer of its own";
    EXPECT_EQ(runtime->recognizersCleanedUp(), 2);
}

// Covers both sides of the limit: 160'000 frames are exactly 10 s and still get a retry, 160'160
// are 10.01 s and do not. The diagnostic is written only when there was a retry, and it states
// whether the retry found text. Its duration is in whole milliseconds: 1'234 frames are 77.125 ms
// and are reported as 77.
TEST_F(LocalParakeetRecognizerTest, RetriesAnEmptyDecodeWithoutTheLeadOnlyUpTo10Seconds) {
    const struct {
        std::size_t frames;
        std::string retryText;
        std::string expected; // the text, or the error
        std::string diagnostic;
    } cases[] = {
        {160'000, "Found it.", "Found it.",
         "recognition_short_retry [\"duration_ms\": \"10000\", \"model\": \"parakeet-tdt-0.6b-v2\", "
         "\"status\": "
         "\"recognized\"]\n"},
        {160'000, " \n", std::string(SpeechEngineError::emptyRecognitionDescription),
         "recognition_short_retry [\"duration_ms\": \"10000\", \"model\": \"parakeet-tdt-0.6b-v2\", "
         "\"status\": "
         "\"empty\"]\n"},
        {1'234, "Short.", "Short.",
         "recognition_short_retry [\"duration_ms\": \"77\", \"model\": \"parakeet-tdt-0.6b-v2\", \"status\": "
         "\"recognized\"]\n"},
        {160'160, "never decoded", std::string(SpeechEngineError::emptyRecognitionDescription), ""},
    };
    for (const auto& c : cases) {
        // The runtime keeps the decodes of all the cases, so each case counts from where the last
        // one ended.
        const std::size_t before = runtime->decodes().size();
        // The empty text answers the first decode and the next one answers the retry, so the order
        // of these two lines matters.
        runtime->scriptText("");
        runtime->scriptText(c.retryText);
        // Has to exist before the pass runs, since the diagnostic is written during it.
        test::CapturedStandardError standardError;
        std::string outcome;
        try {
            outcome = recognizer->finalPass(recording(c.frames)).text();
        } catch (const SpeechEngineError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.expected) << c.frames;
        EXPECT_EQ(standardError.text(), c.diagnostic) << c.frames;
        const auto decodes = runtime->decodes();
        if (c.diagnostic.empty()) {
            EXPECT_EQ(decodes.size() - before, 1u);
            runtime->scriptText("drain");
            recognizer->finalPass(recording(100));
        } else {
            ASSERT_EQ(decodes.size() - before, 2u);
            // Only the lead is left out. The second of silence at the end stays, so 160'000 frames
            // make 176,000 samples.
            EXPECT_EQ(decodes.back().samples.size(), c.frames + 16'000) << "the retry has no lead";
            // The first sample is the start of the ramp, which shows that no silence comes before
            // it.
            EXPECT_EQ(decodes.back().samples.front(), -1'000.0f / 32'767.0f);
            EXPECT_EQ(decodes.back().state, (ParakeetDecoderState{2, {0}})) << "a fresh decoder state";
        }
    }
    EXPECT_EQ(runtime->recognizersMade(), runtime->recognizersCleanedUp());
}

TEST_F(LocalParakeetRecognizerTest, ABlankAudioMarkerFailsDeliveryWhileEmptyTextIsEmptyRecognition) {
    {
        // The marker is text, so the decode does not count as empty and there is no retry: one
        // scripted text is enough although the recording is shorter than 10 s. The pass then fails
        // because nothing in it can be delivered, and it reports the duration, 29'440 / 16 = 1,840
        // ms.
        runtime->scriptText(" [BLANK_AUDIO] ");
        test::CapturedStandardError standardError;
        EXPECT_EQ(parakeetErrorText([&] { recognizer->finalPass(recording(29'440)); }),
                  Recognizer::notDeliverableMessage);
        EXPECT_EQ(standardError.text(),
                  "recognition_empty [\"duration_ms\": \"1840\", \"model\": \"parakeet-tdt-0.6b-v2\"]\n");
    }
    {
        // Longer than 10 s, so no retry: nothing at all is written.
        runtime->scriptText("  \n\t");
        test::CapturedStandardError standardError;
        // 192'000 frames are 12 s. The text is only white space and counts as empty after
        // trimming.
        EXPECT_EQ(errorCase([&] { recognizer->finalPass(recording(192'000)); }),
                  SpeechEngineErrorCase::emptyRecognition);
        EXPECT_EQ(standardError.text(), "");
    }
}

TEST_F(LocalParakeetRecognizerTest, RejectsThreeWordsFromUnder035SecondsOfAudio) {
    // The three passes change one thing at a time: three words in 0.3 s are refused, the same
    // three words in 0.4 s pass, and two words in 0.3 s pass.
    runtime->scriptText("one two three");
    EXPECT_EQ(parakeetErrorText([&] { recognizer->finalPass(recording(4'800)); }),
              ShortUtteranceQualityGate::rejectionMessage);
    runtime->scriptText("one two three");
    EXPECT_EQ(recognizer->finalPass(recording(6'400)).text(), "one two three");
    runtime->scriptText("one two");
    EXPECT_EQ(recognizer->finalPass(recording(4'800)).text(), "one two");
}

TEST_F(LocalParakeetRecognizerTest, NeedsAudioThatMakesABuffer) {
    const struct {
        std::optional<PCM16Audio> audio;
        const char* what;
    } cases[] = {
        {std::nullopt, "no audio"},
        {PCM16Audio({1}, 16'000, 1), "1 byte"},
        {PCM16Audio({1, 2, 3}, 16'000, 1), "odd byte count"},
        {PCM16Audio(pcm({4}), 0, 1), "no sample rate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parakeetErrorText([&] { recognizer->finalPass(c.audio); }), Recognizer::notEnoughAudioMessage)
            << c.what;
    // The audio is checked before a recognizer is made, so none of these passes leaves anything to
    // clean up.
    EXPECT_EQ(runtime->recognizersMade(), 0);
}

TEST_F(LocalParakeetRecognizerTest, EveryExitOfAPassCleansUpItsRecognizerAndLetsTheNextPassRun) {
    // Each case arranges one way for a pass to fail, and restore undoes whatever would also affect
    // the next pass. Scripted texts and failures are used up by the decodes, so those cases have
    // nothing to restore. Damaging the same file twice repairs it.
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> restore;
    } cases[] = {
        {"a damaged model file", [&] { damage(4); }, [&] { damage(4); }},
        {"a failed model-set load", [&] { runtime->failModelSetLoads(true); },
         [&] { runtime->failModelSetLoads(false); }},
        {"a failed load into the recognizer", [&] { runtime->failRecognizerLoads(true); },
         [&] { runtime->failRecognizerLoads(false); }},
        {"a failed decode", [&] { runtime->scriptFailure("decoder failed"); }, [] {}},
        {"a failed retry",
         [&] {
             runtime->scriptText("");
             runtime->scriptFailure("decoder failed");
         },
         [] {}},
        {"nothing recognised",
         [&] {
             // Two blank texts are needed because 3'000 frames are well under 10 s: the first
             // blank leads to a retry, and the retry has to come back blank too.
             runtime->scriptText(" ");
             runtime->scriptText(" ");
         },
         [] {}},
        {"no deliverable text", [&] { runtime->scriptText("..."); }, [] {}},
        {"a short-utterance rejection", [&] { runtime->scriptText("a b c d"); }, [] {}},
    };
    int expectedRecognizers = 0;
    for (const auto& c : cases) {
        c.arrange();
        // Checks only that the pass failed. What matters here is the state it leaves, which the
        // counters and the next pass show.
        EXPECT_NE(parakeetErrorText([&] { recognizer->finalPass(recording(3'000)); }), "(no error)") << c.what;
        // A failing pass makes a recognizer too, even when a model file turns out to be damaged,
        // so the count goes up by one for it and by one for the good pass after it.
        ++expectedRecognizers;
        EXPECT_EQ(runtime->recognizersMade(), expectedRecognizers) << c.what;
        EXPECT_EQ(runtime->recognizersCleanedUp(), expectedRecognizers) << c.what;
        c.restore();
        runtime->scriptText("Fine again.");
        // This pass would be refused if the failed one were still marked as running.
        EXPECT_EQ(recognizer->finalPass(recording(16'000)).text(), "Fine again.") << c.what;
        ++expectedRecognizers;
        EXPECT_EQ(runtime->recognizersCleanedUp(), expectedRecognizers) << c.what;
    }
}

TEST_F(LocalParakeetRecognizerTest, CancellationBeforeTheDecodeOrBeforeTheRetryIsACancellation) {
    std::stop_source before;
    before.request_stop();
    // The token is already stopped when the pass starts, so the pass ends before it makes a
    // recognizer.
    EXPECT_EQ(parakeetErrorText([&] { recognizer->finalPass(recording(3'000), before.get_token()); }), "(cancelled)");
    EXPECT_EQ(runtime->recognizersMade(), 0);

    std::stop_source during;
    runtime->scriptText("");
    runtime->scriptText("not reached");
    // The stop arrives during the first decode. That decode returns an empty text, which would
    // normally lead to a retry, so the cancellation has to be noticed between the two decodes.
    runtime->onDecode([&during](const auto&) { during.request_stop(); });
    EXPECT_EQ(parakeetErrorText([&] { recognizer->finalPass(recording(3'000), during.get_token()); }), "(cancelled)");
    // One decode means that the retry never started, and the recognizer was still cleaned up on
    // the way out.
    EXPECT_EQ(runtime->decodes().size(), 1u);
    EXPECT_EQ(runtime->recognizersCleanedUp(), 1);
}

TEST_F(LocalParakeetRecognizerTest, ASecondPassDuringASlowOneFailsAtOnce) {
    runtime->scriptText("The slow one.");
    runtime->holdDecodes(true);
    std::string slow;
    std::thread first([&] { slow = recognizer->finalPass(recording(16'000)).text(); });
    // The second pass may start only when the first is surely inside its decode, or the two could
    // run one after the other and both succeed.
    ASSERT_TRUE(runtime->waitForDecodesStarted(1));
    // This call must return while the decode is still held. If it waited for its turn the test
    // would hang, because the same thread releases the decode further down.
    EXPECT_EQ(parakeetErrorText([&] { recognizer->finalPass(recording(16'000)); }), Recognizer::passRunningMessage);
    EXPECT_EQ(runtime->recognizersMade(), 1) << "the refused pass touched nothing";
    runtime->holdDecodes(false);
    first.join();
    EXPECT_EQ(slow, "The slow one.");
    runtime->scriptText("Next.");
    EXPECT_EQ(recognizer->finalPass(recording(16'000)).text(), "Next.");
}

TEST_F(LocalParakeetRecognizerTest, OverlappingModelCallsShareOneLoadAndAFailedLoadIsForgotten) {
    // Runs two calls of models() so that the second arrives while the load of the first is held,
    // then releases the load and returns both results and both errors.
    const auto overlapping = [&] {
        runtime->holdModelSetLoads(true);
        std::shared_ptr<const ParakeetModelSet> firstModels, secondModels;
        std::string firstError, secondError;
        std::thread first([&] { firstError = parakeetErrorText([&] { firstModels = recognizer->models(); }); });
        EXPECT_TRUE(runtime->waitForModelSetLoadsStarted(runtime->modelSetLoads() + 1));
        std::thread second([&] { secondError = parakeetErrorText([&] { secondModels = recognizer->models(); }); });
        // The second caller verifies the files and then waits on the load in progress.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The load may be released only once the second caller is registered as waiting. Released
        // earlier, it could be over before that caller came to it, and the test would no longer
        // show a shared load.
        while (recognizer->modelLoadWaiters() < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(recognizer->modelLoadWaiters(), 1);
        runtime->holdModelSetLoads(false);
        first.join();
        second.join();
        // Both callers are done, so the count of waiters must be back at 0, after a failed load as
        // well as after a good one.
        EXPECT_EQ(recognizer->modelLoadWaiters(), 0);
        return std::make_tuple(firstModels, secondModels, firstError, secondError);
    };

    runtime->failModelSetLoads(true);
    {
        const auto [a, b, errorA, errorB] = overlapping();
        EXPECT_EQ(errorA, "scripted model-set load failure");
        EXPECT_EQ(errorB, "scripted model-set load failure");
        // Both callers got the failure of the same single load. The waiting one did not start
        // another by itself.
        EXPECT_EQ(runtime->modelSetLoads(), 1);
    }
    runtime->failModelSetLoads(false);
    {
        const auto [a, b, errorA, errorB] = overlapping();
        EXPECT_EQ(errorA, "(no error)");
        EXPECT_EQ(errorB, "(no error)");
        ASSERT_NE(a, nullptr);
        // The pointers are equal: both callers share one model set and do not hold copies.
        EXPECT_EQ(a, b);
        EXPECT_EQ(runtime->modelSetLoads(), 2) << "the failed load was forgotten, then one load for both";
    }
    // With the set loaded, further calls return the same object and the number of loads stays at
    // 2.
    EXPECT_EQ(recognizer->models(), recognizer->models());
    EXPECT_EQ(runtime->modelSetLoads(), 2);
}

TEST_F(LocalParakeetRecognizerTest, AvailabilityAsksTheRuntimeWhileModelsVerifiesEveryFile) {
    EXPECT_TRUE(recognizer->availability().isReady());
    const auto models = recognizer->models();

    damage(20);
    // Availability does not look into the files, so it still reports ready while one of them is
    // damaged.
    EXPECT_TRUE(recognizer->availability().isReady());
    try {
        // The set was loaded above, yet the call fails: the files are verified on every call, also
        // when a loaded set could be returned. The error names the damaged file.
        recognizer->models();
        ADD_FAILURE() << "a damaged file passed";
    } catch (const PinnedModelError& error) {
        EXPECT_EQ(error.errorCase(), PinnedModelErrorCase::invalidFile);
        EXPECT_EQ(error.path(), files[20].path);
    }
    damage(20);
    // After the repair the call returns the very set loaded before the damage, so a failed
    // verification does not discard it.
    EXPECT_EQ(recognizer->models(), models);

    runtime->setModelSetPresent(false);
    EXPECT_EQ(recognizer->availability(),
              SpeechEngineAvailability::unavailable(std::string(Recognizer::downloadFirstMessage)));
}

TEST_F(LocalParakeetRecognizerTest, WithoutAnInstalledModelSetTheModelsAreUnavailable) {
    runtime->setModelSetPresent(false);
    EXPECT_EQ(parakeetErrorText([&] { recognizer->models(); }), Recognizer::downloadFirstMessage);
    // The missing set is noticed before the runtime is asked to load anything.
    EXPECT_EQ(runtime->modelSetLoads(), 0);

    // The system runtime on a folder without the model set (no pinned files to verify first).
    const auto built = Recognizer::make(ParakeetRuntimeProfile::bestQuality, folder / "absent", detector,
                                        ParakeetRuntime::system(), {});
    EXPECT_FALSE(built->availability().isReady());
    // The final pass reports the missing set as unavailable, a case of its own, so a caller can
    // tell it from a recording that could not be recognized.
    EXPECT_EQ(errorCase([&] { built->finalPass(recording(16'000)); }), SpeechEngineErrorCase::unavailable);
}

} // namespace
} // namespace vell
