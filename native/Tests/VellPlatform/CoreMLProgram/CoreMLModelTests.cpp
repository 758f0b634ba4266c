#include "Base/CancellationError.hpp"
#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "CoreMLTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vell {
namespace {

using test::floats;

// A value (`scaled`) read by several later steps, and one (`unused`) read by none.
const char* chainProgram = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> audio_signal, tensor<fp16, [2]> gain) {
            tensor<fp32, [1, 1]> bias = const()[name = tensor<string, []>("bias"), val = tensor<fp32, [1, 1]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp32, [1, ?]> scaled = add(x = audio_signal, y = bias)[name = tensor<string, []>("scaled")];
            tensor<fp32, [1, ?]> unused = relu(x = scaled)[name = tensor<string, []>("unused")];
            tensor<fp32, [1, ?]> squared = mul(x = scaled, y = scaled)[name = tensor<string, []>("squared")];
            tensor<fp32, [1, ?]> total = add(x = squared, y = scaled)[name = tensor<string, []>("total")];
            tensor<fp16, [2]> doubled = add(x = gain, y = gain)[name = tensor<string, []>("doubled")];
    } -> (total, doubled);
}
)";

const char* metadata = R"json([{"metadataOutputVersion" : "3.0", "inputSchema" : [
  {"name" : "audio_signal", "dataType" : "Float32", "shape" : "[1, 16000]", "formattedType" : "MultiArray (Float32 1 × 16000)"},
  {"name" : "gain", "dataType" : "Float16", "shape" : "[2]"}],
 "outputSchema" : [{"name" : "total", "dataType" : "Float32", "shape" : "[1, 16000]"},
  {"name" : "doubled", "dataType" : "Float16", "shape" : "[2]"}]}])json";

void writeModel(const std::filesystem::path& folder, const std::string& metadataText) {
    test::WeightFileBuilder weights;
    weights.addFloats({1});
    test::writeFile(folder / "weights/weight.bin", weights.bytes());
    test::writeFile(folder / "model.mil", chainProgram);
    test::writeFile(folder / "metadata.json", metadataText);
}

std::map<std::string, MLTensor> chainInputs(std::vector<float> audio) {
    const auto n = static_cast<int64_t>(audio.size());
    return {{"audio_signal", floats({1, n}, std::move(audio))},
            {"gain", floats({2}, {0.1f, 1000.3f}, MLDataType::float16)}};
}

TEST(CoreMLModel, LoadsAModelFolderAndRunsIt) {
    test::TemporaryFolder folder;
    writeModel(folder.path(), metadata);
    const auto model = CoreMLModel::load(folder.path());
    ASSERT_EQ(model->outputs().size(), 2u);
    EXPECT_EQ(model->outputs()[0].name, "total");
    EXPECT_EQ(model->outputs()[0].type.shape, (std::vector<int64_t>{1, -1}));
    const auto out = model->predict(chainInputs({1, -1, 2}));
    // (x + 1)^2 + (x + 1)
    EXPECT_EQ(out.at("total").floats, (std::vector<float>{6, 0, 12}));
    EXPECT_EQ(out.at("total").shape, (std::vector<int64_t>{1, 3}));
    // fp16 inputs are rounded to half precision before the run, results stay half precision.
    const float gain = halfToFloat(floatToHalf(1000.3f));
    EXPECT_EQ(out.at("doubled").floats[1], halfToFloat(floatToHalf(gain + gain)));
    EXPECT_EQ(out.at("doubled").dtype, MLDataType::float16);
}

TEST(CoreMLModel, MetadataThatContradictsTheProgramRefusesTheModel) {
    struct Case {
        const char* name;
        std::string metadata;
        std::string expected;
    };
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<Case> cases = {
        {"input type",
         replaced(metadata, "\"Float16\", \"shape\" : \"[2]\"}],", "\"Int32\", \"shape\" : \"[2]\"}],"),
         "'gain' is Int32 but the program declares tensor<fp16, [2]>"},
        {"input shape", replaced(metadata, "\"[2]\"}],", "\"[3]\"}],"), "'gain' has the shape [3]"},
        {"input rank",
         replaced(metadata, "\"[1, 16000]\", \"formattedType\"", "\"[16000]\", \"formattedType\""),
         "'audio_signal' has the shape [16000]"},
        {"unknown input", replaced(metadata, "\"name\" : \"gain\"", "\"name\" : \"volume\""),
         "'volume' is not in the program"},
        {"output missing",
         replaced(metadata, ",\n  {\"name\" : \"doubled\", \"dataType\" : \"Float16\", \"shape\" : \"[2]\"}",
                  ""),
         "output schema does not list every one"},
        {"not JSON", "[{", "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        writeModel(folder.path(), c.metadata);
        try {
            CoreMLModel::load(folder.path());
            ADD_FAILURE() << "loaded";
        } catch (const CoreMLProgramError& error) {
            EXPECT_EQ(error.errorCase(), CoreMLProgramErrorCase::invalidWeights);
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
    test::TemporaryFolder empty;
    EXPECT_THROW(CoreMLModel::load(empty.path()), CoreMLProgramError);
}

TEST(CoreMLModel, RunsCheckTheirInputs) {
    test::TemporaryFolder folder;
    writeModel(folder.path(), metadata);
    const auto model = CoreMLModel::load(folder.path());
    struct Case {
        const char* name;
        std::map<std::string, MLTensor> inputs;
        std::string expected;
    };
    auto with = [](std::string name, MLTensor value) {
        auto inputs = chainInputs({1, 2});
        inputs[name] = std::move(value);
        return inputs;
    };
    auto without = [](const std::string& name) {
        auto inputs = chainInputs({1, 2});
        inputs.erase(name);
        return inputs;
    };
    MLTensor shortStorage = floats({1, 3}, {1, 2});
    const std::vector<Case> cases = {
        {"missing", without("gain"), "The input 'gain' is missing."},
        {"unknown", with("volume", floats({1}, {1})), "The model has no input 'volume'."},
        {"wrong type", with("gain", floats({2}, {1, 2})), "must be tensor<fp16, [2]>, not fp32[2]"},
        {"wrong shape", with("gain", floats({3}, {1, 2, 3}, MLDataType::float16)), "not fp16[3]"},
        {"wrong rank", with("audio_signal", floats({2}, {1, 2})), "must be tensor<fp32, [1, ?]>"},
        {"values not filling the shape", with("audio_signal", shortStorage), "must be tensor<fp32, [1, ?]>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            model->predict(c.inputs);
            ADD_FAILURE() << "ran";
        } catch (const CoreMLProgramError& error) {
            EXPECT_EQ(error.errorCase(), CoreMLProgramErrorCase::invalidRun);
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
}

TEST(CoreMLModel, ValuesAnOperationCannotComputeFailTheRunNamingIt) {
    test::TemporaryFolder folder;
    struct Case {
        std::string statement;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"tensor<fp32, [?]> y = add(x = x, y = tensor<fp32, [3]>([1, 2, 3]));",
         "line 4, add: the shapes [4] and [3] do not broadcast"},
        {"tensor<fp32, [1]> y = gather(x = x, indices = tensor<int32, [1]>([4]), axis = int32(0));",
         "gather: the index 4 is out of range"},
        {"tensor<fp32, [1]> y = gather(x = x, indices = tensor<int32, [1]>([-5]), axis = int32(0));",
         "the index -5 is out of range"},
        {"tensor<int32, [4]> y = floor_div(x = tensor<int32, [4]>([1, 2, 3, 4]), y = int32(0));",
         "divided by zero"},
        {"tensor<fp32, [2]> y = relu(x = x);", "the result fp32[4] is not the declared tensor<fp32, [2]>"},
        {"tensor<int32, [4]> y = relu(x = x);", "the result fp32[4] is not the declared tensor<int32, [4]>"},
        {"tensor<fp32, [4]> y = softmax(x = x, axis = int32(1));", "the axis 1 is outside a rank of 1"},
        {"tensor<fp32, [4]> y = reshape(x = x, shape = tensor<int32, [2]>([-1, -1]));", "more than one -1"},
        {"tensor<fp32, [4]> y = slice_by_size(x = x, begin = tensor<int32, [1]>([2]), size = tensor<int32, "
         "[1]>([3]));",
         "leaves the tensor"},
        {"tensor<fp32, [4]> y = gelu(x = x, mode = string(\"FAST\"));", "the mode 'FAST' is unknown"},
        {"tensor<fp32, [4]> y = add(x = x, y = tensor<fp16, [1]>([1]));",
         "inputs of one type, not fp32 and fp16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        const std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [?]> x) {\n" +
                                 c.statement + "\n    } -> (y);\n}\n";
        try {
            CoreMLModel::fromProgram(text, folder.path())->predict({{"x", floats({4}, {1, 2, 3, 4})}});
            ADD_FAILURE() << "ran";
        } catch (const CoreMLProgramError& error) {
            EXPECT_EQ(error.errorCase(), CoreMLProgramErrorCase::invalidRun);
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
}

TEST(CoreMLModel, OneLoadedModelServesConcurrentRuns) {
    test::TemporaryFolder folder;
    writeModel(folder.path(), metadata);
    const auto model = CoreMLModel::load(folder.path());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                const float x = static_cast<float>(t * 100 + round);
                std::vector<float> audio(static_cast<size_t>(1 + (t + round) % 7), x);
                const auto out = model->predict(chainInputs(audio));
                const auto& total = out.at("total");
                if (total.floats.size() != audio.size() || total.floats[0] != (x + 1) * (x + 1) + (x + 1))
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CoreMLModel, AStoppedRunThrowsCancellation) {
    test::TemporaryFolder folder;
    writeModel(folder.path(), metadata);
    const auto model = CoreMLModel::load(folder.path());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(model->predict(chainInputs({1}), stop.get_token()), CancellationError);
}

} // namespace
} // namespace vell
