#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "CoreMLTestSupport.hpp"
#include "MLWeightFile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace vell {
namespace {

std::string weightProgram(const std::string& type, const std::string& shape, const std::string& path,
                    uint64_t offset) {
    return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n"
           "            tensor<" +
           type + ", " + shape + "> w = const()[name = string(\"w\"), val = tensor<" + type + ", " + shape +
           ">(BLOBFILE(path = string(\"" + path + "\"), offset = uint64(" + std::to_string(offset) +
           ")))];\n    } -> (w);\n}\n";
}

MLTensor loadConstant(const test::TemporaryFolder& folder, const std::string& text) {
    return CoreMLModel::fromProgram(text, folder.path())->predict({{"x", test::floats({1}, {0})}}).at("w");
}

TEST(MLWeightFile, BlobsOfEachStoredTypeReadBack) {
    test::TemporaryFolder folder;
    test::WeightFileBuilder builder;
    const uint64_t f32 = builder.addFloats({1.5f, -2.0f, 3.25f});
    const uint64_t f16 = builder.addHalves({0.5f, -65504.0f, 0x1p-24f});
    const uint64_t i8 = builder.add(4, std::string("\x80\x7f\x00\xff", 4));
    const uint64_t u4 = builder.add(11, std::string("\x21\x43\x05", 3)); // 1,2,3,4,5 low nibble first
    const uint64_t i4 = builder.add(8, std::string("\xf8\x07", 2));      // -8,-1,7,0
    const uint64_t u1 = builder.add(9, std::string("\x05", 1));          // 1,0,1
    const uint64_t u3 = builder.add(12, std::string("\xd1\x58", 2)); // 1,2,3,4,5 packed over the byte edge
    test::writeFile(folder.path() / "weights/weight.bin", builder.bytes());
    const std::string path = "@model_path/weights/weight.bin";

    EXPECT_EQ(loadConstant(folder, weightProgram("fp32", "[3]", path, f32)).floats,
              (std::vector<float>{1.5f, -2.0f, 3.25f}));
    EXPECT_EQ(loadConstant(folder, weightProgram("fp16", "[3]", path, f16)).floats,
              (std::vector<float>{0.5f, -65504.0f, 0x1p-24f}));
    EXPECT_EQ(loadConstant(folder, weightProgram("int8", "[2, 2]", path, i8)).ints,
              (std::vector<int32_t>{-128, 127, 0, -1}));
    EXPECT_EQ(loadConstant(folder, weightProgram("uint4", "[5]", path, u4)).ints,
              (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(loadConstant(folder, weightProgram("int4", "[4]", path, i4)).ints,
              (std::vector<int32_t>{-8, -1, 7, 0}));
    EXPECT_EQ(loadConstant(folder, weightProgram("uint1", "[3]", path, u1)).ints, (std::vector<int32_t>{1, 0, 1}));
    EXPECT_EQ(loadConstant(folder, weightProgram("uint3", "[5]", path, u3)).ints,
              (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST(MLWeightFile, MalformedFilesFailToLoadAndNeverCrash) {
    // A valid file holds one fp32 blob of 4 values: header, record at 64, data at 128.
    test::WeightFileBuilder builder;
    builder.addFloats({1, 2, 3, 4});
    const std::string valid = builder.bytes();
    auto with64 = [&](size_t at, uint64_t value) {
        std::string bytes = valid;
        test::WeightFileBuilder::put64(bytes, at, value);
        return bytes;
    };
    auto with32 = [&](size_t at, uint32_t value) {
        std::string bytes = valid;
        test::WeightFileBuilder::put32(bytes, at, value);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string type;
        std::string shape;
        std::string path;
        uint64_t offset;
        std::string expected;
    };
    const std::string path = "@model_path/weights/weight.bin";
    const std::vector<Case> cases = {
        {"bad sentinel", with32(64, 0xDEADBEEE), "fp32", "[4]", path, 64, "bad sentinel"},
        {"storage version 1", with32(4, 1), "fp32", "[4]", path, 64, "storage version 1"},
        {"record past the end", valid, "fp32", "[4]", path, 4096, "no record inside the file"},
        {"record inside the header", valid, "fp32", "[4]", path, 0, "no record inside the file"},
        {"record cut by the end", valid, "fp32", "[4]", path, valid.size() - 32, "no record inside the file"},
        {"data offset past the end", with64(80, 1 << 20), "fp32", "[4]", path, 64, "data outside the file"},
        {"size overflowing the offset", with64(72, ~uint64_t{0} - 64), "fp32", "[4]", path, 64,
         "bytes but its declared"},
        {"size and offset overflowing together",
         [&] {
             std::string bytes = with64(72, 16);
             test::WeightFileBuilder::put64(bytes, 80, ~uint64_t{0} - 8);
             return bytes;
         }(),
         "fp32", "[4]", path, 64, "data outside the file"},
        {"size not the declared count", valid, "fp32", "[5]", path, 64,
         "holds 16 bytes but its declared type needs 20"},
        {"type not the declared one", valid, "fp16", "[8]", path, 64,
         "holds fp32 but the program declares fp16"},
        {"unknown type code", with32(68, 99), "fp32", "[4]", path, 64, "unknown type code 99"},
        {"data over its own record", with64(80, 64), "fp32", "[4]", path, 64, "overlapping its own record"},
        {"truncated in the data", valid.substr(0, 140), "fp32", "[4]", path, 64, "data outside the file"},
        {"shorter than the header", valid.substr(0, 40), "fp32", "[4]", path, 64, "shorter than its header"},
        {"a path leaving the model", valid, "fp32", "[4]", "@model_path/../weights/weight.bin", 64,
         "leaves the model folder"},
        {"an absolute path", valid, "fp32", "[4]", "/etc/passwd", 64, "not inside the model"},
        {"a missing file", valid, "fp32", "[4]", "@model_path/weights/other.bin", 64, "cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        test::writeFile(folder.path() / "weights/weight.bin", c.bytes);
        try {
            CoreMLModel::fromProgram(weightProgram(c.type, c.shape, c.path, c.offset), folder.path());
            ADD_FAILURE() << "loaded";
        } catch (const CoreMLProgramError& error) {
            EXPECT_EQ(error.errorCase(), CoreMLProgramErrorCase::invalidWeights);
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
}

// Random damage to a valid program and its weights must end in a load or run error, never in a
// crash or an undetected read outside a buffer (this runs under AddressSanitizer in CI).
TEST(MLWeightFile, MutatedProgramsAndWeightsFailCleanly) {
    test::WeightFileBuilder builder;
    const uint64_t w = builder.addHalves({1, 2, 3, 4, 5, 6});
    const uint64_t q = builder.add(4, std::string("\x01\x02\xff\x80\x00\x10", 6));
    const uint64_t idx = builder.add(3, std::string("\x1b\xe4\x1b", 3));
    const std::string weights = builder.bytes();
    const std::string path = "@model_path/weights/weight.bin";
    const std::string text =
        "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [2, 3]> x) {\n"
        "            tensor<fp16, [2, 3]> w = const()[name = string(\"w\"), val = tensor<fp16, [2, "
        "3]>(BLOBFILE(path = string(\"" +
        path + "\"), offset = uint64(" + std::to_string(w) + ")))];\n" +
        "            tensor<int8, [2, 3]> q = const()[name = string(\"q\"), val = tensor<int8, [2, "
        "3]>(BLOBFILE(path = string(\"" +
        path + "\"), offset = uint64(" + std::to_string(q) + ")))];\n" +
        "            tensor<fp16, [3]> s = const()[name = string(\"s\"), val = tensor<fp16, [3]>([0.5, 1, "
        "2])];\n"
        "            tensor<int8, [3]> z = const()[name = string(\"z\"), val = tensor<int8, [3]>([0, 1, "
        "-1])];\n"
        "            int32 ax = const()[name = string(\"ax\"), val = int32(1)];\n"
        "            tensor<fp16, [2, 3]> d = constexpr_affine_dequantize(quantized_data = q, zero_point = "
        "z, scale = s, axis = ax)[name = string(\"d\")];\n"
        "            tensor<uint8, [3]> i = const()[name = string(\"i\"), val = tensor<uint8, "
        "[3]>(BLOBFILE(path = string(\"" +
        path + "\"), offset = uint64(" + std::to_string(idx) + ")))];\n" +
        "            tensor<fp16, [4]> t = const()[name = string(\"t\"), val = tensor<fp16, [4]>([-1, 0, 1, "
        "2])];\n"
        "            tensor<uint32, [2]> sh = const()[name = string(\"sh\"), val = tensor<uint32, [2]>([3, "
        "4])];\n"
        "            tensor<fp16, [3, 4]> l = constexpr_lut_to_dense(indices = i, lut = t, shape = sh)[name "
        "= string(\"l\")];\n"
        "            tensor<fp16, [2, 3]> a = add(x = x, y = w)[name = string(\"a\")];\n"
        "            tensor<fp16, [2, 3]> b = mul(x = a, y = d)[name = string(\"b\")];\n"
        "            tensor<int32, [2]> p = const()[name = string(\"p\"), val = tensor<int32, [2]>([1, "
        "0])];\n"
        "            tensor<fp16, [3, 2]> c = transpose(x = b, perm = p)[name = string(\"c\")];\n"
        "            tensor<fp16, [3, 6]> e = concat(values = (c, c, c), axis = ax, interleave = "
        "bool(false))[name = string(\"e\")];\n"
        "            tensor<int32, [3]> g = const()[name = string(\"g\"), val = tensor<int32, [3]>([2, -1, "
        "0])];\n"
        "            tensor<fp16, [3, 4]> h = gather(x = l, indices = g, axis = int32(0))[name = "
        "string(\"h\")];\n"
        "    } -> (e, h);\n}\n";
    {
        test::TemporaryFolder folder;
        test::writeFile(folder.path() / "weights/weight.bin", weights);
        const auto out =
            CoreMLModel::fromProgram(text, folder.path())
                ->predict({{"x", test::floats({2, 3}, {0, 0, 0, 0, 0, 0}, MLDataType::float16)}});
        // d = (q - z) * s = [0.5, 1, 512, -64, -1, 34]; b = w * d.
        EXPECT_EQ(out.at("e").floats[0], 0.5f);
        EXPECT_EQ(out.at("e").floats[1], -256.0f);
        EXPECT_EQ(out.at("h").floats, (std::vector<float>{2, 1, 0, -1, 2, 1, 0, -1, 2, 1, 0, -1}));
    }

    const char* configured = std::getenv("VELL_COREML_MUTATIONS");
    const int rounds = configured ? std::atoi(configured) : 400;
    std::mt19937 random(20261213);
    int loaded = 0;
    test::TemporaryFolder folder;
    for (int round = 0; round < rounds; ++round) {
        std::string mutatedText = text;
        std::string mutatedWeights = weights;
        std::string& target = random() % 2 ? mutatedText : mutatedWeights;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < edits && !target.empty(); ++k) {
            const size_t at = random() % target.size();
            switch (random() % 4) {
            case 0:
                target[at] = static_cast<char>(random());
                break;
            case 1:
                target[at] = static_cast<char>(target[at] ^ (1 << (random() % 8)));
                break;
            case 2:
                target.erase(at, 1 + random() % 8);
                break;
            default:
                target.resize(at);
                break;
            }
        }
        test::writeFile(folder.path() / "weights/weight.bin", mutatedWeights);
        try {
            const auto model = CoreMLModel::fromProgram(mutatedText, folder.path());
            ++loaded;
            model->predict({{"x", test::floats({2, 3}, {1, 2, 3, 4, 5, 6}, MLDataType::float16)}});
        } catch (const CoreMLProgramError&) {
        }
    }
    // Some mutations (in padding, in names) leave a working program: the loop reached the runs.
    EXPECT_GT(loaded, 0);
}

} // namespace
} // namespace vell
