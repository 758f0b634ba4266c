// The log-mel program of the Whisper packs, built to the standard recipe (a 400-point Hann
// window as two fixed convolutions, hop 160, power, 80 Slaney mel bins, log10 clamped 8 below its
// maximum, then (x + 4) / 4) with fp32 weights and with fp16 ones as the packs store them, against numpy's
// log-mel of a known signal (log_mel_reference.py).
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "CoreMLModel.hpp"
#include "VellPlatform/CoreMLProgram/CoreMLTestSupport.hpp"
#include "VellPlatform/SpeechRuntime/WhisperCoreMLRuntime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <numbers>

namespace vell {
namespace {

using namespace vell::test;

std::string logMelProgram(const std::string& weightType, uint64_t real, uint64_t imaginary,
                          uint64_t filters) {
    const auto blob = [&weightType](std::string type, uint64_t offset) {
        type.replace(type.find("fp16"), 4, weightType);
        return type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
               std::to_string(offset) + ")))";
    };
    return "program(1.0)\n{\n    func main<ios17>(tensor<fp32, [480000]> audio) {\n"
           "            tensor<" +
           weightType + ", [201, 1, 400]> dft_real = const()[name = string(\"dft_real\"), val = " +
           blob("tensor<fp16, [201, 1, 400]>", real) +
           "];\n"
           "            tensor<" +
           weightType +
           ", [201, 1, 400]> dft_imaginary = const()[name = "
           "string(\"dft_imaginary\"), val = " +
           blob("tensor<fp16, [201, 1, 400]>", imaginary) +
           "];\n"
           "            tensor<" +
           weightType + ", [80, 201]> filters = const()[name = string(\"filters\"), val = " +
           blob("tensor<fp16, [80, 201]>", filters) + "];\n" +
           R"(            tensor<fp32, [480400]> padded = pad(x = audio, pad = tensor<int32, [2]>([200, 200]), mode = string("reflect"))[name = string("padded")];
            tensor<fp32, [1, 1, 480400]> framed = expand_dims(x = padded, axes = tensor<int32, [2]>([0, 1]))[name = string("framed")];
            tensor<fp32, [1, 201, 3001]> real = conv(x = framed, weight = dft_real, strides = tensor<int32, [1]>([160]), pad_type = string("valid"))[name = string("real")];
            tensor<fp32, [1, 201, 3001]> imaginary = conv(x = framed, weight = dft_imaginary, strides = tensor<int32, [1]>([160]), pad_type = string("valid"))[name = string("imaginary")];
            tensor<fp32, [1, 201, 3001]> real_power = square(x = real)[name = string("real_power")];
            tensor<fp32, [1, 201, 3001]> imaginary_power = square(x = imaginary)[name = string("imaginary_power")];
            tensor<fp32, [1, 201, 3001]> power = add(x = real_power, y = imaginary_power)[name = string("power")];
            tensor<fp32, [1, 201, 3000]> kept = slice_by_index(x = power, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 201, 3000]))[name = string("kept")];
            tensor<fp32, [201, 3000]> plane = squeeze(x = kept, axes = tensor<int32, [1]>([0]))[name = string("plane")];
            tensor<fp32, [80, 201]> bank = cast(x = filters, dtype = string("fp32"))[name = string("bank")];
            tensor<fp32, [80, 3000]> mel = matmul(x = bank, y = plane)[name = string("mel")];
            tensor<fp32, [80, 3000]> floored = maximum(x = mel, y = fp32(0.0000000001))[name = string("floored")];
            tensor<fp32, [80, 3000]> natural = log(x = floored)[name = string("natural")];
            tensor<fp32, [80, 3000]> decimal = mul(x = natural, y = fp32(0.4342944819))[name = string("decimal")];
            tensor<fp32, []> top = reduce_max(x = decimal)[name = string("top")];
            tensor<fp32, []> lowest = sub(x = top, y = fp32(8.0))[name = string("lowest")];
            tensor<fp32, [80, 3000]> clamped = maximum(x = decimal, y = lowest)[name = string("clamped")];
            tensor<fp32, [80, 3000]> shifted = add(x = clamped, y = fp32(4.0))[name = string("shifted")];
            tensor<fp32, [80, 3000]> scaled = mul(x = shifted, y = fp32(0.25))[name = string("scaled")];
            tensor<fp32, [1, 80, 1, 3000]> reshaped = reshape(x = scaled, shape = tensor<int32, [4]>([1, 80, 1, 3000]))[name = string("reshaped")];
            tensor<fp32, [1, 80, 1, 3000]> melspectrogram_features = identity(x = reshaped)[name = string("melspectrogram_features")];
    } -> (melspectrogram_features);
}
)";
}

TEST(WhisperLogMelProgram, MatchesNumpysLogMelOfAKnownSignal) {
    TemporaryFolder folder;
    ChildProcess python(ChildProcess::Options{"/usr/bin/python3",
                                              {std::string(VELL_TEST_SOURCE_DIR) + "/log_mel_reference.py",
                                               (folder.path() / "reference.json").string()}});
    const auto ended = python.waitForExit(uptimeNow() + 120);
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(*ended, (ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0}))
        << "log_mel_reference.py failed (is python3-numpy installed?)";
    std::ifstream in(folder.path() / "reference.json");
    const nlohmann::json reference = nlohmann::json::parse(in);
    const auto signal = reference["signal"].get<std::vector<float>>();
    const auto filters = reference["filters"].get<std::vector<float>>();
    const auto expected = reference["expected"].get<std::vector<double>>();
    ASSERT_EQ(filters.size(), 80u * 201u);
    ASSERT_EQ(expected.size(), 80u * 3000u);

    // The periodic Hann window folded into the cosine and sine rows of a 400-point DFT.
    std::vector<float> real, imaginary;
    for (int bin = 0; bin <= 200; ++bin)
        for (int n = 0; n < 400; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400);
            const double angle = 2 * std::numbers::pi * bin * n / 400;
            real.push_back(static_cast<float>(window * std::cos(angle)));
            imaginary.push_back(static_cast<float>(-window * std::sin(angle)));
        }
    std::vector<float> audio(480'000, 0.0f);
    std::copy(signal.begin(), signal.end(), audio.begin());
    struct Case {
        const char* weightType;
        double bound;
    };
    // In fp32 the program is numpy's recipe to rounding. The packs store fp16 weights, whose
    // rounding leaks about 1e-3 of a tone into far bins: that moves the weakest bins by up to a
    // few hundredths, while a wrong window, hop, bin or clamp moves them by far more.
    for (const Case& c : {Case{"fp32", 2e-3}, Case{"fp16", 0.1}}) {
        SCOPED_TRACE(c.weightType);
        const bool half = std::string(c.weightType) == "fp16";
        WeightFileBuilder weights;
        const auto add = [&](const std::vector<float>& values) {
            return half ? weights.addHalves(values) : weights.addFloats(values);
        };
        const uint64_t realOffset = add(real);
        const uint64_t imaginaryOffset = add(imaginary);
        const uint64_t filtersOffset = add(filters);
        const auto model = folder.path() / (std::string(c.weightType) + ".mlmodelc");
        writeFile(model / "weights" / "weight.bin", weights.bytes());
        const auto program = CoreMLModel::fromProgram(
            logMelProgram(c.weightType, realOffset, imaginaryOffset, filtersOffset), model);

        const auto outputs = program->predict({{"audio", floats({480'000}, audio)}});
        const MLTensor& features = outputs.at("melspectrogram_features");
        ASSERT_EQ(features.shape, (std::vector<int64_t>{1, 80, 1, 3000}));
        double worst = 0;
        std::size_t worstAt = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const double error = std::fabs(features.floats[k] - expected[k]);
            if (error > worst) {
                worst = error;
                worstAt = k;
            }
        }
        EXPECT_LT(worst, c.bound) << "bin " << worstAt / 3000 << ", frame " << worstAt % 3000;
        // The tones fill the first 2 s (200 frames); the silence after them sits at the clamp.
        EXPECT_NEAR(features.floats[250], expected[250], 1e-3);
    }
}

} // namespace
} // namespace vell
