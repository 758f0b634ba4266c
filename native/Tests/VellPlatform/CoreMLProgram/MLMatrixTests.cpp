#include "CoreMLModel.hpp"
#include "CoreMLTestSupport.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vell {
namespace {

// A linear layer over an 8-bit per-channel weight, run once from its compact form (expanded a few
// rows at a time; 4096 inputs make several tiles) and once from the same weight made dense by an
// operation first: both give the same result.
TEST(MLMatrix, CompactAndExpandedWeightsGiveTheSameProduct) {
    constexpr int64_t outputs = 37, inputs = 4096;
    std::mt19937 random(3);
    std::string data(static_cast<size_t>(outputs * inputs), '\0');
    for (char& byte : data)
        byte = static_cast<char>(random());
    test::WeightFileBuilder builder;
    const uint64_t offset = builder.add(4, data);
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "weights/weight.bin", builder.bytes());

    std::string scales, zeros;
    for (int64_t k = 0; k < outputs; ++k) {
        scales += (k ? ", " : "") + std::to_string(0.001 * static_cast<double>(k + 1));
        zeros += (k ? ", " : "") + std::to_string(static_cast<int>(k % 7) - 3);
    }
    auto program = [&](bool expanded) {
        const std::string n = std::to_string(outputs), k = std::to_string(inputs);
        return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [3, " + k +
               "]> x) {\n"
               "            tensor<int8, [" +
               n + ", " + k + "]> q = const()[val = tensor<int8, [" + n + ", " + k +
               "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
               std::to_string(offset) +
               ")))];\n"
               "            tensor<fp32, [" +
               n + "]> s = const()[val = tensor<fp32, [" + n + "]>([" + scales +
               "])];\n"
               "            tensor<int8, [" +
               n + "]> z = const()[val = tensor<int8, [" + n + "]>([" + zeros +
               "])];\n"
               "            tensor<fp32, [" +
               n + ", " + k +
               "]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = z, scale = s, axis = "
               "int32(0));\n" +
               (expanded ? "            tensor<fp32, [" + n + ", " + k + "]> d = mul(x = w, y = fp32(1));\n"
                         : std::string()) +
               "            tensor<fp32, [3, " + n +
               "]> y = linear(x = x, weight = " + (expanded ? "d" : "w") + ");\n    } -> (y);\n}\n";
    };
    std::vector<float> x(static_cast<size_t>(3 * inputs));
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (float& v : x)
        v = uniform(random);
    const std::map<std::string, MLTensor> given{{"x", test::floats({3, inputs}, x)}};
    const auto compact = CoreMLModel::fromProgram(program(false), folder.path())->predict(given).at("y");
    const auto expanded = CoreMLModel::fromProgram(program(true), folder.path())->predict(given).at("y");
    ASSERT_EQ(compact.floats.size(), static_cast<size_t>(3 * outputs));
    for (size_t k = 0; k < compact.floats.size(); ++k)
        EXPECT_FLOAT_EQ(compact.floats[k], expanded.floats[k]) << k;
    // One value checked from first principles.
    double expected = 0;
    for (int64_t i = 0; i < inputs; ++i)
        expected += static_cast<double>(x[static_cast<size_t>(i)]) *
                    ((static_cast<int8_t>(data[static_cast<size_t>(inputs * 5 + i)]) - (5 % 7 - 3)) * 0.006);
    EXPECT_NEAR(compact.floats[5], expected, 1e-3);
}

} // namespace
} // namespace vell

namespace vell {
namespace {

// A depthwise convolution of kernel 9 over a palettized weight, compact and expanded.
TEST(MLMatrix, CompactConvolutionWeightsMatchTheirExpansion) {
    test::TemporaryFolder folder;
    auto program = [](bool expanded) {
        return std::string(
                   "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 4, 20]> x) {\n"
                   "            tensor<uint8, [9]> i = const()[val = tensor<uint8, [9]>([27, 228, 177, 78, "
                   "0, 255, "
                   "99, 141, 3])];\n"
                   "            tensor<fp32, [4]> t = const()[val = tensor<fp32, [4]>([-1, -0.25, 0.5, "
                   "2])];\n"
                   "            tensor<uint32, [3]> sh = const()[val = tensor<uint32, [3]>([4, 1, 9])];\n"
                   "            tensor<fp32, [4, 1, 9]> w = constexpr_lut_to_dense(indices = i, lut = t, "
                   "shape = sh);\n") +
               (expanded ? "            tensor<fp32, [4, 1, 9]> d = mul(x = w, y = fp32(1));\n" : "") +
               "            tensor<fp32, [2, 4, 20]> y = conv(x = x, weight = " + (expanded ? "d" : "w") +
               ", pad_type = string(\"same\"), groups = int32(4));\n    } -> (y);\n}\n";
    };
    std::vector<float> x(2 * 4 * 20);
    for (size_t k = 0; k < x.size(); ++k)
        x[k] = static_cast<float>(static_cast<int>(k % 11) - 5) * 0.5f;
    const std::map<std::string, MLTensor> given{{"x", test::floats({2, 4, 20}, x)}};
    const auto compact = CoreMLModel::fromProgram(program(false), folder.path())->predict(given).at("y");
    const auto expanded = CoreMLModel::fromProgram(program(true), folder.path())->predict(given).at("y");
    EXPECT_EQ(compact.floats, expanded.floats);
}

} // namespace
} // namespace vell
