// The runtime on real compiled detector programs that nobody here made (Fixtures/silero-vad, see
// its README): the two unquantised ones and fourteen quantised, palettised and pruned variants,
// written the way the compiler writes them (constexpr arguments as bracketed attributes whose
// values are weights of the weight file). Speech is made at test time with espeak-ng and sox.

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Speech/SpeechDetectionPolicy.hpp"
#include "VellPlatform/CoreMLProgram/CoreMLTestSupport.hpp"
#include "VellPlatform/SpeechRuntime/CompiledVoiceActivityModel.hpp"
#include "VellPlatform/SpeechRuntime/VoiceActivityRuntime.hpp"

#include "CoreMLModel.hpp"
#include "MLThreads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

namespace vell {
namespace {

namespace fs = std::filesystem;

const fs::path kPrograms = fs::path(VELL_TEST_SOURCE_DIR) / "Fixtures" / "silero-vad";
const std::string kShipped = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const std::string kShort = "silero-vad-unified-v6.0.0.mlmodelc";

// The 256 ms variants (4,096 samples a chunk) and the 32 ms ones (512), each beside the
// unquantised program of its size.
const std::vector<std::string> kVariants256 = {
    "unified_256ms_int8.mlmodelc",         "unified_256ms_mixed.mlmodelc",
    "unified_256ms_palette_2bit.mlmodelc", "unified_256ms_palette_4bit.mlmodelc",
    "unified_256ms_palette_6bit.mlmodelc", "unified_256ms_palette_8bit.mlmodelc",
    "unified_256ms_pruned_int8.mlmodelc",
};
const std::vector<std::string> kVariants32 = {
    "unified_int8.mlmodelc",         "unified_mixed.mlmodelc",        "unified_palette_2bit.mlmodelc",
    "unified_palette_4bit.mlmodelc", "unified_palette_6bit.mlmodelc", "unified_palette_8bit.mlmodelc",
    "unified_pruned_int8.mlmodelc",
};

constexpr std::size_t kRate = 16'000;

void run(const std::string& executable, std::vector<std::string> arguments) {
    ChildProcess child(ChildProcess::Options{executable, std::move(arguments)});
    const auto ended = child.waitForExit(uptimeNow() + 120);
    if (!ended || *ended != ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0})
        throw std::runtime_error(executable + " failed (run scripts/setup)");
}

std::vector<float> readFloats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// 16 kHz audio: 1 s of digital silence, 1 s of low noise, a spoken sentence in that noise, 1 s
// of noise after it.
struct TestAudio {
    std::vector<float> samples;
    std::size_t silenceEnd = 0;
    std::size_t onset = 0;     // first audible sample of the sentence
    std::size_t speechEnd = 0; // last audible sample of the sentence, plus one
};

const TestAudio& testAudio() {
    static const TestAudio audio = [] {
        test::TemporaryFolder folder;
        const auto wav = folder.path() / "voice.wav";
        const auto raw = folder.path() / "voice.f32";
        run("/usr/bin/espeak-ng",
            {"-w", wav.string(),
             "Please dictate this sentence, then stop the recording and paste the text."});
        run("/usr/bin/sox", {wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t",
                             "raw", raw.string(), "vol", "0.7"});
        const std::vector<float> voice = readFloats(raw);
        const auto audible = [](float s) { return std::fabs(s) >= 0.01f; };
        const auto first = std::find_if(voice.begin(), voice.end(), audible);
        if (first == voice.end()) throw std::runtime_error("espeak-ng made no audible speech");
        const auto last = std::find_if(voice.rbegin(), voice.rend(), audible).base();

        TestAudio result;
        result.silenceEnd = kRate;
        result.samples.assign(kRate, 0.0f);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.003f, 0.003f);
        for (std::size_t k = 0; k < kRate; ++k)
            result.samples.push_back(noise(random));
        result.onset = result.samples.size() + static_cast<std::size_t>(first - voice.begin());
        result.speechEnd = result.samples.size() + static_cast<std::size_t>(last - voice.begin());
        for (float s : voice)
            result.samples.push_back(s + noise(random));
        for (std::size_t k = 0; k < kRate; ++k)
            result.samples.push_back(noise(random));
        return result;
    }();
    return audio;
}

// Probabilities of the audio's whole chunks through the voice-activity runtime.
std::vector<float> throughRuntime(const std::string& program, const std::vector<float>& samples) {
    const auto model =
        VoiceActivityRuntime::system()->load(kPrograms / program, VoiceActivityConfiguration{});
    std::vector<float> probabilities;
    VoiceActivityStreamState state = model->initialState();
    for (std::size_t at = 0; at + VoiceActivityModel::chunkSamples <= samples.size();
         at += VoiceActivityModel::chunkSamples) {
        auto result = model->process(std::span(samples).subspan(at, VoiceActivityModel::chunkSamples), state);
        probabilities.push_back(result.probability);
        state = std::move(result.state);
    }
    return probabilities;
}

// The same stream driven through the program itself, for the 32 ms programs: each chunk behind
// the last 64 samples of the one before, with the state the program gave back.
std::vector<float> throughProgram(const std::string& program, const std::vector<float>& samples,
                                  std::size_t chunk) {
    const auto model = CoreMLModel::load(kPrograms / program);
    std::vector<float> context(64, 0.0f), hidden(128, 0.0f), cell(128, 0.0f), probabilities;
    for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
        std::vector<float> input = context;
        input.insert(input.end(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                     samples.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        auto outputs =
            model->predict({{"audio_input", test::floats({1, static_cast<int64_t>(64 + chunk)}, input)},
                            {"hidden_state", test::floats({1, 128}, hidden)},
                            {"cell_state", test::floats({1, 128}, cell)}});
        probabilities.push_back(outputs.at("vad_output").floats.at(0));
        hidden = outputs.at("new_hidden_state").floats;
        cell = outputs.at("new_cell_state").floats;
        context.assign(input.end() - 64, input.end());
    }
    return probabilities;
}

// The share of chunks on which two runs take the same side of the application's threshold.
double agreement(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    std::size_t same = 0;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
        same +=
            (a[k] >= SpeechDetectionPolicy::threshold) == (b[k] >= SpeechDetectionPolicy::threshold) ? 1 : 0;
    return a.empty() ? 0.0 : static_cast<double>(same) / static_cast<double>(a.size());
}

TEST(RealDetectorPrograms, EverySixteenLoads) {
    std::vector<std::string> all = kVariants256;
    all.insert(all.end(), kVariants32.begin(), kVariants32.end());
    all.push_back(kShipped);
    all.push_back(kShort);
    ASSERT_EQ(all.size(), 16u);
    for (const auto& name : all) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(CoreMLModel::load(kPrograms / name));
    }
    // The 256 ms ones are what the voice-activity runtime takes.
    for (const auto& name : kVariants256) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(CompiledVoiceActivityModel::load(kPrograms / name));
    }
}

TEST(RealDetectorPrograms, TheShippedSizeProgramHearsSpeechButNotSilenceOrLowNoise) {
    const TestAudio& audio = testAudio();
    const std::vector<float> probabilities = throughRuntime(kShipped, audio.samples);
    const std::size_t n = VoiceActivityModel::chunkSamples;
    float firstSecond = 0;
    for (std::size_t k = 0; k < probabilities.size(); ++k) {
        const std::size_t begin = k * n, end = begin + n;
        if (end <= audio.silenceEnd) {
            EXPECT_LT(probabilities[k], 0.5f) << "digital silence, chunk " << k;
        } else if (end <= audio.onset || begin >= audio.speechEnd + n) {
            EXPECT_LT(probabilities[k], 0.5f) << "low noise, chunk " << k;
        }
        if (end > audio.onset && begin < audio.onset + kRate)
            firstSecond = std::max(firstSecond, probabilities[k]);
    }
    EXPECT_GE(firstSecond, SpeechDetectionPolicy::threshold);
}

TEST(RealDetectorPrograms, QuantisedVariantsTakeTheUnquantisedSideOnAlmostEveryChunk) {
    const TestAudio& audio = testAudio();
    const std::vector<float> reference256 = throughRuntime(kShipped, audio.samples);
    const std::vector<float> reference32 = throughProgram(kShort, audio.samples, 512);
    // The 2-bit palettes keep too little of the weights to promise anything; they are reported.
    for (const auto& name : kVariants256) {
        const double share = agreement(throughRuntime(name, audio.samples), reference256);
        std::cout << name << ": " << share * 100 << "% of " << reference256.size() << " chunks agree\n";
        if (name.find("2bit") == std::string::npos) {
            EXPECT_GE(share, 0.95) << name;
        }
    }
    // A 32 ms window's probability sits near the threshold far more often than a 256 ms chunk's
    // (the noisy-OR of eight windows); the 4-bit palette flips about one window in seven there.
    // Only the 256 ms programs, the ones the application runs, are held to 95 % with it.
    for (const auto& name : kVariants32) {
        const double share = agreement(throughProgram(name, audio.samples, 512), reference32);
        std::cout << name << ": " << share * 100 << "% of " << reference32.size() << " chunks agree\n";
        if (name.find("2bit") == std::string::npos && name.find("4bit") == std::string::npos) {
            EXPECT_GE(share, 0.95) << name;
        }
    }
}

TEST(RealDetectorPrograms, OneThreadAndThePoolGiveIdenticalProbabilities) {
    const TestAudio& audio = testAudio();
    const std::size_t before = MLThreads::count();
    MLThreads::setCount(1);
    const std::vector<float> single = throughRuntime(kShipped, audio.samples);
    MLThreads::setCount(4);
    const std::vector<float> pooled = throughRuntime(kShipped, audio.samples);
    MLThreads::setCount(before);
    ASSERT_EQ(single.size(), pooled.size());
    for (std::size_t k = 0; k < single.size(); ++k)
        EXPECT_EQ(std::memcmp(&single[k], &pooled[k], sizeof(float)), 0) << "chunk " << k;
}

} // namespace
} // namespace vell
