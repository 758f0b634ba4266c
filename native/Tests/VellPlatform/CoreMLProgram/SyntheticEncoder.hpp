#pragma once

// Generates encoder programs of chosen sizes with random weights, shaped like converted speech
// encoders in the [batch, frames, width] layout: conformer blocks (half feed-forward, attention,
// convolution module, half feed-forward, norm) or transformer blocks (attention, gelu
// feed-forward). Used by the end-to-end test against numpy and by the benchmarks, so both run
// the same program text.

#include "MLTensor.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::test {

struct EncoderDesign {
    int64_t blocks = 1;
    int64_t width = 16;
    int64_t feedForward = 32;
    int64_t heads = 2;
    int64_t kernel = 9;
    int64_t frames = 13;
    // Conformer blocks; transformer blocks when false.
    bool conformer = true;
    // Matrices stored as int8 with a scale per output row; fp16 when false.
    bool quantized = true;
    std::string activation = "fp32";
    // Keep every weight's values as the runtime expands them (for a reference computation).
    bool keepValues = false;
};

struct EncoderWeight {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// program: main(x [1, frames, width], m bool [frames, frames]) -> (y), with y like x.
struct SyntheticEncoder {
    std::string program;
    uint64_t weightBytes = 0;
    std::map<std::string, EncoderWeight> weights; // with keepValues
};

// Writes the weight file a blob at a time, so that a large model never exists in memory twice.
class StreamingWeightFile {
  public:
    explicit StreamingWeightFile(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        out_.open(path, std::ios::binary | std::ios::trunc);
        out_.write(std::string(64, '\0').data(), 64);
        at_ = 64;
    }

    uint64_t add(uint32_t code, const void* data, uint64_t size) {
        const uint64_t record = at_;
        std::string meta(64, '\0');
        put(meta, 0, 0xDEADBEEFu, 4);
        put(meta, 4, code, 4);
        put(meta, 8, size, 8);
        put(meta, 16, record + 64, 8);
        out_.write(meta.data(), 64);
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        const uint64_t padded = (size + 63) / 64 * 64;
        out_.write(std::string(padded - size, '\0').data(), static_cast<std::streamsize>(padded - size));
        at_ += 64 + padded;
        ++count_;
        return record;
    }

    void finish() {
        std::string header(8, '\0');
        put(header, 0, count_, 4);
        put(header, 4, 2, 4);
        out_.seekp(0);
        out_.write(header.data(), 8);
        out_.close();
        if (!out_) throw std::runtime_error("cannot write the weight file");
    }

  private:
    static void put(std::string& s, size_t at, uint64_t value, int bytes) {
        for (int k = 0; k < bytes; ++k)
            s[at + static_cast<size_t>(k)] = static_cast<char>((value >> (8 * k)) & 0xff);
    }

    std::ofstream out_;
    uint64_t at_ = 0;
    uint32_t count_ = 0;
};

// Writes folder/weights/weight.bin and returns the program that reads it.
inline SyntheticEncoder makeSyntheticEncoder(const EncoderDesign& d, const std::filesystem::path& folder,
                                             uint64_t seed = 1) {
    SyntheticEncoder result;
    StreamingWeightFile file(folder / "weights/weight.bin");
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto uniform = [&](float low, float high) {
        return low + (high - low) * static_cast<float>(next() >> 40) / static_cast<float>(1 << 24);
    };
    const std::string act = d.activation;
    auto type = [&](const std::vector<int64_t>& shape, const std::string& dtype = "") {
        return "tensor<" + (dtype.empty() ? act : dtype) + ", " + shapeText(shape) + ">";
    };
    const std::string blob = "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(";
    std::string& text = result.program;
    auto keep = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float> values) {
        if (d.keepValues) result.weights[name] = EncoderWeight{std::move(shape), std::move(values)};
    };
    // A float vector (bias, norm parameter) in fp32 around `center`.
    auto vector = [&](const std::string& name, int64_t n, float center, float spread) {
        std::vector<float> values(static_cast<size_t>(n));
        for (float& v : values)
            v = center + uniform(-spread, spread);
        const uint64_t offset = file.add(2, values.data(), values.size() * 4);
        result.weightBytes += values.size() * 4;
        text += "            " + type({n}, "fp32") + " " + name + " = const()[val = " + type({n}, "fp32") +
                blob + std::to_string(offset) + ")))];\n";
        keep(name, {n}, std::move(values));
    };
    // A matrix [rows, columns, trailing 1s...]: int8 with a scale per row, or fp16.
    auto matrix = [&](const std::string& name, std::vector<int64_t> shape) {
        const auto rows = static_cast<size_t>(shape[0]);
        const size_t count = elementCount(shape), columns = count / rows;
        const float bound = 1.0f / std::sqrt(static_cast<float>(columns));
        std::vector<float> values(d.keepValues ? count : 0);
        if (d.quantized) {
            std::vector<int8_t> q(count);
            std::vector<float> scales(rows);
            for (size_t r = 0; r < rows; ++r) {
                scales[r] = bound / 127.0f * uniform(0.75f, 1.25f);
                for (size_t c = 0; c < columns; ++c) {
                    q[r * columns + c] = static_cast<int8_t>(static_cast<int>(next() % 255) - 127);
                    if (d.keepValues)
                        values[r * columns + c] = static_cast<float>(q[r * columns + c]) * scales[r];
                }
            }
            const uint64_t data = file.add(4, q.data(), q.size());
            const uint64_t scale = file.add(2, scales.data(), rows * 4);
            result.weightBytes += q.size() + rows * 4;
            std::vector<int64_t> scaleShape(shape.size(), 1);
            scaleShape[0] = shape[0];
            text += "            " + type(shape, "int8") + " " + name +
                    "_q = const()[val = " + type(shape, "int8") + blob + std::to_string(data) +
                    ")))];\n            " + type(scaleShape, "fp32") + " " + name +
                    "_s = const()[val = " + type(scaleShape, "fp32") + blob + std::to_string(scale) +
                    ")))];\n            " + type(shape, "fp32") + " " + name +
                    " = constexpr_blockwise_shift_scale(data = " + name + "_q, scale = " + name + "_s);\n";
        } else {
            std::vector<uint16_t> halves(count);
            for (size_t e = 0; e < count; ++e) {
                halves[e] = floatToHalf(uniform(-bound, bound));
                if (d.keepValues) values[e] = halfToFloat(halves[e]);
            }
            const uint64_t offset = file.add(1, halves.data(), count * 2);
            result.weightBytes += count * 2;
            text += "            " + type(shape, "fp16") + " " + name +
                    " = const()[val = " + type(shape, "fp16") + blob + std::to_string(offset) + ")))];\n";
        }
        keep(name, std::move(shape), std::move(values));
    };

    const int64_t T = d.frames, D = d.width, F = d.feedForward, H = d.heads, E = D / H;
    const std::string eps = act + "(1e-05)";
    text = "program(1.3)\n{\n    func main<ios18>(" + type({1, T, D}) + " x, " + type({T, T}, "bool") +
           " m) {\n";
    std::string current = "x";
    auto line = [&](const std::string& name, const std::vector<int64_t>& shape, const std::string& call) {
        text += "            " + type(shape) + " " + name + " = " + call + ";\n";
    };
    auto norm = [&](const std::string& p, const std::string& input, const std::string& output) {
        vector(p + "_g", D, 1.0f, 0.2f);
        vector(p + "_b", D, 0.0f, 0.2f);
        line(output, {1, T, D},
             "layer_norm(x = " + input + ", axes = tensor<int32, [1]>([-1]), gamma = " + p +
                 "_g, beta = " + p + "_b, epsilon = " + eps + ")");
    };
    auto feedForward = [&](const std::string& p, const std::string& input, bool half, std::string output) {
        norm(p + "_n", input, p + "_ln");
        matrix(p + "_w1", {F, D});
        vector(p + "_b1", F, 0.0f, 0.1f);
        matrix(p + "_w2", {D, F});
        vector(p + "_b2", D, 0.0f, 0.1f);
        line(p + "_h", {1, T, F}, "linear(x = " + p + "_ln, weight = " + p + "_w1, bias = " + p + "_b1)");
        line(p + "_a", {1, T, F},
             d.conformer ? "silu(x = " + p + "_h)" : "gelu(x = " + p + "_h, mode = string(\"EXACT\"))");
        line(p + "_o", {1, T, D}, "linear(x = " + p + "_a, weight = " + p + "_w2, bias = " + p + "_b2)");
        std::string added = p + "_o";
        if (half) {
            line(p + "_half", {1, T, D}, "mul(x = " + p + "_o, y = " + act + "(0.5))");
            added = p + "_half";
        }
        line(output, {1, T, D}, "add(x = " + input + ", y = " + added + ")");
        return output;
    };
    auto attention = [&](const std::string& p, const std::string& input) {
        norm(p + "_n", input, p + "_ln");
        for (const char* which : {"q", "k", "v"}) {
            const std::string w = p + "_w" + which, b = p + "_b" + which, o = p + "_" + which;
            matrix(w, {D, D});
            vector(b, D, 0.0f, 0.1f);
            line(o, {1, T, D}, "linear(x = " + p + "_ln, weight = " + w + ", bias = " + b + ")");
            line(o + "4", {1, T, H, E},
                 "reshape(x = " + o + ", shape = tensor<int32, [4]>([1, " + std::to_string(T) + ", " +
                     std::to_string(H) + ", " + std::to_string(E) + "]))");
            line(o + "h", {1, H, T, E}, "transpose(x = " + o + "4, perm = tensor<int32, [4]>([0, 2, 1, 3]))");
        }
        line(p + "_att", {1, H, T, E},
             "scaled_dot_product_attention(query = " + p + "_qh, key = " + p + "_kh, value = " + p +
                 "_vh, attn_mask = m)");
        line(p + "_t", {1, T, H, E}, "transpose(x = " + p + "_att, perm = tensor<int32, [4]>([0, 2, 1, 3]))");
        line(p + "_c", {1, T, D},
             "reshape(x = " + p + "_t, shape = tensor<int32, [3]>([1, " + std::to_string(T) + ", " +
                 std::to_string(D) + "]))");
        matrix(p + "_wo", {D, D});
        vector(p + "_bo", D, 0.0f, 0.1f);
        line(p + "_o", {1, T, D}, "linear(x = " + p + "_c, weight = " + p + "_wo, bias = " + p + "_bo)");
        line(p + "_r", {1, T, D}, "add(x = " + input + ", y = " + p + "_o)");
        return p + "_r";
    };
    auto convolution = [&](const std::string& p, const std::string& input) {
        norm(p + "_n", input, p + "_ln");
        line(p + "_t", {1, D, T}, "transpose(x = " + p + "_ln, perm = tensor<int32, [3]>([0, 2, 1]))");
        matrix(p + "_w1", {2 * D, D, 1});
        vector(p + "_b1", 2 * D, 0.0f, 0.1f);
        line(p + "_p", {1, 2 * D, T},
             "conv(x = " + p + "_t, weight = " + p + "_w1, bias = " + p +
                 "_b1, pad_type = string(\"valid\"))");
        text += "            " + type({1, D, T}) + " " + p + "_ga, " + type({1, D, T}) + " " + p +
                "_gb = split(x = " + p + "_p, num_splits = int32(2), axis = int32(1));\n";
        line(p + "_gs", {1, D, T}, "sigmoid(x = " + p + "_gb)");
        line(p + "_glu", {1, D, T}, "mul(x = " + p + "_ga, y = " + p + "_gs)");
        {
            // The depthwise kernel stays fp16, as converters leave small weights.
            std::vector<uint16_t> halves(static_cast<size_t>(D * d.kernel));
            std::vector<float> values(halves.size());
            const float bound = 1.0f / std::sqrt(static_cast<float>(d.kernel));
            for (size_t e = 0; e < halves.size(); ++e) {
                halves[e] = floatToHalf(uniform(-bound, bound));
                values[e] = halfToFloat(halves[e]);
            }
            const uint64_t offset = file.add(1, halves.data(), halves.size() * 2);
            result.weightBytes += halves.size() * 2;
            const std::vector<int64_t> shape{D, 1, d.kernel};
            text += "            " + type(shape, "fp16") + " " + p +
                    "_wd = const()[val = " + type(shape, "fp16") + blob + std::to_string(offset) + ")))];\n";
            keep(p + "_wd", shape, std::move(values));
        }
        vector(p + "_bd", D, 0.0f, 0.1f);
        line(p + "_d", {1, D, T},
             "conv(x = " + p + "_glu, weight = " + p + "_wd, bias = " + p +
                 "_bd, pad_type = string(\"same\"), groups = int32(" + std::to_string(D) + "))");
        vector(p + "_mean", D, 0.0f, 0.1f);
        vector(p + "_var", D, 1.0f, 0.3f);
        vector(p + "_bg", D, 1.0f, 0.2f);
        vector(p + "_bb", D, 0.0f, 0.2f);
        line(p + "_bn", {1, D, T},
             "batch_norm(x = " + p + "_d, mean = " + p + "_mean, variance = " + p + "_var, gamma = " + p +
                 "_bg, beta = " + p + "_bb, epsilon = " + eps + ")");
        line(p + "_s", {1, D, T}, "silu(x = " + p + "_bn)");
        matrix(p + "_w2", {D, D, 1});
        vector(p + "_b2", D, 0.0f, 0.1f);
        line(p + "_o", {1, D, T},
             "conv(x = " + p + "_s, weight = " + p + "_w2, bias = " + p +
                 "_b2, pad_type = string(\"valid\"))");
        line(p + "_ot", {1, T, D}, "transpose(x = " + p + "_o, perm = tensor<int32, [3]>([0, 2, 1]))");
        line(p + "_r", {1, T, D}, "add(x = " + input + ", y = " + p + "_ot)");
        return p + "_r";
    };

    for (int64_t b = 0; b < d.blocks; ++b) {
        // Appended rather than "b" + to_string: GCC 12 warns falsely (-Wrestrict) at -O3 there.
        std::string p = "b";
        p += std::to_string(b);
        const std::string output = b + 1 == d.blocks ? "y" : p + "_out";
        if (d.conformer) {
            current = feedForward(p + "f1", current, true, p + "f1_r");
            current = attention(p + "a", current);
            current = convolution(p + "c", current);
            current = feedForward(p + "f2", current, true, p + "f2_r");
            norm(p + "o", current, output);
        } else {
            current = attention(p + "a", current);
            feedForward(p + "f", current, false, output);
        }
        current = output;
    }
    text += "    } -> (y);\n}\n";
    file.finish();
    return result;
}

} // namespace vell::test
