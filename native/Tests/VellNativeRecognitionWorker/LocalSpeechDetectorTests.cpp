// The speech detector over generated detector files (real digests) with a scripted model.

#include "VellNativeRecognitionWorker/LocalSpeechDetector.hpp"

#include "Base/CancellationError.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "RecognitionWorkerTestSupport.hpp"
#include "ScriptedVoiceActivityModel.hpp"
#include "Speech/SpeechDetectionPolicy.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace vell {
namespace {

enum class Outcome { speech, noSpeech, detectionUnavailable, audioUnavailable, cancelled, other };

const char* name(Outcome outcome) {
    switch (outcome) {
    case Outcome::speech:
        return "speech";
    case Outcome::noSpeech:
        return "noSpeech";
    case Outcome::detectionUnavailable:
        return "speechDetectionUnavailable";
    case Outcome::audioUnavailable:
        return "unavailable";
    case Outcome::cancelled:
        return "cancelled";
    case Outcome::other:
        return "other";
    }
    return "?";
}

Outcome outcomeOf(const std::function<void()>& check) {
    try {
        check();
        return Outcome::speech;
    } catch (const CancellationError&) {
        return Outcome::cancelled;
    } catch (const SpeechEngineError& error) {
        switch (error.errorCase()) {
        case SpeechEngineErrorCase::noSpeech:
            return Outcome::noSpeech;
        case SpeechEngineErrorCase::speechDetectionUnavailable:
            EXPECT_EQ(error.what(), SpeechEngineError::speechDetectionUnavailableDescription);
            return Outcome::detectionUnavailable;
        case SpeechEngineErrorCase::unavailable:
            EXPECT_EQ(error.what(), RecognitionResourcePolicy::audioLimitsMessage);
            return Outcome::audioUnavailable;
        default:
            return Outcome::other;
        }
    } catch (...) {
        return Outcome::other;
    }
}

std::vector<std::uint8_t> detectorPcm(std::initializer_list<std::int16_t> values) {
    std::vector<std::uint8_t> bytes;
    for (const std::int16_t value : values) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
    return bytes;
}

class LocalSpeechDetectorTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::vector<PinnedModelFile> files =
        test::generatePinnedFiles(folder.path(), PinnedSpeechDetector::files());
    std::shared_ptr<test::ScriptedVoiceActivityRuntime> runtime =
        std::make_shared<test::ScriptedVoiceActivityRuntime>();
    LocalSpeechDetector detector{folder.path(), runtime, files};
    test::ScriptedVoiceActivityModel& model = *runtime->model;

    void SetUp() override {
        // Speech wherever the first sample is loud; tests that need more set their own.
        model.probability = [](std::span<const float> chunk, std::size_t) {
            return std::fabs(chunk[0]) >= 0.5f ? 0.99f : 0.0f;
        };
    }

    Outcome check(std::vector<float> samples, std::stop_token stop = {}) {
        return outcomeOf([&] { detector.requireSpeech(std::span<const float>(samples), stop); });
    }
    Outcome check(const PCM16Audio& audio, std::stop_token stop = {}) {
        return outcomeOf([&] { detector.requireSpeech(audio, stop); });
    }
};

TEST_F(LocalSpeechDetectorTest, CutsSamplesIntoChunksOf4096AndPadsTheLastWithZeros) {
    model.probability = [](std::span<const float> chunk, std::size_t) {
        return chunk[0] == 0.25f ? 0.99f : 0.0f;
    };
    std::vector<float> samples(4'096, 0.0f);
    EXPECT_EQ(check(samples), Outcome::noSpeech);
    ASSERT_EQ(model.callCount(), 1u);

    samples.push_back(0.25f);
    EXPECT_EQ(check(samples), Outcome::speech);
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].state, VoiceActivityStreamState{{0}}) << "every check starts from the initial state";
    EXPECT_EQ(calls[2].state, VoiceActivityStreamState{{1}})
        << "the second chunk gets the first chunk's state";
    ASSERT_EQ(calls[2].chunk.size(), 4'096u);
    EXPECT_EQ(calls[2].chunk[0], 0.25f);
    EXPECT_EQ(std::count(calls[2].chunk.begin(), calls[2].chunk.end(), 0.0f), 4'095);
}

TEST_F(LocalSpeechDetectorTest, StopsAtTheFirstChunkWithSpeech) {
    std::vector<float> samples(4'096 * 5, 0.5f);
    EXPECT_EQ(check(samples), Outcome::speech);
    EXPECT_EQ(model.callCount(), 1u);
}

TEST_F(LocalSpeechDetectorTest, JudgesEachProbabilityAgainstTheThreshold) {
    const float threshold = SpeechDetectionPolicy::threshold;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        float probability;
        Outcome expected;
    } cases[] = {
        {threshold, Outcome::speech},
        {std::nextafter(threshold, 0.0f), Outcome::noSpeech},
        {1.0f, Outcome::speech},
        {0.0f, Outcome::noSpeech},
        {-0.0f, Outcome::noSpeech},
        {std::nextafter(1.0f, 2.0f), Outcome::detectionUnavailable},
        {-1e-7f, Outcome::detectionUnavailable},
        {nan, Outcome::detectionUnavailable},
        {infinity, Outcome::detectionUnavailable},
    };
    for (const auto& c : cases) {
        model.probability = [&c](std::span<const float>, std::size_t) { return c.probability; };
        EXPECT_EQ(name(check({0.5f})), name(c.expected)) << c.probability;
    }
}

TEST_F(LocalSpeechDetectorTest, ChecksSampleValuesBeforeLoadingAnything) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::vector<float> samples;
        Outcome expected;
    } cases[] = {
        {{}, Outcome::detectionUnavailable},
        {{1.0f}, Outcome::noSpeech},
        {{-1.0f}, Outcome::noSpeech},
        {{1.0000001f}, Outcome::detectionUnavailable},
        {{0.0f, -1.0000001f}, Outcome::detectionUnavailable},
        {{nan}, Outcome::detectionUnavailable},
        {{std::numeric_limits<float>::infinity()}, Outcome::detectionUnavailable},
    };
    model.probability = [](std::span<const float>, std::size_t) { return 0.0f; };
    for (const auto& c : cases) {
        const std::size_t before = model.callCount();
        EXPECT_EQ(name(check(c.samples)), name(c.expected)) << c.samples.size();
        EXPECT_EQ(model.callCount() - before, c.expected == Outcome::noSpeech ? 1u : 0u);
    }
    EXPECT_EQ(runtime->loads().size(), 1u);
}

TEST_F(LocalSpeechDetectorTest, PCMOfAllZerosIsNoSpeechBeforeTheModelLoads) {
    EXPECT_EQ(check(PCM16Audio(detectorPcm({0}), 16'000, 1)), Outcome::noSpeech);
    EXPECT_EQ(check(PCM16Audio(detectorPcm({0, 0, 0}), 16'000, 1)), Outcome::noSpeech);
    EXPECT_TRUE(runtime->loads().empty());
    EXPECT_EQ(model.callCount(), 0u);

    EXPECT_EQ(check(PCM16Audio(detectorPcm({1}), 16'000, 1)), Outcome::noSpeech);
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].chunk[0], 1.0f / 32'768.0f);
    EXPECT_EQ(runtime->loads().size(), 1u);
}

TEST_F(LocalSpeechDetectorTest, ScalesPCMBy32768) {
    model.probability = [](std::span<const float>, std::size_t) { return 0.0f; };
    EXPECT_EQ(check(PCM16Audio(detectorPcm({-32'768, 32'767, -1, 16'384}), 16'000, 1)), Outcome::noSpeech);
    const auto chunk = model.calls().at(0).chunk;
    EXPECT_EQ(chunk[0], -1.0f);
    EXPECT_EQ(chunk[1], 32'767.0f / 32'768.0f);
    EXPECT_EQ(chunk[2], -1.0f / 32'768.0f);
    EXPECT_EQ(chunk[3], 0.5f);
    EXPECT_EQ(chunk[4], 0.0f);
}

TEST_F(LocalSpeechDetectorTest, PCMOutsideTheLimitsFailsWithTheLimitsMessage) {
    const struct {
        PCM16Audio audio;
        const char* what;
    } cases[] = {
        {PCM16Audio(detectorPcm({100}), 8'000, 1), "8 kHz"},
        {PCM16Audio(detectorPcm({100, 100}), 16'000, 2), "stereo"},
        {PCM16Audio({1, 2, 3}, 16'000, 1), "odd byte count"},
        {PCM16Audio({}, 16'000, 1), "empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name(check(c.audio)), name(Outcome::audioUnavailable)) << c.what;
    EXPECT_TRUE(runtime->loads().empty());
}

TEST_F(LocalSpeechDetectorTest, ACancelledCheckThrowsCancellationNotDetectionUnavailable) {
    std::stop_source before;
    before.request_stop();
    EXPECT_EQ(name(check({0.5f}, before.get_token())), name(Outcome::cancelled));
    EXPECT_EQ(name(check(PCM16Audio(detectorPcm({5}), 16'000, 1), before.get_token())), name(Outcome::cancelled));
    EXPECT_EQ(model.callCount(), 0u);

    // Cancelled while the model runs its first chunk: no second chunk.
    std::stop_source during;
    model.onProcess = [&during](std::size_t) { during.request_stop(); };
    EXPECT_EQ(name(check(std::vector<float>(4'096 * 3, 0.0f), during.get_token())), name(Outcome::cancelled));
    EXPECT_EQ(model.callCount(), 1u);
}

TEST_F(LocalSpeechDetectorTest, LoadsTheModelOnceOnTheProcessorWithTheThreshold) {
    detector.prepare();
    EXPECT_EQ(check({0.5f}), Outcome::speech);
    EXPECT_EQ(check({0.5f}), Outcome::speech);
    const auto loads = runtime->loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].folder, folder.path() / "silero-vad-unified-256ms-v6.2.1.mlmodelc");
    EXPECT_EQ(loads[0].configuration.threshold, SpeechDetectionPolicy::threshold);
    EXPECT_TRUE(loads[0].configuration.cpuOnly);
    EXPECT_FALSE(loads[0].configuration.debugOutput);
}

TEST_F(LocalSpeechDetectorTest, VerifiesTheFilesOnEveryCheck) {
    EXPECT_EQ(check({0.5f}), Outcome::speech);

    // A damaged byte, then the folder gone: both fail although the model is loaded.
    std::string bytes = test::readFile(folder / files[3].path);
    const std::string original = bytes;
    bytes[7] = static_cast<char>(bytes[7] ^ 1);
    test::writeFile(folder / files[3].path, bytes);
    EXPECT_EQ(name(check({0.5f})), name(Outcome::detectionUnavailable));
    EXPECT_THROW(detector.prepare(), SpeechEngineError);

    test::writeFile(folder / files[3].path, original);
    EXPECT_EQ(check({0.5f}), Outcome::speech);

    std::filesystem::remove_all(folder / PinnedSpeechDetector::modelName);
    EXPECT_EQ(name(check({0.5f})), name(Outcome::detectionUnavailable));
    EXPECT_EQ(name(check(PCM16Audio(detectorPcm({500}), 16'000, 1))), name(Outcome::detectionUnavailable));
    EXPECT_EQ(model.callCount(), 2u);
}

TEST_F(LocalSpeechDetectorTest, AFailedLoadIsDetectionUnavailableAndTheNextCheckLoadsAgain) {
    runtime->failLoads = true;
    EXPECT_EQ(name(check({0.5f})), name(Outcome::detectionUnavailable));
    runtime->failLoads = false;
    EXPECT_EQ(check({0.5f}), Outcome::speech);
    EXPECT_EQ(runtime->loads().size(), 2u);
}

TEST_F(LocalSpeechDetectorTest, AModelFailureOnAChunkIsDetectionUnavailable) {
    model.onProcess = [](std::size_t) { throw std::runtime_error("model failed"); };
    EXPECT_EQ(name(check({0.5f})), name(Outcome::detectionUnavailable));
}

TEST_F(LocalSpeechDetectorTest, TheRuntimeOfThisBuildRefusesFilesThatHoldNoProgram) {
    LocalSpeechDetector built(folder.path(), VoiceActivityRuntime::system(), files);
    EXPECT_EQ(name(outcomeOf([&] { built.prepare(); })), name(Outcome::detectionUnavailable));
    EXPECT_EQ(name(outcomeOf([&] { built.requireSpeech(PCM16Audio(detectorPcm({500}), 16'000, 1)); })),
              name(Outcome::detectionUnavailable));
}

TEST_F(LocalSpeechDetectorTest, ConcurrentChecksEachKeepTheirOwnStreamState) {
    model.probability = [](std::span<const float> chunk, std::size_t) {
        return chunk[0] > 0.5f ? 0.99f : 0.0f;
    };
    model.onProcess = [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    constexpr std::size_t chunks = 12;
    std::vector<float> samples(4'096 * chunks, 0.1f);
    samples[4'096 * (chunks - 1)] = 0.9f; // speech in the last chunk only
    Outcome first = Outcome::other;
    Outcome second = Outcome::other;
    std::thread a([&] { first = check(samples); });
    std::thread b([&] { second = check(samples); });
    a.join();
    b.join();
    EXPECT_EQ(first, Outcome::speech);
    EXPECT_EQ(second, Outcome::speech);
    // Each stream counts its own chunks 0, 1, 2 ...: every count appears exactly twice.
    std::vector<int> seen(chunks, 0);
    for (const auto& call : model.calls())
        ++seen.at(static_cast<std::size_t>(call.state.values.at(0)));
    for (std::size_t i = 0; i < chunks; ++i)
        EXPECT_EQ(seen[i], 2) << "state " << i;
}

TEST_F(LocalSpeechDetectorTest, FindsASpokenPhraseAndNotQuietNoise) {
    model.probability = test::ScriptedVoiceActivityModel::energyProbability;
    const auto phrase = test::spokenPhrasePCM("Please check this recording for speech.", 1.0);
    ASSERT_GT(phrase.size(), 32'000u * 2);
    EXPECT_EQ(check(PCM16Audio(phrase, 16'000, 1)), Outcome::speech);
    const auto calls = model.calls();
    // A second of silence comes first: at least three quiet chunks before the one with speech.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_LT(calls.size(), phrase.size() / 2 / 4'096 + 1);
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].state, VoiceActivityStreamState{{static_cast<float>(i)}});

    const auto noise = test::quietNoisePCM(static_cast<double>(phrase.size()) / 32'000.0);
    EXPECT_EQ(check(PCM16Audio(noise, 16'000, 1)), Outcome::noSpeech);
    EXPECT_EQ(model.callCount() - calls.size(), (noise.size() / 2 + 4'095) / 4'096);
}

} // namespace
} // namespace vell
