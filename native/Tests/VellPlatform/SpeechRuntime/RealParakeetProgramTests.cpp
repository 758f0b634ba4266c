// The runtime on real compiled programs of the Parakeet conversion family that nobody here made
// (Fixtures/parakeet-family, see its README). Their weight files were not obtainable: each test
// writes weight files of the real layout (every blob at the offset the program names) with
// deterministic values (zeros for the encoder's blobs of over 64 KiB, left as holes in the
// file so that 200 MB cost no writing), so these tests show that the programs load and run, not
// what the real weights compute.

#include "VellPlatform/CoreMLProgram/BlobLayoutWeights.hpp"
#include "VellPlatform/CoreMLProgram/CoreMLTestSupport.hpp"

#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>

namespace vell {
namespace {

namespace fs = std::filesystem;

const fs::path kFamily = fs::path(VELL_TEST_SOURCE_DIR) / "Fixtures" / "parakeet-family";
const std::vector<std::string> kStreaming = {"eou-streaming-160ms", "eou-streaming-1280ms"};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A model folder in `folder`: the fixture's program and metadata with weight files of its
// layout. Checks that each weight file has the real one's size.
std::shared_ptr<const CoreMLModel> loadWithWeights(const fs::path& program, const fs::path& folder,
                                                   bool nonNegative = false,
                                                   uint64_t patternBytes = UINT64_MAX) {
    fs::create_directories(folder);
    fs::copy_file(program / "model.mil", folder / "model.mil");
    fs::copy_file(program / "metadata.json", folder / "metadata.json");
    const auto sizes = test::writeBlobLayoutWeights(parseMILProgram(readText(program / "model.mil")), folder,
                                                    {}, 0.05f, nonNegative, patternBytes);
    for (const auto& [path, size] : sizes) {
        const fs::path pointer = program / (path.substr(std::string("@model_path/").size()) + ".lfs-pointer");
        if (fs::exists(pointer)) {
            EXPECT_EQ(size, test::lfsPointerSize(pointer)) << pointer;
        }
    }
    return CoreMLModel::load(folder);
}

// Inputs of the declared types, with `dims` for the unknown dimensions in order: floats are a
// deterministic wave in [-0.5, 0.5]; lengths and counts are taken from `integers` by name.
std::map<std::string, MLTensor> inputsFor(const CoreMLModel& model, std::vector<int64_t> dims,
                                          const std::map<std::string, int32_t>& integers) {
    std::map<std::string, MLTensor> inputs;
    size_t nextDim = 0;
    for (const auto& input : model.inputs()) {
        std::vector<int64_t> shape = input.type.shape;
        for (auto& d : shape)
            if (d < 0) d = dims.at(nextDim++);
        const size_t count = elementCount(shape);
        if (isFloatType(input.type.dtype)) {
            std::vector<float> values(count);
            for (size_t k = 0; k < count; ++k)
                values[k] =
                    0.5f * std::sin(0.37f * static_cast<float>(k) + static_cast<float>(input.name.size()));
            inputs.emplace(input.name, MLTensor::floatTensor(input.type.dtype, shape, std::move(values)));
        } else {
            const auto found = integers.find(input.name);
            if (found == integers.end()) throw std::runtime_error("no value for " + input.name);
            inputs.emplace(input.name, MLTensor::intTensor(input.type.dtype, shape,
                                                           std::vector<int32_t>(count, found->second)));
        }
    }
    return inputs;
}

void expectFiniteOutputs(const std::map<std::string, MLTensor>& outputs) {
    for (const auto& [name, tensor] : outputs)
        if (tensor.holdsFloats()) {
            EXPECT_TRUE(std::all_of(tensor.floats.begin(), tensor.floats.end(), [](float v) {
                return std::isfinite(v);
            })) << name;
        }
}

TEST(RealParakeetPrograms, FlexibleShapesComeFromTheProgramNotTheMetadata) {
    // Both write "shape" : "[]" for an output whose shape is not fixed; the program's ranges
    // decide what is accepted.
    const auto transpose = CoreMLModel::load(kFamily / "helpers" / "TransposeEncoder.mlmodelc");
    ASSERT_TRUE(transpose->inputs()[0].shapes);
    EXPECT_EQ(transpose->inputs()[0].shapes->text(), "[[1, 1], [1, 2048], [1, 2048]]");
    std::vector<float> values(3 * 5);
    std::iota(values.begin(), values.end(), 0.0f);
    const auto out = transpose->predict({{"x", test::floats({1, 3, 5}, values, MLDataType::float16)}});
    ASSERT_EQ(out.at("var_4").shape, (std::vector<int64_t>{1, 5, 3}));
    EXPECT_EQ(out.at("var_4").floats[1], 5.0f);
    try {
        transpose->predict(
            {{"x", test::floats({1, 2049, 1}, std::vector<float>(2049), MLDataType::float16)}});
        FAIL() << "a shape outside the range was accepted";
    } catch (const CoreMLProgramError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The input 'x' has the shape [1, 2049, 1], outside the shapes the program accepts: "
                  "[[1, 1], [1, 2048], [1, 2048]].");
    }
}

TEST(RealParakeetPrograms, ThePreprocessorRunsOnLengthsInsideItsRangeAndRefusesLonger) {
    test::TemporaryFolder folder;
    // Non-negative filters keep the mel energies positive, so their logarithms are finite.
    const auto model = loadWithWeights(kFamily / "eou-streaming-160ms" / "parakeet_eou_preprocessor.mlmodelc",
                                       folder.path() / "preprocessor", true);
    ASSERT_TRUE(model->inputs()[1].shapes);
    EXPECT_EQ(model->inputs()[1].name, "audio_signal");
    for (const int32_t samples : {400, 2'560, 17'920, 32'000}) {
        SCOPED_TRACE(samples);
        const auto out = model->predict(inputsFor(*model, {samples}, {{"audio_length", samples}}));
        const MLTensor& mel = out.at("mel");
        ASSERT_EQ(mel.rank(), 3u);
        EXPECT_EQ(mel.shape[1], 128);
        EXPECT_EQ(mel.shape[2], samples / 160 + 1);
        EXPECT_EQ(out.at("mel_length").ints.at(0), samples / 160 + 1);
        expectFiniteOutputs(out);
    }
    try {
        model->predict(inputsFor(*model, {32'001}, {{"audio_length", 32'001}}));
        FAIL() << "32,001 samples were accepted";
    } catch (const CoreMLProgramError& error) {
        EXPECT_EQ(
            std::string(error.what()),
            "The input 'audio_signal' has the shape [1, 32001], outside the shapes the program accepts: "
            "[[1, 1], [1, 32000]].");
    }
}

TEST(RealParakeetPrograms, EveryStreamingProgramLoadsAndRuns) {
    for (const auto& variant : kStreaming) {
        SCOPED_TRACE(variant);
        test::TemporaryFolder folder;
        const fs::path programs = kFamily / variant;
        {
            const auto model = loadWithWeights(programs / "parakeet_eou_preprocessor.mlmodelc",
                                               folder.path() / "preprocessor", true);
            expectFiniteOutputs(model->predict(inputsFor(*model, {4'000}, {{"audio_length", 4'000}})));
        }
        {
            const auto model = loadWithWeights(programs / "streaming_encoder.mlmodelc",
                                               folder.path() / "encoder", false, size_t{64} << 10);
            const auto& audio =
                *std::find_if(model->inputs().begin(), model->inputs().end(),
                              [](const MILNamedType& input) { return input.name == "audio_signal"; });
            const auto frames = static_cast<int32_t>(audio.type.shape.at(2));
            const auto out = model->predict(
                inputsFor(*model, {}, {{"audio_length", frames}, {"cache_last_channel_len", 0}}));
            for (const auto& output : model->outputs())
                EXPECT_TRUE(output.type.admits(out.at(output.name).dtype, out.at(output.name).shape))
                    << output.name;
            expectFiniteOutputs(out);
        }
        {
            const auto model = loadWithWeights(programs / "decoder.mlmodelc", folder.path() / "decoder");
            const auto out = model->predict(inputsFor(*model, {}, {{"targets", 7}, {"target_length", 1}}));
            EXPECT_EQ(out.at("h_out").shape, (std::vector<int64_t>{1, 1, 640}));
            expectFiniteOutputs(out);
        }
        {
            const auto model = loadWithWeights(programs / "joint_decision.mlmodelc", folder.path() / "joint");
            expectFiniteOutputs(model->predict(inputsFor(*model, {}, {})));
        }
    }
}

TEST(RealParakeetPrograms, TheHelpersLoadAndRun) {
    const auto argmax = CoreMLModel::load(kFamily / "helpers" / "Argmax.mlmodelc");
    std::vector<float> logits(1025);
    for (size_t k = 0; k < logits.size(); ++k)
        logits[k] = std::sin(static_cast<float>(k) * 0.7f);
    logits[611] = 3.0f;
    const auto best = argmax->predict({{"input", test::floats({1025}, logits, MLDataType::float16)}});
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best.begin()->second.integerAt(0), 611);

    const auto durations = CoreMLModel::load(kFamily / "helpers" / "TokenDurationPrediction.mlmodelc");
    std::vector<float> joint(1030, -1.0f);
    joint[42] = 2.0f;       // a token
    joint[1025 + 3] = 1.5f; // a duration
    const auto out =
        durations->predict({{"logits", test::floats({1, 1, 1, 1030}, joint, MLDataType::float16)}});
    ASSERT_EQ(out.size(), 3u);
    expectFiniteOutputs(out);
}

// The joint network in float64 from the same half-precision weights: the 64 the program returns
// (sorted, with uint16 indices) must be the reference's top 64, each with its reference logit,
// and in the reference's order wherever neighbouring logits stand further apart than half
// precision blurs them.
TEST(RealParakeetPrograms, JointDecisionTopKMatchesAReference) {
    test::TemporaryFolder folder;
    const fs::path program = kFamily / "eou-streaming-160ms" / "joint_decision.mlmodelc";
    const auto model = loadWithWeights(program, folder.path() / "joint");
    const MILProgram parsed = parseMILProgram(readText(program / "model.mil"));
    std::map<std::string, std::vector<double>> weights;
    for (const auto& blob : test::programBlobs(parsed)) {
        const std::string bytes = test::defaultBlobBytes(blob, 0.05f, false);
        std::vector<double> values(bytes.size() / 2);
        for (size_t k = 0; k < values.size(); ++k)
            values[k] =
                halfToFloat(static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                                  (static_cast<unsigned char>(bytes[2 * k + 1]) << 8)));
        weights[blob.name] = std::move(values);
    }
    const auto inputs = inputsFor(*model, {}, {});
    const auto out = model->predict(inputs);

    const auto half = [](float v) { return static_cast<double>(halfToFloat(floatToHalf(v))); };
    const auto dense = [&](const std::string& weight, const std::string& bias, const std::vector<double>& x,
                           size_t rows) {
        const auto& w = weights.at(weight);
        const auto& b = weights.at(bias);
        std::vector<double> y(rows);
        for (size_t r = 0; r < rows; ++r) {
            double sum = b[r];
            for (size_t c = 0; c < x.size(); ++c)
                sum += w[r * x.size() + c] * x[c];
            y[r] = sum;
        }
        return y;
    };
    std::vector<double> encoder, decoder;
    for (float v : inputs.at("encoder_step").floats)
        encoder.push_back(half(v));
    for (float v : inputs.at("decoder_step").floats)
        decoder.push_back(half(v));
    const auto e = dense("joint_module_enc_weight_to_fp16", "joint_module_enc_bias_to_fp16", encoder, 640);
    const auto p = dense("joint_module_pred_weight_to_fp16", "joint_module_pred_bias_to_fp16", decoder, 640);
    std::vector<double> hidden(640);
    for (size_t k = 0; k < 640; ++k)
        hidden[k] = std::max(0.0, e[k] + p[k]);
    const auto logits = dense("joint_module_joint_net_2_weight_to_fp16",
                              "joint_module_joint_net_2_bias_to_fp16", hidden, 1027);
    std::vector<int> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });

    const MLTensor& ids = out.at("top_k_ids");
    const MLTensor& values = out.at("top_k_logits");
    ASSERT_EQ(ids.shape, (std::vector<int64_t>{1, 1, 1, 64}));
    // Half precision carries about three decimal digits; the hidden values and the logits are
    // each rounded to it.
    const double blur = 2e-3 * std::fabs(logits[order[0]]);

    size_t compared = 0;
    std::set<int> seen;
    for (size_t j = 0; j < 64; ++j) {
        const int id = static_cast<int>(ids.integerAt(j));
        ASSERT_GE(id, 0);
        ASSERT_LT(id, 1027);
        EXPECT_TRUE(seen.insert(id).second) << "rank " << j << " repeats " << id;
        // One of the reference's top 64, up to half-precision ties at the edge.
        EXPECT_GE(logits[static_cast<size_t>(id)], logits[order[63]] - 2 * blur) << "rank " << j;
        EXPECT_NEAR(values.floats[j], logits[static_cast<size_t>(id)], blur) << "rank " << j;
        if (j > 0) {
            EXPECT_LE(values.floats[j], values.floats[j - 1]) << "rank " << j;
        }
        const bool clear = (j == 0 || logits[order[j - 1]] - logits[order[j]] > 2 * blur) &&
                           logits[order[j]] - logits[order[j + 1]] > 2 * blur;
        if (clear) {
            EXPECT_EQ(id, order[j]) << "rank " << j;
            ++compared;
        }
    }
    EXPECT_GE(compared, 5u) << "too few ranks stand clear of half-precision ties to compare";
    EXPECT_EQ(out.at("token_id").integerAt(0), ids.integerAt(0));
}

} // namespace
} // namespace vell
