// The speech detector end to end over the runtime of this build and a generated detector program
// whose probability follows the loudness of each chunk. It is not the real detector (that cannot
// exist here): these tests show the pieces work together on real speech and silence, not that the
// real model judges them well.

#include "VellNativeRecognitionWorker/LocalSpeechDetector.hpp"

#include "Base/Sha256.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "RecognitionWorkerTestSupport.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "VellPlatform/SpeechRuntime/GeneratedDetectorProgram.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vell {
namespace {

// The generated program's files, pinned with their real sizes and digests.
std::vector<PinnedModelFile> writeDetector(const std::filesystem::path& root,
                                           const test::GeneratedDetectorProgram& program) {
    const std::string model(PinnedSpeechDetector::modelName);
    program.write(root / model);
    std::vector<PinnedModelFile> files;
    for (const char* name : {"metadata.json", "model.mil", "weights/weight.bin"}) {
        const std::string bytes = test::readFile(root / model / name);
        files.push_back(
            {model + "/" + name, static_cast<std::int64_t>(bytes.size()), Sha256::hex(bytes), std::nullopt});
    }
    return files;
}

// Digital silence made by sox, as 16 kHz mono signed 16-bit bytes.
std::vector<std::uint8_t> soxSilencePCM(double seconds) {
    test::TemporaryFolder folder;
    const std::string raw = (folder / "silence.s16").native();
    test::run({"sox", "-n", "-r", "16000", "-c", "1", "-e", "signed-integer", "-b", "16", "-t", "raw", raw,
               "trim", "0", std::to_string(seconds)});
    const std::string bytes = test::readFile(raw);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<float> floatSamples(const std::vector<std::uint8_t>& pcm) {
    std::vector<float> samples(pcm.size() / 2);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] =
            static_cast<float>(static_cast<std::int16_t>(pcm[2 * k] | (pcm[2 * k + 1] << 8))) / 32'768.0f;
    return samples;
}

// "speech", or the SpeechEngineError case the check ended with.
std::string outcome(const std::function<void()>& check) {
    try {
        check();
        return "speech";
    } catch (const SpeechEngineError& error) {
        switch (error.errorCase()) {
        case SpeechEngineErrorCase::noSpeech:
            return "noSpeech";
        case SpeechEngineErrorCase::speechDetectionUnavailable:
            return "speechDetectionUnavailable";
        default:
            return error.what();
        }
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

TEST(LocalSpeechDetectorOverAGeneratedProgram, FindsASpokenPhraseAfterSilenceAndNoneInSilenceOrNoise) {
    test::TemporaryFolder root;
    const auto files = writeDetector(root.path(), test::GeneratedDetectorProgram::followingEnergy());
    LocalSpeechDetector detector(root.path(), VoiceActivityRuntime::system(), files);

    // Two seconds of sox silence ahead of the phrase: the speech is found in a later chunk.
    const auto phrase = test::spokenPhrasePCM("Please schedule the meeting for tomorrow morning.", 2.0);
    const auto silence = soxSilencePCM(3.0);
    const auto noise = test::quietNoisePCM(3.0);
    ASSERT_EQ(silence.size(), 96'000u);

    const struct {
        const char* name;
        std::function<void()> check;
        const char* expected;
    } cases[] = {
        {"phrase after silence", [&] { detector.requireSpeech(PCM16Audio(phrase, 16'000, 1)); }, "speech"},
        {"phrase after silence as samples", [&] { detector.requireSpeech(floatSamples(phrase)); }, "speech"},
        {"quiet noise", [&] { detector.requireSpeech(PCM16Audio(noise, 16'000, 1)); }, "noSpeech"},
        {"silence as samples", [&] { detector.requireSpeech(floatSamples(silence)); }, "noSpeech"},
        {"silence", [&] { detector.requireSpeech(PCM16Audio(silence, 16'000, 1)); }, "noSpeech"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.check), c.expected) << c.name;
}

TEST(LocalSpeechDetectorOverAGeneratedProgram, AProgramOfAnotherShapeMakesDetectionUnavailable) {
    test::TemporaryFolder root;
    test::GeneratedDetectorProgram program = test::GeneratedDetectorProgram::followingEnergy();
    program.audioSamples = 4'096;
    const auto files = writeDetector(root.path(), program);
    LocalSpeechDetector detector(root.path(), VoiceActivityRuntime::system(), files);
    EXPECT_EQ(outcome([&] { detector.prepare(); }), "speechDetectionUnavailable");
    EXPECT_EQ(outcome([&] {
                  detector.requireSpeech(PCM16Audio(test::spokenPhrasePCM("Hello there."), 16'000, 1));
              }),
              "speechDetectionUnavailable");
}

} // namespace
} // namespace vell
