#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "CoreMLTestSupport.hpp"
#include "MILProgram.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using test::floats;

// The same small network in the two published syntaxes: a weight from the weight file, a scalar
// literal, a split with two outputs and a tuple-valued concat.
const char* typedProgram = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3304.5.2"}, {"coremltools-version", "7.2"}})]
{
    func main<ios17>(tensor<fp32, [1, 4]> audio_signal, tensor<int32, [1]> length) {
            tensor<fp32, [1, 4]> w = const()[name = tensor<string, []>("w"), val = tensor<fp32, [1, 4]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp32, []> half = const()[name = tensor<string, []>("half"), val = tensor<fp32, []>(0x1p-1)];
            tensor<int32, []> axis = const()[name = tensor<string, []>("axis"), val = tensor<int32, []>(-1)];
            tensor<int32, [2]> sizes = const()[name = tensor<string, []>("sizes"), val = tensor<int32, [2]>([1, 3])];
            tensor<bool, []> interleave = const()[name = tensor<string, []>("interleave"), val = tensor<bool, []>(false)];
            tensor<fp32, [1, 4]> scaled = mul(x = audio_signal, y = half)[name = tensor<string, []>("scaled")];
            tensor<fp32, [1, 4]> summed = add(x = scaled, y = w)[name = tensor<string, []>("summed")];
            tensor<fp32, [1, 1]> head, tensor<fp32, [1, 3]> tail = split(x = summed, split_sizes = sizes, axis = axis)[name = tensor<string, []>("parts")];
            tensor<fp32, [1, 4]> swapped = concat(values = (tail, head), axis = axis, interleave = interleave)[name = tensor<string, []>("swapped")];
    } -> (swapped, length);
}
)";

const char* bareProgram = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3400.43.1"}, {"coremltools-version", "8.0"}})]
{
    func main<ios18>(tensor<fp32, [1, 4]> audio_signal, tensor<int32, [1]> length) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>>((("DefaultShapes", {{"audio_signal", [1, 4]}})))] {
            tensor<fp32, [1, 4]> w = const()[name = string("w"), val = tensor<fp32, [1, 4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            fp32 half = const()[name = string("half"), val = fp32(0.5)];
            int32 axis = const()[name = string("axis"), val = int32(-1)];
            tensor<int32, [2]> sizes = const()[name = string("sizes"), val = tensor<int32, [2]>([1, 3])];
            bool interleave = const()[name = string("interleave"), val = bool(false)];
            tensor<fp32, [1, 4]> scaled = mul(x = audio_signal, y = half)[name = string("scaled")];
            tensor<fp32, [1, 4]> summed = add(x = scaled, y = w)[name = string("summed")];
            tensor<fp32, [1, 1]> head, tensor<fp32, [1, 3]> tail = split(x = summed, split_sizes = sizes, axis = axis)[name = string("parts")];
            tensor<fp32, [1, ?]> swapped = concat(values = (tail, head), axis = axis, interleave = interleave)[name = string("swapped")];
    } -> (swapped, length);
}
)";

TEST(MILProgram, BothSyntaxesParseToTheSameProgramAndRunAlike) {
    test::TemporaryFolder folder;
    test::WeightFileBuilder weights;
    ASSERT_EQ(weights.addFloats({10, 20, 30, 40}), 64u);
    test::writeFile(folder.path() / "weights/weight.bin", weights.bytes());

    for (const char* text : {typedProgram, bareProgram}) {
        const MILProgram program = parseMILProgram(text);
        ASSERT_EQ(program.functions.size(), 1u);
        const MILFunction& main = program.functions[0];
        EXPECT_EQ(main.name, "main");
        ASSERT_EQ(main.inputs.size(), 2u);
        EXPECT_EQ(main.inputs[0].name, "audio_signal");
        EXPECT_EQ(main.inputs[0].type.shape, (std::vector<int64_t>{1, 4}));
        ASSERT_EQ(main.operations.size(), 9u);
        const MILOperation& split = main.operations[7];
        EXPECT_EQ(split.op, "split");
        ASSERT_EQ(split.outputs.size(), 2u);
        EXPECT_EQ(split.outputs[1].name, "tail");
        EXPECT_EQ(split.line, 12u);
        const MILArgument* values = main.operations[8].input("values");
        ASSERT_NE(values, nullptr);
        EXPECT_TRUE(values->isTuple);
        ASSERT_EQ(values->operands.size(), 2u);
        EXPECT_EQ(values->operands[0].name, "tail");
        const MILArgument* val = main.operations[0].attribute("val");
        ASSERT_NE(val, nullptr);
        ASSERT_TRUE(val->operands[0].blob.has_value());
        EXPECT_EQ(val->operands[0].blob->path, "@model_path/weights/weight.bin");
        EXPECT_EQ(val->operands[0].blob->offset, 64u);
        EXPECT_EQ(main.outputs, (std::vector<std::string>{"swapped", "length"}));

        const auto model = CoreMLModel::fromProgram(text, folder.path());
        const auto outputs = model->predict(
            {{"audio_signal", floats({1, 4}, {2, 4, 6, 8})}, {"length", test::ints({1}, {4})}});
        EXPECT_EQ(outputs.at("swapped").floats, (std::vector<float>{22, 33, 44, 11}));
        EXPECT_EQ(outputs.at("length").ints, (std::vector<int32_t>{4}));
    }
    EXPECT_EQ(parseMILProgram(typedProgram).version, "1.0");
    EXPECT_EQ(parseMILProgram(bareProgram).version, "1.3");
    EXPECT_EQ(parseMILProgram(bareProgram).functions[0].opset, "ios18");
}

TEST(MILProgram, LiteralsKeepTheirDeclaredTypes) {
    const MILProgram program = parseMILProgram(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [2, ?]> x, tensor<fp32, [is0, 3]> y) {
            fp16 tiny = const()[name = string("tiny"), val = fp16(0x1p-24)];
            tensor<fp32, [2, 2]> grid = const()[name = string("grid"), val = tensor<fp32, [2, 2]>([[1.5, -2], [inf, -inf]])];
            string mode = const()[name = string("mode"), val = string("TANH_APPROXIMATION")];
            tensor<uint8, [3]> bytes = const()[name = string("bytes"), val = tensor<uint8, [3]>([0, 128, 255])];
    } -> (tiny);
}
)");
    const MILFunction& main = program.functions[0];
    EXPECT_EQ(main.inputs[0].type.shape, (std::vector<int64_t>{2, -1}));
    EXPECT_EQ(main.inputs[1].type.shape, (std::vector<int64_t>{-1, 3}));
    auto literal = [&](size_t k) { return *main.operations[k].attribute("val")->operands[0].literal; };
    EXPECT_EQ(literal(0).dtype, MLDataType::float16);
    EXPECT_EQ(literal(0).floats, (std::vector<float>{0x1p-24f}));
    EXPECT_EQ(literal(1).floats, (std::vector<float>{1.5f, -2.0f, std::numeric_limits<float>::infinity(),
                                                     -std::numeric_limits<float>::infinity()}));
    EXPECT_EQ(literal(2).text, "TANH_APPROXIMATION");
    EXPECT_EQ(literal(3).ints, (std::vector<int32_t>{0, 128, 255}));
}

TEST(MILProgram, MalformedProgramsFailWithTheirLine) {
    const std::string head = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n";
    const std::string tail = "    } -> (y);\n}\n";
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")]\n", "line 5: expected ';' but found '}'"},
        {"tensor<fp32, [2]> y = cond(pred = x) {\n", "'cond' holds a nested block"},
        {"tensor<fp32, [2]> y = while_loop(loop_vars = (x));\n", "'while_loop' holds a nested block"},
        {"tensor<fp33, [2]> y = relu(x = x);\n", "unknown element type 'fp33'"},
        {"tensor<int32, [3]> y = const()[val = tensor<int32, [3]>([1, 2])];\n", "holds 2 values"},
        // A declared shape too large to exist is a literal that does not hold it.
        {"tensor<uint32, [2444444444444444]> y = const()[val = tensor<uint32, [2444444444444444]>([2, 3])];\n",
         "holds 2 values"},
        {"tensor<int32, []> y = const()[val = tensor<int32, []>(4294967296)];\n", "beyond the 32-bit range"},
        {"tensor<uint8, []> y = const()[val = tensor<uint8, []>(256)];\n", "does not fit uint8"},
        {"string y = const()[val = string(\"open)];\n", "runs past the end of its line"},
        {"tensor<fp32, [2]> y = relu(x = x);\n\n\n    tensor<fp32, [2]> z = relu(x = \n", "line 8"},
        {"tensor<fp32, [?]> y = const()[val = tensor<fp32, [?]>(BLOBFILE(path = string(\"p\"), offset = "
         "uint64(64)))];\n",
         "a weight needs a known shape"},
        {"tensor<fp32, [2]> y = const()[val = tensor<fp32, [2]>(BLOBFILE(path = string(\"p\"), offset = "
         "uint64(-64)))];\n",
         "not an unsigned integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            parseMILProgram(head + c.body + tail);
            ADD_FAILURE() << "parsed";
        } catch (const CoreMLProgramError& error) {
            EXPECT_EQ(error.errorCase(), CoreMLProgramErrorCase::invalidProgram);
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
    for (const std::string text :
         {"", "program(1.0)", "program(1.0) {", "program() {}", "program(1.0) {} trailing"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseMILProgram(text), CoreMLProgramError);
    }
}

TEST(MILProgram, ProgramsThatDoNotHoldTogetherAreRefusedAtLoad) {
    test::TemporaryFolder folder;
    struct Case {
        std::string program;
        std::string expected;
    };
    const std::string head = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n";
    const std::vector<Case> cases = {
        {head + "tensor<fp32, [2]> y = relu(x = z);\n    } -> (y);\n}\n", "'z' is used before it is defined"},
        {head + "tensor<fp32, [2]> x = relu(x = x);\n    } -> (x);\n}\n", "'x' is defined twice"},
        {head + "tensor<fp32, [2]> y = relu(x = x);\n    } -> (q);\n}\n", "output 'q' is never defined"},
        {head + "tensor<fp32, [3]> y = const()[val = tensor<fp32, [2]>([1, 2])];\n    } -> (y);\n}\n",
         "is not the declared"},
        {"program(1.3)\n{\n    func other<ios18>(tensor<fp32, [2]> x) {\n    } -> (x);\n}\n",
         "no function 'main'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            CoreMLModel::fromProgram(c.program, folder.path());
            ADD_FAILURE() << "loaded";
        } catch (const CoreMLProgramError& error) {
            EXPECT_EQ(error.errorCase(), CoreMLProgramErrorCase::invalidProgram);
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
}

TEST(MILProgram, LoadingNamesEveryUnimplementedOperationOnce) {
    test::TemporaryFolder folder;
    const std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n"
                             "tensor<fp32, [2]> a = frobnicate(x = x);\n"
                             "tensor<fp32, [2]> b = relu(x = a);\n"
                             "tensor<fp32, [2]> c = zorch(x = b);\n"
                             "tensor<fp32, [2]> d = frobnicate(x = c);\n"
                             "    } -> (d);\n}\n";
    try {
        CoreMLModel::fromProgram(text, folder.path());
        ADD_FAILURE() << "loaded";
    } catch (const CoreMLProgramError& error) {
        EXPECT_EQ(error.errorCase(), CoreMLProgramErrorCase::unsupportedOperation);
        EXPECT_STREQ(error.what(),
                     "The program uses operations this runtime does not implement: frobnicate, zorch.");
    }
}

} // namespace
} // namespace vell
