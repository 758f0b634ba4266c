#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "CoreMLTestSupport.hpp"
#include "MLWeight.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

// Runs a program whose output `w` is a constant built from the given statements.
MLTensor constant(const std::string& statements) {
    test::TemporaryFolder folder;
    const std::string text =
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n" + statements + "    } -> (w);\n}\n";
    return CoreMLModel::fromProgram(text, folder.path())->predict({{"x", test::floats({1}, {0})}}).at("w");
}

TEST(MLWeight, ConstexprOperationsExpandToTheirValues) {
    struct Case {
        const char* name;
        std::string statements;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"affine, per-row zero point along a negative axis, scalar scale",
         "tensor<uint8, [2, 3]> q = const()[val = tensor<uint8, [2, 3]>([0, 128, 255, 10, 20, 30])];\n"
         "tensor<uint8, [2]> z = const()[val = tensor<uint8, [2]>([128, 10])];\n"
         "fp16 s = const()[val = fp16(0.5)];\n"
         "tensor<fp16, [2, 3]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = z, scale = "
         "s, axis = int32(-2));\n",
         {-64, 0, 63.5f, 0, 5, 10}},
        {"affine, per-column scale",
         "tensor<int8, [2, 2]> q = const()[val = tensor<int8, [2, 2]>([-128, 127, 1, -1])];\n"
         "int8 z = const()[val = int8(0)];\n"
         "tensor<fp32, [2]> s = const()[val = tensor<fp32, [2]>([1, 0.25])];\n"
         "tensor<fp32, [2, 2]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = z, scale = "
         "s, axis = int32(1));\n",
         {-128, 31.75f, 1, -0.25f}},
        {"packed 2-bit indices into one table",
         "tensor<uint8, [2]> i = const()[val = tensor<uint8, [2]>([108, 3])];\n"
         "tensor<fp32, [4]> t = const()[val = tensor<fp32, [4]>([10, 20, 30, 40])];\n"
         "tensor<uint32, [1]> sh = const()[val = tensor<uint32, [1]>([5])];\n"
         "tensor<fp32, [5]> w = constexpr_lut_to_dense(indices = i, lut = t, shape = sh);\n",
         {10, 40, 30, 20, 40}},
        {"packed 6-bit indices across byte edges",
         "tensor<uint8, [3]> i = const()[val = tensor<uint8, [3]>([197, 31, 2])];\n"
         "tensor<fp32, [64]> t = const()[val = tensor<fp32, [64]>([" +
             [] {
                 std::string s;
                 for (int k = 0; k < 64; ++k)
                     s += (k ? ", " : "") + std::to_string(k);
                 return s;
             }() +
             "])];\n"
             "tensor<uint32, [1]> sh = const()[val = tensor<uint32, [1]>([3])];\n"
             "tensor<fp32, [3]> w = constexpr_lut_to_dense(indices = i, lut = t, shape = sh);\n",
         {5, 63, 33}},
        {"a table per row block",
         "tensor<uint2, [2, 4]> i = const()[val = tensor<uint2, [2, 4]>([0, 1, 2, 3, 3, 2, 1, 0])];\n"
         "tensor<fp16, [2, 1, 4, 1]> t = const()[val = tensor<fp16, [2, 1, 4, 1]>([1, 2, 3, 4, -1, -2, -3, "
         "-4])];\n"
         "tensor<fp16, [2, 4]> w = constexpr_lut_to_dense(indices = i, lut = t);\n",
         {1, 2, 3, 4, -4, -3, -2, -1}},
        {"block-wise shift and scale over int4 data",
         "tensor<int4, [2, 4]> d = const()[val = tensor<int4, [2, 4]>([-8, 7, 1, 2, 3, 4, 5, 6])];\n"
         "tensor<fp32, [2, 2]> s = const()[val = tensor<fp32, [2, 2]>([1, 2, 10, 0.5])];\n"
         "tensor<int4, [2, 2]> o = const()[val = tensor<int4, [2, 2]>([0, 1, -1, 2])];\n"
         "tensor<fp32, [2, 4]> w = constexpr_blockwise_shift_scale(data = d, scale = s, offset = o);\n",
         {-8, 7, 0, 2, 40, 50, 1.5f, 2}},
        {"block-wise scale without offset",
         "tensor<int8, [4]> d = const()[val = tensor<int8, [4]>([1, 2, 3, 4])];\n"
         "tensor<fp16, [1]> s = const()[val = tensor<fp16, [1]>([0.5])];\n"
         "tensor<fp16, [4]> w = constexpr_blockwise_shift_scale(data = d, scale = s);\n",
         {0.5f, 1, 1.5f, 2}},
        {"sparse with a packed byte mask",
         "tensor<uint8, [1]> m = const()[val = tensor<uint8, [1]>([41])];\n"
         "tensor<fp32, [3]> n = const()[val = tensor<fp32, [3]>([7, 8, 9])];\n"
         "tensor<uint32, [2]> sh = const()[val = tensor<uint32, [2]>([2, 3])];\n"
         "tensor<fp32, [2, 3]> w = constexpr_sparse_to_dense(nonzero_data = n, mask = m, shape = sh);\n",
         {7, 0, 0, 8, 0, 9}},
        {"sparse with a shaped bit mask",
         "tensor<uint1, [2, 2]> m = const()[val = tensor<uint1, [2, 2]>([0, 1, 1, 0])];\n"
         "tensor<fp16, [2]> n = const()[val = tensor<fp16, [2]>([-1, 2])];\n"
         "tensor<fp16, [2, 2]> w = constexpr_sparse_to_dense(nonzero_data = n, mask = m);\n",
         {0, -1, 2, 0}},
        {"cast from fp16",
         "tensor<fp16, [2]> h = const()[val = tensor<fp16, [2]>([0.333, 65504])];\n"
         "tensor<fp32, [2]> w = constexpr_cast(source_val = h, output_dtype = string(\"fp32\"));\n",
         {halfToFloat(floatToHalf(0.333f)), 65504}},
        {"a table whose entries come from a block-wise scale",
         "tensor<int8, [4]> d = const()[val = tensor<int8, [4]>([1, 2, 3, 4])];\n"
         "tensor<fp32, [1]> s = const()[val = tensor<fp32, [1]>([-1])];\n"
         "tensor<fp32, [4]> t = constexpr_blockwise_shift_scale(data = d, scale = s);\n"
         "tensor<uint8, [1]> i = const()[val = tensor<uint8, [1]>([27])];\n"
         "tensor<uint32, [1]> sh = const()[val = tensor<uint32, [1]>([4])];\n"
         "tensor<fp32, [4]> w = constexpr_lut_to_dense(indices = i, lut = t, shape = sh);\n",
         {-4, -3, -2, -1}},
        {"affine, uint8 data with a floating zero point",
         "tensor<uint8, [2]> q = const()[val = tensor<uint8, [2]>([10, 20])];\n"
         "tensor<fp32, [2]> z = const()[val = tensor<fp32, [2]>([1.5, 2.5])];\n"
         "fp32 s = const()[val = fp32(2)];\n"
         "tensor<fp32, [2]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = z, scale = s, "
         "axis = int32(0));\n",
         {17, 35}},
        {"affine, scale written at the data's rank",
         "tensor<int8, [2, 2]> q = const()[val = tensor<int8, [2, 2]>([1, 2, 3, 4])];\n"
         "tensor<fp32, [1, 2]> s = const()[val = tensor<fp32, [1, 2]>([1, 10])];\n"
         "tensor<fp32, [2, 2]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = int8(0), "
         "scale = s, axis = int32(1));\n",
         {1, 20, 3, 40}},
        {"3-bit indices",
         "tensor<uint3, [4]> i = const()[val = tensor<uint3, [4]>([0, 7, 3, 5])];\n"
         "tensor<fp32, [1, 8, 1]> t = const()[val = tensor<fp32, [1, 8, 1]>([0, 0.5, 1, 1.5, 2, 2.5, 3, "
         "3.5])];\n"
         "tensor<fp32, [4]> w = constexpr_lut_to_dense(indices = i, lut = t);\n",
         {0, 3.5f, 1.5f, 2.5f}},
        {"a table per group of rows",
         "tensor<uint2, [6, 2]> i = const()[val = tensor<uint2, [6, 2]>([2, 3, 3, 0, 1, 0, 3, 0, 2, 1, 0, "
         "3])];\n"
         "tensor<fp16, [2, 1, 4, 1]> t = const()[val = tensor<fp16, [2, 1, 4, 1]>([1, 5, 9, 13, 2, 10, 18, "
         "26])];\n"
         "tensor<fp16, [6, 2]> w = constexpr_lut_to_dense(indices = i, lut = t);\n",
         {9, 13, 13, 1, 5, 1, 26, 2, 18, 10, 2, 26}},
        {"vector entries along a middle axis",
         "tensor<uint1, [2, 2, 2]> i = const()[val = tensor<uint1, [2, 2, 2]>([0, 0, 1, 0, 1, 1, 0, 0])];\n"
         "tensor<fp32, [1, 1, 1, 2, 3]> t = const()[val = tensor<fp32, [1, 1, 1, 2, 3]>([1, 2, 3, 10, 20, "
         "30])];\n"
         "tensor<fp32, [2, 6, 2]> w = constexpr_lut_to_dense(indices = i, lut = t, vector_axis = "
         "int32(1));\n",
         {1, 1, 2, 2, 3, 3, 10, 1, 20, 2, 30, 3, 10, 10, 20, 20, 30, 30, 1, 1, 2, 2, 3, 3}},
        {"vector entries along the last axis",
         "tensor<uint1, [2, 2, 2]> i = const()[val = tensor<uint1, [2, 2, 2]>([0, 0, 1, 0, 1, 1, 0, 0])];\n"
         "tensor<fp32, [1, 1, 1, 2, 3]> t = const()[val = tensor<fp32, [1, 1, 1, 2, 3]>([1, 2, 3, 10, 20, "
         "30])];\n"
         "tensor<fp32, [2, 2, 6]> w = constexpr_lut_to_dense(indices = i, lut = t, vector_axis = "
         "int32(-1));\n",
         {1, 2, 3, 1, 2, 3, 10, 20, 30, 1, 2, 3, 10, 20, 30, 10, 20, 30, 1, 2, 3, 1, 2, 3}},
        {"int8 table entries, then shifted and scaled per block",
         "tensor<uint1, [4]> i = const()[val = tensor<uint1, [4]>([0, 1, 1, 0])];\n"
         "tensor<int8, [1, 2, 1]> t = const()[val = tensor<int8, [1, 2, 1]>([-3, 5])];\n"
         "tensor<int8, [4]> l = constexpr_lut_to_dense(indices = i, lut = t);\n"
         "tensor<fp16, [2]> s = const()[val = tensor<fp16, [2]>([0.5, 2])];\n"
         "tensor<int8, [2]> o = const()[val = tensor<int8, [2]>([1, -1])];\n"
         "tensor<fp16, [4]> w = constexpr_blockwise_shift_scale(data = l, scale = s, offset = o);\n",
         {-2, 2, 12, -4}},
        {"block-wise shift and scale of fp16 data",
         "tensor<fp16, [2]> d = const()[val = tensor<fp16, [2]>([1.5, 2.5])];\n"
         "tensor<fp32, [1]> s = const()[val = tensor<fp32, [1]>([2])];\n"
         "tensor<fp32, [1]> o = const()[val = tensor<fp32, [1]>([0.5])];\n"
         "tensor<fp32, [2]> w = constexpr_blockwise_shift_scale(data = d, scale = s, offset = o);\n",
         {2, 4}},
        {"sparse int4 values, then scaled",
         "tensor<uint1, [4]> m = const()[val = tensor<uint1, [4]>([1, 0, 0, 1])];\n"
         "tensor<int4, [2]> n = const()[val = tensor<int4, [2]>([-8, 7])];\n"
         "tensor<int4, [4]> d = constexpr_sparse_to_dense(nonzero_data = n, mask = m);\n"
         "tensor<fp32, [1]> s = const()[val = tensor<fp32, [1]>([0.5])];\n"
         "tensor<fp32, [4]> w = constexpr_blockwise_shift_scale(data = d, scale = s);\n",
         {-4, 0, 0, 3.5f}},
        {"a table over sparse indices, then made dense",
         "tensor<uint1, [4, 6]> im = const()[val = tensor<uint1, [4, 6]>([1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, "
         "1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0])];\n"
         "tensor<uint1, [9]> ix = const()[val = tensor<uint1, [9]>([0, 1, 1, 0, 1, 1, 0, 0, 1])];\n"
         "tensor<fp16, [1, 1, 2, 1]> t = const()[val = tensor<fp16, [1, 1, 2, 1]>([2, 3])];\n"
         "tensor<uint1, [4, 6]> m, tensor<fp16, [9]> n = constexpr_lut_to_sparse(indices_mask = im, "
         "indices_nonzero_data = ix, lut = t);\n"
         "tensor<fp16, [4, 6]> w = constexpr_sparse_to_dense(nonzero_data = n, mask = m);\n",
         {2, 3, 0, 0, 0, 0, 3, 2, 0, 0, 0, 3, 0, 3, 2, 0, 2, 0, 0, 0, 0, 3, 0, 0}},
        {"a table of vectors over sparse indices, then made dense",
         "tensor<uint1, [2, 2]> im = const()[val = tensor<uint1, [2, 2]>([1, 0, 0, 1])];\n"
         "tensor<uint1, [2]> ix = const()[val = tensor<uint1, [2]>([1, 0])];\n"
         "tensor<fp32, [1, 1, 2, 2]> t = const()[val = tensor<fp32, [1, 1, 2, 2]>([1, 2, 3, 4])];\n"
         "tensor<uint1, [2, 4]> m, tensor<fp32, [4]> n = constexpr_lut_to_sparse(indices_mask = im, "
         "indices_nonzero_data = ix, lut = t, vector_axis = int32(1));\n"
         "tensor<fp32, [2, 4]> w = constexpr_sparse_to_dense(nonzero_data = n, mask = m);\n",
         {3, 4, 0, 0, 0, 0, 1, 2}},
        {"sparse values shifted and scaled per column, then made dense",
         "tensor<uint1, [4, 4]> dm = const()[val = tensor<uint1, [4, 4]>([1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, "
         "1, 1, 1, 0, 0])];\n"
         "tensor<int8, [9]> nz = const()[val = tensor<int8, [9]>([10, 11, 3, 4, 5, 6, 7, 8, 9])];\n"
         "tensor<fp32, [1, 4]> s = const()[val = tensor<fp32, [1, 4]>([0.5, 0.25, 2, 4])];\n"
         "tensor<int8, [1, 4]> o = const()[val = tensor<int8, [1, 4]>([1, 2, 3, 4])];\n"
         "tensor<uint1, [4, 4]> m, tensor<fp32, [9]> n = constexpr_sparse_blockwise_shift_scale(data_mask = "
         "dm, nonzero_data = nz, scale = s, offset = o);\n"
         "tensor<fp32, [4, 4]> w = constexpr_sparse_to_dense(nonzero_data = n, mask = m);\n",
         {4.5f, 2.25f, 0, 0, 1, 0.5f, 4, 0, 0, 0, 6, 12, 3.5f, 1.75f, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(constant(c.statements).floats, c.expected);
    }
}

// Compiled files write a constexpr operation's arguments as bracketed attributes, their values
// literals or weights of the weight file, and name each operation there too.
TEST(MLWeight, CompiledFilesWriteConstexprArgumentsAsAttributesWithWeightFileValues) {
    test::TemporaryFolder folder;
    test::WeightFileBuilder weights;
    const auto bytes = [](std::initializer_list<int> values) {
        std::string data;
        for (int v : values)
            data.push_back(static_cast<char>(v));
        return data;
    };
    const uint64_t q = weights.add(4, bytes({1, 2, 3, -1, -2, -3}));
    const uint64_t scale = weights.addHalves({0.5f, 2});
    const uint64_t zero = weights.add(4, bytes({1, -1}));
    const uint64_t packed = weights.add(3, bytes({1 | 2 << 2 | 3 << 4}));
    const uint64_t mask = weights.add(3, bytes({5}));
    const uint64_t nonzero = weights.addHalves({7, 9});
    const uint64_t half = weights.addHalves({1.5f, -2});
    const uint64_t nibbles = weights.add(11, bytes({15, 1}));
    std::vector<float> ramp(16);
    for (size_t k = 0; k < ramp.size(); ++k)
        ramp[k] = static_cast<float>(k);
    const uint64_t table = weights.addFloats(ramp);
    test::writeFile(folder.path() / "weights" / "weight.bin", weights.bytes());

    const auto blob = [](const std::string& type, uint64_t offset) {
        return type +
               "(BLOBFILE(path = tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = "
               "tensor<uint64, []>(" +
               std::to_string(offset) + ")))";
    };
    const std::string text =
        "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremlc-version\", "
        "\"3500.32.1\"}})]\n{\n    func main<ios16>(tensor<fp32, [1]> x) {\n"
        "            tensor<fp16, [2, 3]> a = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), "
        "name = "
        "tensor<string, []>(\"a\"), quantized_data = " +
        blob("tensor<int8, [2, 3]>", q) + ", scale = " + blob("tensor<fp16, [2]>", scale) +
        ", zero_point = " + blob("tensor<int8, [2]>", zero) +
        "];\n"
        "            tensor<fp16, [3]> l = constexpr_lut_to_dense()[indices = " +
        blob("tensor<uint8, [1]>", packed) +
        ", lut = tensor<fp16, [4]>([0x0p+0, 0x1.4p+3, 0x1.4p+4, 0x1.ep+4]), name = tensor<string, "
        "[]>(\"l\"), "
        "shape = tensor<uint32, [1]>([3])];\n"
        "            tensor<fp16, [3]> sp = constexpr_sparse_to_dense()[mask = " +
        blob("tensor<uint8, [1]>", mask) +
        ", name = tensor<string, []>(\"sp\"), nonzero_data = " + blob("tensor<fp16, [2]>", nonzero) +
        ", shape = tensor<uint32, [1]>([3])];\n"
        "            tensor<fp32, [2]> c = constexpr_cast()[name = tensor<string, []>(\"c\"), output_dtype = "
        "tensor<string, []>(\"fp32\"), source_val = " +
        blob("tensor<fp16, [2]>", half) +
        "];\n"
        "            tensor<fp32, [3]> l4 = constexpr_lut_to_dense()[indices = " +
        blob("tensor<uint4, [3]>", nibbles) + ", lut = " + blob("tensor<fp32, [1, 16, 1]>", table) +
        ", name = tensor<string, []>(\"l4\")];\n"
        "    } -> (a, l, sp, c, l4);\n}\n";
    const auto outputs =
        CoreMLModel::fromProgram(text, folder.path())->predict({{"x", test::floats({1}, {0})}});
    EXPECT_EQ(outputs.at("a").floats, (std::vector<float>{0, 0.5f, 1, 0, -2, -4}));
    EXPECT_EQ(outputs.at("l").floats, (std::vector<float>{10, 20, 30}));
    EXPECT_EQ(outputs.at("sp").floats, (std::vector<float>{7, 0, 9}));
    EXPECT_EQ(outputs.at("c").floats, (std::vector<float>{1.5f, -2}));
    EXPECT_EQ(outputs.at("l4").floats, (std::vector<float>{15, 0, 1}));
}

// Blocks that span whole inner axes (a pointwise convolution's [out, in, 1] weight with one scale
// per output channel) share their scale or table across many consecutive elements: every slice
// of the weight, at any offset, expands to the same values as the whole.
TEST(MLWeight, AnySliceOfABlockedWeightExpandsAsTheWhole) {
    const auto literal = [](MLDataType type, std::vector<int64_t> shape, std::vector<int32_t> values) {
        return MLWeight::literal(
            std::make_shared<MLTensor>(MLTensor::intTensor(type, std::move(shape), std::move(values))));
    };
    std::vector<int32_t> data(24);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<int32_t>(k % 7) - 3;
    std::vector<int32_t> indices(24);
    for (size_t k = 0; k < indices.size(); ++k)
        indices[k] = static_cast<int32_t>((k * 5) % 4);
    const MLTensor perChannel = test::floats({3, 1, 1}, {0.5f, -2, 10});
    const MLTensor perChannelOffset = test::floats({3, 1, 1}, {1, 0, -1});
    const MLTensor perHalfRow = test::floats({3, 2, 1}, {1, 2, 3, 4, 5, 6});
    std::vector<float> tableValues(3 * 4);
    for (size_t k = 0; k < tableValues.size(); ++k)
        tableValues[k] = static_cast<float>(k) * 1.5f - 4;
    const MLTensor tables = test::floats({3, 1, 1, 4, 1}, tableValues);

    struct Case {
        const char* name;
        std::shared_ptr<const MLWeight> weight;
        std::vector<float> expected;
    };
    std::vector<Case> cases;
    {
        std::vector<float> expected(24);
        for (size_t k = 0; k < 24; ++k)
            expected[k] =
                (static_cast<float>(data[k]) - perChannelOffset.floats[k / 8]) * perChannel.floats[k / 8];
        cases.push_back({"a scale and offset per output channel over [3, 4, 2]",
                         MLWeight::blockwiseShiftScale(literal(MLDataType::int8, {3, 4, 2}, data), perChannel,
                                                       &perChannelOffset),
                         expected});
    }
    {
        std::vector<float> expected(24);
        for (size_t k = 0; k < 24; ++k)
            expected[k] = static_cast<float>(data[k]) * perHalfRow.floats[k / 4];
        cases.push_back(
            {"a scale per half of each channel over [3, 4, 2]",
             MLWeight::blockwiseShiftScale(literal(MLDataType::int8, {3, 4, 2}, data), perHalfRow, nullptr),
             expected});
    }
    {
        std::vector<float> expected(24);
        for (size_t k = 0; k < 24; ++k)
            expected[k] = tableValues[k / 8 * 4 + static_cast<size_t>(indices[k])];
        cases.push_back({"a table per output channel over [3, 4, 2]",
                         MLWeight::blockLutToDense(literal(MLDataType::uint2, {3, 4, 2}, indices), tables),
                         expected});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t first = 0; first < 24; ++first)
            for (size_t n = 1; first + n <= 24; ++n) {
                std::vector<float> out(n);
                c.weight->expand(first, n, out.data());
                ASSERT_EQ(out,
                          std::vector<float>(c.expected.begin() + static_cast<std::ptrdiff_t>(first),
                                             c.expected.begin() + static_cast<std::ptrdiff_t>(first + n)))
                    << "from " << first << ", " << n << " values";
            }
    }
}

TEST(MLWeight, InconsistentConstexprArgumentsFailToLoad) {
    struct Case {
        const char* name;
        std::string statements;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"axis out of range",
         "tensor<int8, [2]> q = const()[val = tensor<int8, [2]>([1, 2])];\n"
         "tensor<fp32, [2]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = int8(0), scale "
         "= fp32(1), axis = int32(1));\n",
         "axis 1 out of range"},
        {"scale vector of the wrong length",
         "tensor<int8, [2, 2]> q = const()[val = tensor<int8, [2, 2]>([1, 2, 3, 4])];\n"
         "tensor<fp32, [3]> s = const()[val = tensor<fp32, [3]>([1, 2, 3])];\n"
         "tensor<fp32, [2, 2]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = int8(0), "
         "scale = s, axis = int32(0));\n",
         "vectors along the axis"},
        {"table of 3 entries",
         "tensor<uint8, [1]> i = const()[val = tensor<uint8, [1]>([0])];\n"
         "tensor<fp32, [3]> t = const()[val = tensor<fp32, [3]>([1, 2, 3])];\n"
         "tensor<uint32, [1]> sh = const()[val = tensor<uint32, [1]>([2])];\n"
         "tensor<fp32, [2]> w = constexpr_lut_to_dense(indices = i, lut = t, shape = sh);\n",
         "table of 2, 4, 16, 64 or 256"},
        {"too few index bytes",
         "tensor<uint8, [1]> i = const()[val = tensor<uint8, [1]>([0])];\n"
         "tensor<fp32, [2]> t = const()[val = tensor<fp32, [2]>([1, 2])];\n"
         "tensor<uint32, [1]> sh = const()[val = tensor<uint32, [1]>([9])];\n"
         "tensor<fp32, [9]> w = constexpr_lut_to_dense(indices = i, lut = t, shape = sh);\n",
         "1 index bytes for 9 values"},
        {"palette not matching the index width",
         "tensor<uint2, [2]> i = const()[val = tensor<uint2, [2]>([0, 1])];\n"
         "tensor<fp32, [1, 2, 1]> t = const()[val = tensor<fp32, [1, 2, 1]>([1, 2])];\n"
         "tensor<fp32, [2]> w = constexpr_lut_to_dense(indices = i, lut = t);\n",
         "table of 2 entries for 2-bit indices"},
        {"blocks not dividing the data",
         "tensor<int8, [3]> d = const()[val = tensor<int8, [3]>([1, 2, 3])];\n"
         "tensor<fp32, [2]> s = const()[val = tensor<fp32, [2]>([1, 2])];\n"
         "tensor<fp32, [3]> w = constexpr_blockwise_shift_scale(data = d, scale = s);\n",
         "do not divide"},
        {"mask bits not matching the values",
         "tensor<uint8, [1]> m = const()[val = tensor<uint8, [1]>([3])];\n"
         "tensor<fp32, [1]> n = const()[val = tensor<fp32, [1]>([7])];\n"
         "tensor<uint32, [1]> sh = const()[val = tensor<uint32, [1]>([8])];\n"
         "tensor<fp32, [8]> w = constexpr_sparse_to_dense(nonzero_data = n, mask = m, shape = sh);\n",
         "2 mask bits set for 1 non-zero values"},
        {"result not the declared type",
         "tensor<fp16, [2]> h = const()[val = tensor<fp16, [2]>([1, 2])];\n"
         "tensor<fp32, [3]> w = constexpr_cast(source_val = h, output_dtype = string(\"fp32\"));\n",
         "is not the declared"},
        {"computed argument",
         "tensor<fp32, [1]> s = relu(x = x);\n"
         "tensor<int8, [1]> d = const()[val = tensor<int8, [1]>([1])];\n"
         "tensor<fp32, [1]> w = constexpr_blockwise_shift_scale(data = d, scale = s);\n",
         "must be a constant"},
        {"vector entries without an axis",
         "tensor<uint1, [2]> i = const()[val = tensor<uint1, [2]>([0, 1])];\n"
         "tensor<fp32, [1, 2, 2]> t = const()[val = tensor<fp32, [1, 2, 2]>([1, 2, 3, 4])];\n"
         "tensor<fp32, [4]> w = constexpr_lut_to_dense(indices = i, lut = t);\n",
         "vector entries but no vector_axis"},
        {"sparse indices not matching the mask",
         "tensor<uint1, [2]> im = const()[val = tensor<uint1, [2]>([1, 1])];\n"
         "tensor<uint1, [1]> ix = const()[val = tensor<uint1, [1]>([1])];\n"
         "tensor<fp32, [1, 2, 1]> t = const()[val = tensor<fp32, [1, 2, 1]>([1, 2])];\n"
         "tensor<uint1, [2]> m, tensor<fp32, [1]> n = constexpr_lut_to_sparse(indices_mask = im, "
         "indices_nonzero_data = ix, lut = t);\n"
         "tensor<fp32, [2]> w = constexpr_sparse_to_dense(nonzero_data = n, mask = m);\n",
         "2 mask bits set for 1 non-zero indices"},
        {"one output of two",
         "tensor<uint1, [2]> dm = const()[val = tensor<uint1, [2]>([1, 0])];\n"
         "tensor<int8, [1]> nz = const()[val = tensor<int8, [1]>([1])];\n"
         "tensor<fp32, [1]> s = const()[val = tensor<fp32, [1]>([1])];\n"
         "tensor<fp32, [1]> w = constexpr_sparse_blockwise_shift_scale(data_mask = dm, nonzero_data = nz, "
         "scale = s);\n",
         "it has 2 outputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            constant(c.statements);
            ADD_FAILURE() << "loaded";
        } catch (const CoreMLProgramError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
}

TEST(MLWeight, CompactWeightsStaySmallAndExpandAnyRange) {
    // 4096 2-bit indices hold 1 KiB; expanded they would be 16 KiB of floats.
    std::vector<int32_t> packed(1024);
    for (size_t k = 0; k < packed.size(); ++k)
        packed[k] = static_cast<int32_t>((k * 37) & 0xff);
    const auto indices =
        MLWeight::literal(std::make_shared<const MLTensor>(test::ints({1024}, packed, MLDataType::uint8)));
    const auto lut = MLWeight::lutToDense(indices, test::floats({4}, {0, 1, 2, 3}), {64, 64});
    EXPECT_EQ(lut->kind(), MLWeight::Kind::lut);
    EXPECT_LT(lut->storedBytes(), 1024u * 4 + 64);
    std::vector<float> tile(10);
    lut->expand(4090, 6, tile.data());
    for (size_t k = 0; k < 6; ++k) {
        const size_t index = 4090 + k;
        const auto expected = static_cast<float>((packed[index / 4] >> (2 * (index % 4))) & 3);
        EXPECT_EQ(tile[k], expected) << index;
    }

    // A long sparse weight read from the middle of a mask group and across group edges.
    const size_t n = 1500;
    std::vector<int32_t> mask((n + 7) / 8, 0);
    std::vector<float> nonzero;
    for (size_t k = 0; k < n; k += 3) {
        mask[k / 8] |= 1 << (k % 8);
        nonzero.push_back(static_cast<float>(k));
    }
    const auto sparse = MLWeight::sparseToDense(
        MLWeight::literal(
            std::make_shared<const MLTensor>(test::floats({static_cast<int64_t>(nonzero.size())}, nonzero))),
        MLWeight::literal(std::make_shared<const MLTensor>(
            test::ints({static_cast<int64_t>(mask.size())}, mask, MLDataType::uint8))),
        {static_cast<int64_t>(n)});
    std::vector<float> values(600);
    sparse->expand(500, 600, values.data());
    for (size_t k = 0; k < values.size(); ++k) {
        const size_t index = 500 + k;
        EXPECT_EQ(values[k], index % 3 == 0 ? static_cast<float>(index) : 0.0f) << index;
    }
}

} // namespace
} // namespace vell
