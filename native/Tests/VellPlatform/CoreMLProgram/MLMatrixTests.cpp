#include "CoreMLModel.hpp"
#include "CoreMLTestSupport.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

namespace vell {
namespace {

// A linear layer over an 8-bit per-channel weight, run once from its compact form (expanded a few
// rows at a time; 600 rows of 4096 inputs make three tiles) and once from the same weight made dense by an
// operation first: both give the same result within rounding. With 3 rows of x each thread expands its own
// tiles; with 2,053 every tile is expanded once and shared.
class MLMatrixRows : public testing::TestWithParam<int64_t> {};

TEST_P(MLMatrixRows, CompactAndExpandedWeightsGiveTheSameProduct) {
    constexpr int64_t outputs = 600, inputs = 4096;
    const int64_t rows = GetParam();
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
        return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [" + std::to_string(rows) + ", " + k +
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
               "            tensor<fp32, [" + std::to_string(rows) + ", " + n +
               "]> y = linear(x = x, weight = " + (expanded ? "d" : "w") + ");\n    } -> (y);\n}\n";
    };
    std::vector<float> x(static_cast<size_t>(rows * inputs));
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (float& v : x)
        v = uniform(random);
    const std::map<std::string, MLTensor> given{{"x", test::floats({rows, inputs}, x)}};
    const auto compact = CoreMLModel::fromProgram(program(false), folder.path())->predict(given).at("y");
    const auto expanded = CoreMLModel::fromProgram(program(true), folder.path())->predict(given).at("y");
    ASSERT_EQ(compact.floats.size(), static_cast<size_t>(rows * outputs));
    // The compact weight is expanded in tiles and multiplied tile by tile, the dense one in one
    // product: which kernel sums in which order is OpenBLAS's choice for the processor, so the two
    // agree within fp32 rounding of a sum of `inputs` terms, each at most |x| <= 1 times
    // |q - zero| <= 131 at a scale of at most 0.6, not bit for bit.
    const double rounding = static_cast<double>(inputs) * FLT_EPSILON * 131 * 0.6;
    for (size_t k = 0; k < compact.floats.size(); ++k)
        EXPECT_NEAR(compact.floats[k], expanded.floats[k], rounding) << k;
    // One value checked from first principles.
    double expected = 0;
    for (int64_t i = 0; i < inputs; ++i)
        expected += static_cast<double>(x[static_cast<size_t>(i)]) *
                    ((static_cast<int8_t>(data[static_cast<size_t>(inputs * 5 + i)]) - (5 % 7 - 3)) * 0.006);
    EXPECT_NEAR(compact.floats[5], expected, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(MLMatrix, MLMatrixRows, testing::Values(3, 2053));

// n-bit fields packed low bit first, as weight blobs and index streams store them.
std::string packedFields(const std::vector<unsigned>& fields, unsigned bits) {
    std::string bytes((fields.size() * bits + 7) / 8, '\0');
    for (size_t e = 0; e < fields.size(); ++e)
        for (unsigned b = 0; b < bits; ++b)
            if ((fields[e] >> b) & 1u)
                bytes[(e * bits + b) / 8] |= static_cast<char>(1u << ((e * bits + b) % 8));
    return bytes;
}

std::string listText(size_t count, const std::function<std::string(size_t)>& item) {
    std::string text;
    for (size_t e = 0; e < count; ++e)
        text += (e ? ", " : "") + item(e);
    return text;
}

// Each compact weight form through linear, for one row (the fused matrix-vector path) and for
// several rows (expanded tiles), compact and made dense by an operation first. Both are checked
// against a float64 product of the same stored values. 1001 inputs start odd rows of packed
// forms in the middle of a byte.
TEST(MLMatrix, CompactWeightFormsMatchAFloat64Reference) {
    constexpr int64_t outputs = 37, inputs = 1001;
    constexpr size_t count = static_cast<size_t>(outputs * inputs);
    const std::string n = std::to_string(outputs), k = std::to_string(inputs);
    const std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(";
    struct Form {
        std::string name;
        std::string constants; // declares w, the compact [outputs, inputs] weight
        std::vector<double> values;
    };
    std::mt19937 random(11);
    test::WeightFileBuilder builder;
    std::vector<Form> forms;
    {
        std::string data(count, '\0');
        std::vector<double> values(count);
        for (size_t e = 0; e < count; ++e) {
            data[e] = static_cast<char>(random());
            const size_t row = e / static_cast<size_t>(inputs);
            values[e] = (static_cast<int8_t>(data[e]) - (static_cast<int>(row % 5) - 2)) * 0.002 * (row + 1);
        }
        std::string scales, zeros;
        for (int64_t r = 0; r < outputs; ++r) {
            scales += (r ? ", " : "") + std::to_string(0.002 * static_cast<double>(r + 1));
            zeros += (r ? ", " : "") + std::to_string(static_cast<int>(r % 5) - 2);
        }
        forms.push_back(
            {"int8 per row",
             "tensor<int8, [" + n + ", " + k + "]> q = const()[val = tensor<int8, [" + n + ", " + k + "]>(" +
                 blob + std::to_string(builder.add(4, data)) + ")))];\n" + "tensor<fp32, [" + n +
                 "]> s = const()[val = tensor<fp32, [" + n + "]>([" + scales + "])];\ntensor<int8, [" + n +
                 "]> z = const()[val = tensor<int8, [" + n + "]>([" + zeros + "])];\ntensor<fp32, [" + n +
                 ", " + k +
                 "]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = z, scale = s, "
                 "axis = int32(0));\n",
             values});
    }
    {
        std::string data(count, '\0');
        std::vector<double> values(count);
        for (size_t e = 0; e < count; ++e) {
            data[e] = static_cast<char>(random());
            values[e] = (static_cast<unsigned char>(data[e]) - 131) * 0.0078125;
        }
        forms.push_back(
            {"uint8 per tensor",
             "tensor<uint8, [" + n + ", " + k + "]> q = const()[val = tensor<uint8, [" + n + ", " + k +
                 "]>(" + blob + std::to_string(builder.add(3, data)) + ")))];\n" +
                 "tensor<fp32, []> s = const()[val = fp32(0.0078125)];\n"
                 "tensor<uint8, []> z = const()[val = uint8(131)];\n"
                 "tensor<fp32, [" +
                 n + ", " + k +
                 "]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = z, scale = s, "
                 "axis = int32(0));\n",
             values});
    }
    {
        std::string data(count * 2, '\0');
        std::vector<double> values(count);
        std::uniform_real_distribution<float> uniform(-1, 1);
        for (size_t e = 0; e < count; ++e) {
            const uint16_t half = floatToHalf(uniform(random));
            std::memcpy(data.data() + e * 2, &half, 2);
            values[e] = halfToFloat(half);
        }
        forms.push_back({"fp16",
                         "tensor<fp16, [" + n + ", " + k + "]> w = const()[val = tensor<fp16, [" + n + ", " +
                             k + "]>(" + blob + std::to_string(builder.add(1, data)) + ")))];\n",
                         values});
    }
    for (unsigned bits : {4u, 6u, 8u}) {
        const size_t palette = size_t{1} << bits;
        std::string data((count * bits + 7) / 8, '\0');
        for (char& byte : data)
            byte = static_cast<char>(random());
        std::vector<double> table(palette);
        std::string tableText;
        for (size_t t = 0; t < palette; ++t) {
            table[t] = (static_cast<double>(t) - static_cast<double>(palette) / 2) / 64;
            tableText += (t ? ", " : "") + std::to_string(table[t]);
        }
        std::vector<double> values(count);
        for (size_t e = 0; e < count; ++e) {
            size_t index = 0;
            for (unsigned b = 0; b < bits; ++b) {
                const size_t bit = e * bits + b;
                index |= ((static_cast<unsigned char>(data[bit / 8]) >> (bit % 8)) & 1u) << b;
            }
            values[e] = table[index];
        }
        const std::string size = std::to_string(data.size()), p = std::to_string(palette);
        forms.push_back({std::to_string(bits) + "-bit palette",
                         "tensor<uint8, [" + size + "]> i = const()[val = tensor<uint8, [" + size + "]>(" +
                             blob + std::to_string(builder.add(3, data)) + ")))];\n" + "tensor<fp32, [" + p +
                             "]> t = const()[val = tensor<fp32, [" + p + "]>([" + tableText +
                             "])];\ntensor<uint32, [2]> sh = const()[val = tensor<uint32, [2]>([" + n + ", " +
                             k + "])];\ntensor<fp32, [" + n + ", " + k +
                             "]> w = constexpr_lut_to_dense(indices = i, lut = t, shape = sh);\n",
                         values});
    }
    const std::string matrix = "[" + n + ", " + k + "]";
    {
        std::vector<unsigned> fields(count);
        std::vector<double> values(count);
        for (size_t e = 0; e < count; ++e) {
            fields[e] = random() % 16;
            const size_t row = e / static_cast<size_t>(inputs);
            const int stored =
                fields[e] >= 8 ? static_cast<int>(fields[e]) - 16 : static_cast<int>(fields[e]);
            values[e] = (stored - (static_cast<int>(row % 3) - 1)) * 0.01 * static_cast<double>(row + 1);
        }
        forms.push_back(
            {"int4 per row",
             "tensor<int4, " + matrix + "> q = const()[val = tensor<int4, " + matrix + ">(" + blob +
                 std::to_string(builder.add(8, packedFields(fields, 4))) + ")))];\ntensor<fp32, [" + n +
                 "]> s = const()[val = tensor<fp32, [" + n + "]>([" +
                 listText(outputs,
                          [](size_t r) { return std::to_string(0.01 * static_cast<double>(r + 1)); }) +
                 "])];\ntensor<int4, [" + n + "]> z = const()[val = tensor<int4, [" + n + "]>([" +
                 listText(outputs, [](size_t r) { return std::to_string(static_cast<int>(r % 3) - 1); }) +
                 "])];\ntensor<fp32, " + matrix +
                 "> w = constexpr_affine_dequantize(quantized_data = q, zero_point = z, scale = s, "
                 "axis = int32(0));\n",
             values});
    }
    {
        std::string data(count, '\0');
        std::vector<double> values(count);
        for (size_t e = 0; e < count; ++e) {
            data[e] = static_cast<char>(random());
            values[e] = static_cast<int8_t>(data[e]) * 0.001 * static_cast<double>(e / inputs % 4 + 1);
        }
        forms.push_back(
            {"int8 block-wise per row",
             "tensor<int8, " + matrix + "> q = const()[val = tensor<int8, " + matrix + ">(" + blob +
                 std::to_string(builder.add(4, data)) + ")))];\ntensor<fp32, [" + n +
                 ", 1]> s = const()[val = tensor<fp32, [" + n + ", 1]>([" +
                 listText(outputs,
                          [](size_t r) { return std::to_string(0.001 * static_cast<double>(r % 4 + 1)); }) +
                 "])];\ntensor<fp32, " + matrix +
                 "> w = constexpr_blockwise_shift_scale(data = q, scale = s);\n",
             values});
    }
    {
        // Blocks of 77 columns and 1 row, each with its own scale and offset.
        constexpr size_t width = 77, blocks = static_cast<size_t>(inputs) / width;
        std::vector<unsigned> fields(count), offsets(static_cast<size_t>(outputs) * blocks);
        for (unsigned& o : offsets)
            o = random() % 16;
        auto scaleOf = [](size_t block) { return 0.0625 * static_cast<double>(block % 5 + 1); };
        std::vector<double> values(count);
        for (size_t e = 0; e < count; ++e) {
            fields[e] = random() % 16;
            const size_t block =
                e / static_cast<size_t>(inputs) * blocks + e % static_cast<size_t>(inputs) / width;
            values[e] = (static_cast<double>(fields[e]) - offsets[block]) * scaleOf(block);
        }
        const std::string grid = "[" + n + ", " + std::to_string(blocks) + "]";
        forms.push_back(
            {"uint4 block-wise with offsets",
             "tensor<uint4, " + matrix + "> q = const()[val = tensor<uint4, " + matrix + ">(" + blob +
                 std::to_string(builder.add(11, packedFields(fields, 4))) + ")))];\ntensor<fp32, " + grid +
                 "> s = const()[val = tensor<fp32, " + grid + ">([" +
                 listText(offsets.size(), [&](size_t b) { return std::to_string(scaleOf(b)); }) +
                 "])];\ntensor<uint4, " + grid + "> o = const()[val = tensor<uint4, " + grid + ">([" +
                 listText(offsets.size(), [&](size_t b) { return std::to_string(offsets[b]); }) +
                 "])];\ntensor<fp32, " + matrix +
                 "> w = constexpr_blockwise_shift_scale(data = q, scale = s, offset = o);\n",
             values});
    }
    {
        // A 2-bit palette of its own per row.
        std::vector<unsigned> fields(count);
        auto entry = [](size_t row, size_t index) {
            return (static_cast<double>(index) - 1.5) * 0.25 + 0.01 * static_cast<double>(row);
        };
        std::vector<double> values(count);
        for (size_t e = 0; e < count; ++e) {
            fields[e] = random() % 4;
            values[e] = entry(e / static_cast<size_t>(inputs), fields[e]);
        }
        forms.push_back(
            {"2-bit palette per row",
             "tensor<uint2, " + matrix + "> i = const()[val = tensor<uint2, " + matrix + ">(" + blob +
                 std::to_string(builder.add(10, packedFields(fields, 2))) + ")))];\ntensor<fp32, [" + n +
                 ", 1, 4, 1]> t = const()[val = tensor<fp32, [" + n + ", 1, 4, 1]>([" +
                 listText(static_cast<size_t>(outputs) * 4,
                          [&](size_t e) { return std::to_string(entry(e / 4, e % 4)); }) +
                 "])];\ntensor<fp32, " + matrix + "> w = constexpr_lut_to_dense(indices = i, lut = t);\n",
             values});
    }
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "weights/weight.bin", builder.bytes());

    std::uniform_real_distribution<float> uniform(-1, 1);
    for (const Form& form : forms) {
        const bool half = form.name == "fp16";
        const std::string type = half ? "fp16" : "fp32";
        for (int64_t rows : {1, 3}) {
            SCOPED_TRACE(form.name + ", " + std::to_string(rows) + " rows");
            const std::string r = std::to_string(rows);
            auto program = [&](bool expanded) {
                return "program(1.3)\n{\n    func main<ios18>(tensor<" + type + ", [" + r + ", " + k +
                       "]> x) {\n" + form.constants +
                       (expanded ? "tensor<" + type + ", [" + n + ", " + k + "]> d = mul(x = w, y = " + type +
                                       "(1));\n"
                                 : std::string()) +
                       "tensor<" + type + ", [" + r + ", " + n +
                       "]> y = linear(x = x, weight = " + (expanded ? "d" : "w") + ");\n    } -> (y);\n}\n";
            };
            std::vector<float> x(static_cast<size_t>(rows * inputs));
            for (float& v : x)
                v = half ? halfToFloat(floatToHalf(uniform(random))) : uniform(random);
            MLTensor input = test::floats({rows, inputs}, x);
            input.dtype = half ? MLDataType::float16 : MLDataType::float32;
            const std::map<std::string, MLTensor> given{{"x", input}};
            const auto compact =
                CoreMLModel::fromProgram(program(false), folder.path())->predict(given).at("y");
            const auto expanded =
                CoreMLModel::fromProgram(program(true), folder.path())->predict(given).at("y");
            ASSERT_EQ(compact.floats.size(), static_cast<size_t>(rows * outputs));
            for (size_t e = 0; e < compact.floats.size(); ++e) {
                const size_t row = e / static_cast<size_t>(outputs),
                             column = e % static_cast<size_t>(outputs);
                double want = 0, magnitude = 0;
                for (size_t i = 0; i < static_cast<size_t>(inputs); ++i) {
                    const double term = static_cast<double>(x[row * static_cast<size_t>(inputs) + i]) *
                                        form.values[column * static_cast<size_t>(inputs) + i];
                    want += term;
                    magnitude += std::fabs(term);
                }
                // fp32 accumulation error, and for fp16 results half an fp16 step of rounding.
                const double tolerance =
                    1e-5 * (1 + magnitude) + (half ? 1e-3 * std::max(1.0, std::fabs(want)) : 0.0);
                EXPECT_NEAR(compact.floats[e], want, tolerance) << e;
                EXPECT_NEAR(expanded.floats[e], want, tolerance) << e;
            }
        }
    }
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
    // Every product and partial sum is a small multiple of 1/8, exact in fp32 whatever the order
    // of the sums: bit for bit on any processor.
    EXPECT_EQ(compact.floats, expanded.floats);
}

// A pointwise convolution over a palettized weight and enough frames that its tile is shared,
// compact and expanded.
TEST(MLMatrix, CompactPointwiseConvolutionOverManyFramesMatchesItsExpansion) {
    test::TemporaryFolder folder;
    constexpr int64_t frames = 2100;
    auto program = [](bool expanded) {
        const std::string x = "tensor<fp32, [1, 4, " + std::to_string(frames) + "]>";
        return "program(1.3)\n{\n    func main<ios18>(" + x + " x) {\n" +
               "            tensor<uint8, [4]> i = const()[val = tensor<uint8, [4]>([27, 228, 177, 78])];\n"
               "            tensor<fp32, [4]> t = const()[val = tensor<fp32, [4]>([-1, -0.25, 0.5, 2])];\n"
               "            tensor<uint32, [3]> sh = const()[val = tensor<uint32, [3]>([4, 4, 1])];\n"
               "            tensor<fp32, [4, 4, 1]> w = constexpr_lut_to_dense(indices = i, lut = t, shape = "
               "sh);\n" +
               (expanded ? "            tensor<fp32, [4, 4, 1]> d = mul(x = w, y = fp32(1));\n" : "") +
               "            " + x + " y = conv(x = x, weight = " + (expanded ? "d" : "w") +
               ");\n    } -> (y);\n}\n";
    };
    std::vector<float> x(4 * frames);
    for (size_t k = 0; k < x.size(); ++k)
        x[k] = static_cast<float>(static_cast<int>(k % 11) - 5) * 0.5f;
    const std::map<std::string, MLTensor> given{{"x", test::floats({1, 4, frames}, x)}};
    const auto compact = CoreMLModel::fromProgram(program(false), folder.path())->predict(given).at("y");
    const auto expanded = CoreMLModel::fromProgram(program(true), folder.path())->predict(given).at("y");
    // Every product and partial sum is a small multiple of 1/8, exact in fp32 whatever the order
    // of the sums: bit for bit on any processor.
    EXPECT_EQ(compact.floats, expanded.floats);
    // One value from first principles: output channel 1, frame 7.
    const float lut[4] = {-1, -0.25f, 0.5f, 2};
    const unsigned char indices[4] = {27, 228, 177, 78};
    double expected = 0;
    for (int c = 0; c < 4; ++c) {
        const int field = 4 + c;
        expected += lut[(indices[field / 4] >> (field % 4 * 2)) & 3] * x[static_cast<size_t>(c * frames + 7)];
    }
    EXPECT_DOUBLE_EQ(compact.floats[static_cast<size_t>(frames + 7)], expected);
}

// An lstm over fp16 matrices stored in the weight file: one row at a time (a decoder step of one
// token, and each step's hidden product of a longer sequence) reads them compact, and agrees
// with the same matrices made dense by an operation first.
TEST(MLMatrix, CompactLstmWeightsMatchTheirExpansion) {
    constexpr int64_t hidden = 40, inputs = 24;
    std::mt19937 random(17);
    std::uniform_real_distribution<float> uniform(-0.4f, 0.4f);
    auto noise = [&](size_t n) {
        std::vector<float> v(n);
        for (float& e : v)
            e = halfToFloat(floatToHalf(uniform(random)));
        return v;
    };
    test::WeightFileBuilder builder;
    const uint64_t wi = builder.addHalves(noise(4 * hidden * inputs));
    const uint64_t wh = builder.addHalves(noise(4 * hidden * hidden));
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "weights/weight.bin", builder.bytes());
    const std::string g = std::to_string(4 * hidden), h = std::to_string(hidden), i = std::to_string(inputs);
    auto blob = [&](const std::string& name, const std::string& columns, uint64_t offset) {
        return "tensor<fp16, [" + g + ", " + columns + "]> " + name + " = const()[val = tensor<fp16, [" + g +
               ", " + columns +
               "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
               std::to_string(offset) + ")))];\n";
    };
    auto program = [&](int64_t steps, bool expanded, const std::string& direction) {
        const std::string t = std::to_string(steps);
        return "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [" + t + ", 1, " + i +
               "]> x, tensor<fp16, [1, " + h + "]> h0, tensor<fp16, [1, " + h + "]> c0) {\n" +
               blob("wi", i, wi) + blob("wh", h, wh) +
               (expanded ? "tensor<fp16, [" + g + ", " + i + "]> di = mul(x = wi, y = fp16(1));\n" +
                               "tensor<fp16, [" + g + ", " + h + "]> dh = mul(x = wh, y = fp16(1));\n"
                         : std::string()) +
               "tensor<fp16, [" + t + ", 1, " + h + "]> y, tensor<fp16, [1, " + h +
               "]> yh, tensor<fp16, [1, " + h +
               "]> yc = lstm(x = x, initial_h = h0, initial_c = c0, weight_ih = " + (expanded ? "di" : "wi") +
               ", weight_hh = " + (expanded ? "dh" : "wh") + ", direction = string(\"" + direction +
               "\"), output_sequence = bool(true));\n    } -> (y, yh, yc);\n}\n";
    };
    for (const auto& [steps, direction] : {std::pair<int64_t, std::string>{1, "forward"}, {5, "reverse"}}) {
        SCOPED_TRACE(std::to_string(steps) + " " + direction);
        const std::map<std::string, MLTensor> given{
            {"x", test::floats({steps, 1, inputs}, noise(static_cast<size_t>(steps * inputs)),
                               MLDataType::float16)},
            {"h0", test::floats({1, hidden}, noise(hidden), MLDataType::float16)},
            {"c0", test::floats({1, hidden}, noise(hidden), MLDataType::float16)}};
        const auto compact =
            CoreMLModel::fromProgram(program(steps, false, direction), folder.path())->predict(given);
        const auto expanded =
            CoreMLModel::fromProgram(program(steps, true, direction), folder.path())->predict(given);
        for (const char* name : {"y", "yh", "yc"}) {
            const auto& a = compact.at(name).floats;
            const auto& b = expanded.at(name).floats;
            ASSERT_EQ(a.size(), b.size());
            // Both round to fp16; sums in another order may land one half-precision step apart.
            for (size_t e = 0; e < a.size(); ++e)
                EXPECT_NEAR(a[e], b[e], 2e-3) << name << " " << e;
        }
    }
}

} // namespace
} // namespace vell
