// Live captions of the Parakeet recognizer with a scripted runtime and a scripted voice-activity
// model. Tests call runCaptionPass() themselves; one test checks that the caption thread ticks.

#include "VellNativeRecognitionWorker/LocalParakeetRecognizer.hpp"

#include "Base/CancellationError.hpp"
#include "Models/PinnedParakeetV2.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "RecognitionWorkerTestSupport.hpp"
#include "ScriptedParakeetRuntime.hpp"
#include "ScriptedVoiceActivityModel.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vell {
namespace {

using Recognizer = LocalParakeetRecognizer;

// The UTF-8 bytes of U+2581, which starts a word in the scripted tokens: two tokens that begin
// with it come out as two words with a space between them.
const std::string kMark = "\xE2\x96\x81";

// `count` samples of a constant value as 16-bit PCM at `rate`.
PCM16Audio chunk(std::size_t count, std::int16_t value = 16'000, double rate = 16'000) {
    // Low byte first: 16'000 is 0x3E80 and becomes 0x80, 0x3E. The value goes through an unsigned
    // type so that the shift of a negative sample is well defined. The rate only labels the audio
    // and does not change the bytes, so a test can pass a rate that is not a number.
    std::vector<std::uint8_t> bytes(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i * 2] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF);
        bytes[i * 2 + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
    }
    return PCM16Audio(std::move(bytes), rate, 1);
}

// Turns the outcome of an action into one string to compare. Cancellation has a handler of its own
// ahead of the general one, so a test can tell it from a failure that carries a message.
std::string errorText(const std::function<void()>& action) {
    try {
        action();
        return "(no error)";
    } catch (const CancellationError&) {
        return "(cancelled)";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Builds a recognizer over generated model files, with the runtime and the voice-activity model
// scripted. The members are constructed in the order they are declared, so the folder, the files
// and the detector must stand above the recognizer that takes them. A typical test calls begin(),
// then append(), then runCaptionPass(), and compares captions() with the counters of the scripted
// runtime.
class LiveCaptionTest : public ::testing::Test {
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

    // Guards partials, because the callback can run on the caption thread while the test thread
    // reads the list.
    std::mutex partialsMutex;
    std::vector<RecognitionResult> partials;

    void begin() {
        recognizer->beginLiveSession([this](const RecognitionResult& result) {
            std::lock_guard guard(partialsMutex);
            partials.push_back(result);
        });
    }
    // Returns copies made under the lock. The mutex is not recursive, so a test must not call this
    // while it holds partialsMutex itself.
    std::vector<std::string> captions() {
        std::lock_guard guard(partialsMutex);
        std::vector<std::string> texts;
        for (const auto& partial : partials)
            texts.push_back(partial.text());
        return texts;
    }
    // Appends `count` samples in chunks of at most 8,192 (16,384 bytes).
    void append(std::size_t count, std::int16_t value = 16'000) {
        // 400'000 samples go in as 48 chunks of 8,192 and a last one of 6,784. A count of 0
        // appends nothing.
        while (count > 0) {
            const std::size_t part = std::min<std::size_t>(count, 8'192);
            recognizer->appendLiveAudio(chunk(part, value));
            count -= part;
        }
    }
};

TEST_F(LiveCaptionTest, AppendNeedsASessionAndSixteenKilohertzAudioAndAFailedAppendChangesNothing) {
    EXPECT_EQ(errorText([&] { recognizer->appendLiveAudio(chunk(100)); }),
              Recognizer::sessionNotReadyMessage);
    begin();
    EXPECT_EQ(runtime->recognizersMade(), 1);
    EXPECT_EQ(runtime->recognizerModelLoads(), 1);
    // A rate is accepted when it is less than 1 Hz away from 16,000: 16'000.5 and 15'999.5 pass,
    // while 15'999.0 and 16'001.0 are just outside. The single byte is half a sample and has an
    // error of its own.
    const struct {
        PCM16Audio audio;
        std::string expected;
    } cases[] = {
        {chunk(10, 5, 16'000.5), "(no error)"},
        {chunk(10, 5, 15'999.0), std::string(Recognizer::unsupportedFormatMessage)},
        {chunk(10, 5, 16'001.0), std::string(Recognizer::unsupportedFormatMessage)},
        {chunk(10, 5, std::nan("")), std::string(Recognizer::unsupportedFormatMessage)},
        {PCM16Audio({7}, 16'000, 1), std::string(Recognizer::unreadableAudioMessage)},
        {chunk(3, 5, 15'999.5), "(no error)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorText([&] { recognizer->appendLiveAudio(c.audio); }), c.expected) << c.audio.sampleRate;
    // Only the accepted chunks count, 10 + 3 samples. The four refused appends between them left
    // the session as it was.
    EXPECT_EQ(recognizer->captionAudioStatus().keptSamples, 13u);
}

TEST_F(LiveCaptionTest, APassNeedsFortyEightHundredSamplesInTheSessionAndSinceTheLastDecode) {
    begin();
    runtime->setFallback({"hello", 0.9f, std::nullopt});
    // One sample short of 0.3 s. The pass ends before the detector runs, not just before the
    // decode.
    append(4'799);
    recognizer->runCaptionPass();
    EXPECT_EQ(voiceActivity->model->callCount(), 0u);
    EXPECT_TRUE(runtime->decodes().empty());

    append(1);
    recognizer->runCaptionPass();
    ASSERT_EQ(runtime->decodes().size(), 1u);
    EXPECT_EQ(recognizer->captionAudioStatus().lastPassSample, 4'800);
    const auto window = runtime->decodes()[0];
    EXPECT_EQ(window.samples.size(), 4'800u + 16'000u) << "the window ends in a second of silence";
    EXPECT_EQ(window.samples.back(), 0.0f);
    EXPECT_EQ(window.sampleRate, 16'000);
    EXPECT_EQ(window.recognizer, 1) << "decoded on the session's recognizer";

    // The session now holds 9,599 samples, but only 4,799 of them came after the decode at 4,800,
    // so the pass waits for one more.
    append(4'799);
    recognizer->runCaptionPass();
    EXPECT_EQ(runtime->decodes().size(), 1u);
    append(1);
    recognizer->runCaptionPass();
    EXPECT_EQ(runtime->decodes().size(), 2u);
}

TEST_F(LiveCaptionTest, KeepsAtMostTwentySecondsOfLiveAudio) {
    begin();
    append(400'000);
    const auto status = recognizer->captionAudioStatus();
    // 20 s at 16,000 samples a second. The other 80,000 samples were dropped from the front and
    // are counted in trimmedSamples, so the two numbers add up to all that was appended.
    EXPECT_EQ(status.keptSamples, 320'000u);
    EXPECT_EQ(status.trimmedSamples + static_cast<std::int64_t>(status.keptSamples), 400'000);
    runtime->setFallback({"words", 0.9f, std::nullopt});
    recognizer->runCaptionPass();
    ASSERT_EQ(runtime->decodes().size(), 1u);
    EXPECT_EQ(runtime->decodes()[0].samples.size(), 320'000u + 16'000u);
}

TEST_F(LiveCaptionTest, DeliversACaptionOnlyWhenItsTextChanges) {
    begin();
    // One text for each of the four passes. The first is trimmed and delivered, the second equals
    // it after trimming, the third is blank, and the fourth is new, which leaves two captions.
    runtime->scriptText(" hello world ");
    runtime->scriptText("hello world");
    runtime->scriptText("   ");
    runtime->scriptText("hello world again");
    for (int i = 0; i < 4; ++i) {
        append(4'800);
        recognizer->runCaptionPass();
    }
    EXPECT_EQ(captions(), (std::vector<std::string>{"hello world", "hello world again"}));
    // Taken only after captions() has returned, since that call locks the same mutex.
    std::lock_guard guard(partialsMutex);
    EXPECT_FALSE(partials[0].isFinal());
    EXPECT_EQ(partials[0].recognitionMilliseconds(), 0);
    EXPECT_EQ(partials[0].vocabularyMilliseconds(), 0);
    // Four decodes of 4,800 new samples each. The passes that delivered nothing moved the mark as
    // well, because they did decode.
    EXPECT_EQ(recognizer->captionAudioStatus().lastPassSample, 19'200);
}

TEST_F(LiveCaptionTest, AWindowWithoutSpeechDeliversNothingAndKeepsItsStart) {
    begin();
    runtime->setFallback({"spoken", 0.9f, std::nullopt});
    // Zero samples are silence to the scripted detector, while the default value of 16'000 counts
    // as speech.
    append(4'800, 0);
    recognizer->runCaptionPass();
    // The detector gets 4,800 + 16,000 = 20,800 samples, which take six calls.
    EXPECT_EQ(voiceActivity->model->callCount(), 6u) << "the detector ran over the whole padded window";
    EXPECT_TRUE(runtime->decodes().empty());
    // The mark stays at 0 because nothing was decoded. Had the silent pass moved it, the window
    // would still grow, but the wait for new samples would start again.
    EXPECT_EQ(recognizer->captionAudioStatus().lastPassSample, 0);

    // The next pass takes the longer window, now with speech in it.
    append(4'800, 16'000);
    recognizer->runCaptionPass();
    ASSERT_EQ(runtime->decodes().size(), 1u);
    EXPECT_EQ(runtime->decodes()[0].samples.size(), 9'600u + 16'000u);
    EXPECT_EQ(captions(), std::vector<std::string>{"spoken"});

    // A failed decode delivers nothing either and leaves the start alone.
    runtime->scriptFailure("decode failed");
    append(4'800);
    recognizer->runCaptionPass();
    // The mark still stands at the 9,600 of the last good decode, although 14,400 samples have
    // been appended by now.
    EXPECT_EQ(recognizer->captionAudioStatus().lastPassSample, 9'600);
    EXPECT_EQ(captions(), std::vector<std::string>{"spoken"});
}

TEST_F(LiveCaptionTest, ClearingTheSessionDuringADecodeDeliversNothingAndTheNextSessionStartsClean) {
    begin();
    append(9'600);
    runtime->scriptResult(
        {"stale", 0.9f, std::vector<ParakeetTokenTiming>{{kMark + "stale", 0.1, 0.2, 0.9f}}});
    // Holding the decode fixes the order of events: the pass has taken its window and is inside
    // the runtime when the session is cleared, so its result arrives for a session that is gone.
    runtime->holdDecodes(true);
    std::thread pass([&] { recognizer->runCaptionPass(); });
    ASSERT_TRUE(runtime->waitForDecodesStarted(1));
    recognizer->clearSession();
    // The cleanup is complete when clearSession() returns, although the decode is still held at
    // this point.
    EXPECT_EQ(runtime->recognizersCleanedUp(), 1);
    EXPECT_FALSE(recognizer->captionAudioStatus().live);
    runtime->holdDecodes(false);
    // The pass has to end before the captions are checked, or a late delivery could be missed.
    pass.join();
    EXPECT_TRUE(captions().empty());
    EXPECT_EQ(errorText([&] { recognizer->appendLiveAudio(chunk(10)); }), Recognizer::sessionNotReadyMessage);

    begin();
    const auto status = recognizer->captionAudioStatus();
    EXPECT_EQ(status.keptSamples, 0u);
    EXPECT_EQ(status.trimmedSamples, 0);
    EXPECT_EQ(status.lastPassSample, 0);
    EXPECT_EQ(runtime->recognizersMade(), 2);
    EXPECT_EQ(runtime->modelSetLoads(), 1) << "the model set stays loaded";
    // The text and the token differ in case on purpose: the caption "Fresh" shows that the words
    // come from the token timings when there are any.
    runtime->scriptResult(
        {"fresh", 0.9f, std::vector<ParakeetTokenTiming>{{kMark + "Fresh", 0.0, 0.2, 0.9f}}});
    append(4'800);
    recognizer->runCaptionPass();
    EXPECT_EQ(captions(), std::vector<std::string>{"Fresh"});
    EXPECT_EQ(runtime->decodes().back().recognizer, 2);
}

TEST_F(LiveCaptionTest, WordTimesCountFromTheFirstKeptSampleWhenTheStartWasDropped) {
    begin();
    append(400'000); // 80,000 samples (5 s) were dropped
    runtime->scriptResult({"ignored", 0.9f,
                           std::vector<ParakeetTokenTiming>{{kMark + "first", 0.5, 0.8, 0.9f},
                                                            {kMark + "second", 1.0, 1.2, 0.9f}}});
    recognizer->runCaptionPass();
    EXPECT_EQ(captions(), std::vector<std::string>{"first second"});
    // The hypothesis starts at 5 s + 0.5 s, so the audio before it is dropped as well.
    const auto status = recognizer->captionAudioStatus();
    // The start of the hypothesis in samples is 80,000 + 0.5 × 16,000 = 88,000, which leaves
    // 400,000 - 88,000 = 312,000.
    EXPECT_EQ(status.trimmedSamples, 88'000);
    EXPECT_EQ(status.keptSamples, 312'000u);

    // The next window starts at the hypothesis.
    runtime->setFallback({"", 0.9f, std::vector<ParakeetTokenTiming>{{kMark + "first", 0.0, 0.3, 0.9f}}});
    append(4'800);
    recognizer->runCaptionPass();
    // 316,800 samples are below the limit of 320,000, so the append dropped nothing and the window
    // is all of them plus the second of silence.
    EXPECT_EQ(runtime->decodes().back().samples.size(), 312'000u + 4'800u + 16'000u);
}

TEST_F(LiveCaptionTest, ASupersededStartCleansUpItsRecognizerAndIsACancellation) {
    // Keeps the start inside the model-set load, so that clearSession() reaches it before the
    // session is live.
    runtime->holdModelSetLoads(true);
    std::string outcome;
    std::thread start([&] { outcome = errorText([&] { begin(); }); });
    ASSERT_TRUE(runtime->waitForModelSetLoadsStarted(1));
    recognizer->clearSession();
    runtime->holdModelSetLoads(false);
    start.join();
    // The load itself succeeded once released. The start then finds that it was superseded and
    // throws a cancellation instead of bringing the session to life.
    EXPECT_EQ(outcome, "(cancelled)");
    EXPECT_EQ(runtime->recognizersMade(), 1);
    EXPECT_EQ(runtime->recognizersCleanedUp(), 1);
    EXPECT_FALSE(recognizer->captionAudioStatus().live);

    // A failed start starts nothing and cleans up what it made.
    runtime->failRecognizerLoads(true);
    EXPECT_EQ(errorText([&] { begin(); }), "scripted recognizer load failure");
    // One more than before: the failed start had already made its recognizer and had to clean it
    // up.
    EXPECT_EQ(runtime->recognizersCleanedUp(), 2);
    EXPECT_FALSE(recognizer->captionAudioStatus().live);
}

TEST_F(LiveCaptionTest, ANewStartReplacesTheSessionAndFinishEndsIt) {
    EXPECT_EQ(errorText([&] { recognizer->finishLiveSession(); }), Recognizer::sessionNotReadyMessage);
    begin();
    append(1'000);
    begin();
    // The second start needs no clearSession() before it. It cleans up the old recognizer and
    // drops the 1,000 samples of the old session.
    EXPECT_EQ(runtime->recognizersCleanedUp(), 1) << "the replaced session's recognizer";
    EXPECT_EQ(recognizer->captionAudioStatus().keptSamples, 0u);
    // Finishing without audio is an error, yet it still ends the session and cleans up the
    // recognizer, as the next two checks show.
    EXPECT_EQ(errorText([&] { recognizer->finishLiveSession(); }), Recognizer::notEnoughAudioMessage);
    EXPECT_FALSE(recognizer->captionAudioStatus().live);
    EXPECT_EQ(runtime->recognizersCleanedUp(), 2);
    // With no session left, a cancel must do nothing. An exception here would fail the test.
    recognizer->cancelLiveSession();
}

TEST_F(LiveCaptionTest, TheCaptionThreadRunsPassesUntilTheSessionEnds) {
    runtime->setFallback({"from the loop", 0.9f, std::nullopt});
    begin();
    append(4'800);
    // No pass is called by hand here, so a caption can only come from the caption thread. The
    // deadline keeps a thread that never ticks from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (captions().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(captions(), std::vector<std::string>{"from the loop"});
    recognizer->clearSession();
    // Counted after the session was cleared, then compared after a wait long enough for further
    // ticks to show.
    const std::size_t decodes = runtime->decodes().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
    EXPECT_EQ(runtime->decodes().size(), decodes) << "no pass after the session ended";
}

TEST_F(LiveCaptionTest, AppendsRaceCaptionPassesSafely) {
    // The token starts at 0.0, so the hypothesis begins with the window.
    runtime->setFallback({"", 0.9f, std::vector<ParakeetTokenTiming>{{kMark + "word", 0.0, 0.1, 0.9f}}});
    begin();
    std::atomic<bool> done{false};
    std::thread passes([&] {
        while (!done.load())
            recognizer->runCaptionPass();
    });
    for (int i = 0; i < 60; ++i)
        append(8'192);
    done.store(true);
    passes.join();
    const auto status = recognizer->captionAudioStatus();
    EXPECT_LE(status.keptSamples, 320'000u);
    // Every sample is either kept or counted as dropped, however the passes and the appends
    // interleave: 60 × 8,192 = 491,520.
    EXPECT_EQ(status.trimmedSamples + static_cast<std::int64_t>(status.keptSamples), 60 * 8'192);
    recognizer->clearSession();
}

TEST_F(LiveCaptionTest, TheCaptionThreadHoldsTheRecognizerOnlyWeakly) {
    std::weak_ptr<Recognizer> weak = recognizer;
    begin();
    append(4'800);
    // Drops the test's own reference without ending the session. If the caption thread kept a
    // strong reference between passes, the recognizer would never go away.
    recognizer.reset();
    // A pass in progress holds it until the pass ends; then the last reference goes on that thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace vell
