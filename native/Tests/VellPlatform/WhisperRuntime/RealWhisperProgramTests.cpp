// The runtime on the real program texts of the pinned "whisper-small" Core ML conversion
// (Fixtures/openai_whisper-small, see its README). Their weight files were not obtainable: the
// tests write weight files of the real layout with the mel spectrogram's constants computed
// exactly, the other blobs of up to 64 KiB a deterministic pattern and the larger ones zeros
// (holes in the file: writing 480 MB took half a minute on a busy machine). The mel spectrogram is
// compared with a float64 reference of Whisper's log-mel.
//
// Only the mel spectrogram runs here: on two cores one encoder window takes seconds in a release
// build and far longer under the sanitizers, and a decoder step reads all 300 MB of its weights.
// The runtime's loader checks their declared signatures against each other (the encoder's output
// is the decoder's encoder input, the logits are as wide as the vocabulary).

#include "Base/Sha256.hpp"
#include "Models/PinnedWhisper.hpp"
#include "VellPlatform/CoreMLProgram/BlobLayoutWeights.hpp"
#include "VellPlatform/CoreMLProgram/CoreMLTestSupport.hpp"
#include "VellPlatform/SpeechRuntime/WhisperCoreMLRuntime.hpp"

#include "CoreMLModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

namespace vell {
namespace {

namespace fs = std::filesystem;

const fs::path kPack = fs::path(VELL_TEST_SOURCE_DIR) / "Fixtures" / "openai_whisper-small";
const char* const kPrograms[] = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"};

constexpr int kFft = 400, kHop = 160, kBins = kFft / 2 + 1, kMels = 80, kFrames = 3000;
constexpr int kSamples = 480'000, kRate = 16'000;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double hann(int n) {
    return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFft); // periodic
}

// Slaney-scale mel filters with Slaney normalisation, 0 to 8 kHz, as Whisper's are made.
std::vector<double> melFilters() {
    const auto toMel = [](double hz) {
        return hz < 1000 ? hz * 3 / 200 : 15 + std::log(hz / 1000) / (std::log(6.4) / 27);
    };
    const auto toHz = [](double mel) {
        return mel < 15 ? mel * 200 / 3 : 1000 * std::exp((mel - 15) * (std::log(6.4) / 27));
    };
    std::vector<double> points(kMels + 2);
    const double top = toMel(kRate / 2.0);
    for (int k = 0; k < kMels + 2; ++k)
        points[k] = toHz(top * k / (kMels + 1));
    std::vector<double> filters(static_cast<size_t>(kMels) * kBins);
    for (int m = 0; m < kMels; ++m) {
        const double norm = 2 / (points[m + 2] - points[m]);
        for (int b = 0; b < kBins; ++b) {
            const double hz = static_cast<double>(b) * kRate / kFft;
            const double lower = (hz - points[m]) / (points[m + 1] - points[m]);
            const double upper = (points[m + 2] - hz) / (points[m + 2] - points[m + 1]);
            filters[static_cast<size_t>(m) * kBins + b] = std::max(0.0, std::min(lower, upper)) * norm;
        }
    }
    return filters;
}

// The windowed DFT bases the program convolves with: [201, 1, 400], real part then imaginary.
std::vector<double> basis(bool imaginary) {
    std::vector<double> values(static_cast<size_t>(kBins) * kFft);
    for (int k = 0; k < kBins; ++k)
        for (int n = 0; n < kFft; ++n) {
            const double angle = 2 * std::numbers::pi * k * n / kFft;
            values[static_cast<size_t>(k) * kFft + n] =
                hann(n) * (imaginary ? -std::sin(angle) : std::cos(angle));
        }
    return values;
}

// Writes the pack's weight files into `folder` next to copies of its programs.
void writePack(const fs::path& folder) {
    for (const char* program : kPrograms) {
        const fs::path from = kPack / program, to = folder / program;
        fs::create_directories(to);
        fs::copy_file(from / "model.mil", to / "model.mil");
        fs::copy_file(from / "metadata.json", to / "metadata.json");
        const auto exact = [](const test::ProgramBlob& blob) -> std::string {
            if (blob.name == "expand_dims_1_to_fp16") return test::halfBytes(basis(false));
            if (blob.name == "expand_dims_2_to_fp16") return test::halfBytes(basis(true));
            if (blob.name == "mel_filters_to_fp16") return test::halfBytes(melFilters());
            // The layer norms are written as batch norms over statistics computed before them: the
            // constant mean is 0 and the variance 1 (a negative variance has no square root).
            const size_t count = elementCount(blob.shape);
            if (blob.name.find("_variance_") != std::string::npos)
                return test::halfBytes(std::vector<double>(count, 1.0));
            if (blob.name.find("_mean_") != std::string::npos)
                return test::halfBytes(std::vector<double>(count, 0.0));
            return {};
        };
        const auto sizes = test::writeBlobLayoutWeights(parseMILProgram(readText(from / "model.mil")), to,
                                                        exact, 0.02f, false, size_t{64} << 10);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes.begin()->second, test::lfsPointerSize(from / "weights" / "weight.bin.lfs-pointer"))
            << program << ": the weight file does not have the real one's size";
    }
}

// One 30 s window: 1.5 s of tones, a sweep and noise, then silence.
std::vector<float> testAudio() {
    std::vector<float> samples(kSamples, 0.0f);
    uint32_t state = 12345;
    for (int n = 0; n < 24'000; ++n) {
        const double t = static_cast<double>(n) / kRate;
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.02;
        const double value = 0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                             0.15 * std::sin(2 * std::numbers::pi * 1250 * t) +
                             0.1 * std::sin(2 * std::numbers::pi * (200 + 1500 * t) * t) + noise;
        samples[static_cast<size_t>(n)] = halfToFloat(floatToHalf(static_cast<float>(value)));
    }
    return samples;
}

// Whisper's log-mel in float64: centred STFT with reflected edges, power, mel filters, log10
// floored at 1e-10, clamped to 8 below the largest value, then (x + 4) / 4.
std::vector<double> referenceLogMel(const std::vector<float>& audio) {
    std::vector<double> padded(kSamples + kFft);
    for (int n = 0; n < kSamples + kFft; ++n) {
        int at = n - kFft / 2;
        if (at < 0) at = -at;
        if (at >= kSamples) at = 2 * (kSamples - 1) - at;
        padded[static_cast<size_t>(n)] = audio[static_cast<size_t>(at)];
    }
    const auto filters = melFilters();
    std::vector<double> logMel(static_cast<size_t>(kMels) * kFrames);
    std::vector<double> power(kBins);
    double largest = -1e300;
    for (int f = 0; f < kFrames; ++f) {
        const double* frame = padded.data() + static_cast<ptrdiff_t>(f) * kHop;
        bool silent = true;
        for (int n = 0; n < kFft && silent; ++n)
            silent = frame[n] == 0;
        for (int k = 0; k < kBins; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < kFft && !silent; ++n) {
                const double angle = 2 * std::numbers::pi * k * n / kFft;
                re += frame[n] * hann(n) * std::cos(angle);
                im -= frame[n] * hann(n) * std::sin(angle);
            }
            power[static_cast<size_t>(k)] = re * re + im * im;
        }
        for (int m = 0; m < kMels; ++m) {
            double sum = 0;
            for (int k = 0; k < kBins; ++k)
                sum += filters[static_cast<size_t>(m) * kBins + k] * power[static_cast<size_t>(k)];
            const double value = std::log10(std::max(sum, 1e-10));
            logMel[static_cast<size_t>(m) * kFrames + f] = value;
            largest = std::max(largest, value);
        }
    }
    for (double& value : logMel)
        value = (std::max(value, largest - 8) + 4) / 4;
    return logMel;
}

TEST(RealWhisperPrograms, TheCopiedProgramsAreThePinnedOnes) {
    std::map<std::string, PinnedModelFile> pinned;
    for (const auto& file : PinnedWhisper::files("whisper-small"))
        pinned.emplace(file.path, file);
    for (const char* program : kPrograms)
        for (const char* name : {"model.mil", "metadata.json"}) {
            const std::string path = std::string(program) + "/" + name;
            SCOPED_TRACE(path);
            ASSERT_TRUE(pinned.contains(path));
            const std::string bytes = readText(kPack / path);
            EXPECT_EQ(static_cast<int64_t>(bytes.size()), pinned.at(path).size);
            EXPECT_EQ(Sha256::hex(bytes), pinned.at(path).sha256);
        }
    // The pointers kept for the weight files name the pinned files.
    for (const char* program : kPrograms) {
        const std::string path = std::string(program) + "/weights/weight.bin";
        const std::string pointer = readText(kPack / (path + ".lfs-pointer"));
        EXPECT_NE(pointer.find("oid sha256:" + pinned.at(path).sha256), std::string::npos) << path;
        EXPECT_EQ(static_cast<int64_t>(test::lfsPointerSize(kPack / (path + ".lfs-pointer"))),
                  pinned.at(path).size);
    }
}

TEST(RealWhisperPrograms, TheModelSetLoadsAndItsMelSpectrogramMatchesWhispers) {
    test::TemporaryFolder folder;
    ASSERT_NO_FATAL_FAILURE(writePack(folder.path()));

    {
        // The runtime's own loader, with its checks that the three signatures fit together.
        WhisperRuntimeConfiguration configuration;
        configuration.modelFolder = folder.path();
        WhisperCoreMLRuntime runtime(configuration);
        ASSERT_NO_THROW(runtime.loadModels(false));
        EXPECT_EQ(runtime.logitsWidth(), 51'865);
        EXPECT_EQ(runtime.embeddingWidth(), 768);
    }

    const std::vector<float> audio = testAudio();
    const auto mel = CoreMLModel::load(folder.path() / "MelSpectrogram.mlmodelc");
    const auto features = mel->predict({{"audio", test::floats({kSamples}, audio, MLDataType::float16)}})
                              .at("melspectrogram_features");
    ASSERT_EQ(features.shape, (std::vector<int64_t>{1, kMels, 1, kFrames}));
    const auto reference = referenceLogMel(audio);
    double total = 0, largest = 0;
    for (size_t k = 0; k < reference.size(); ++k) {
        const double difference = std::fabs(features.floats[k] - reference[k]);
        total += difference;
        largest = std::max(largest, difference);
    }
    // Half precision throughout the program: its logarithm of small energies is coarsest.
    EXPECT_LT(total / static_cast<double>(reference.size()), 5e-4);
    EXPECT_LT(largest, 0.1);
}

} // namespace
} // namespace vell
