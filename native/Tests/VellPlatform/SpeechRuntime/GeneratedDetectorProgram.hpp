#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::test {

// A compiled detector program made for tests, since the real detector cannot exist here. It has the
// real detector's signature (64 + 4,096 samples and an LSTM's hidden and cell state of width 128
// in, one probability and the two states out) over a small network of its own:
//
//   filtered = conv(audio, filters, stride)            [1, filters, frames]
//   features = log(conv1x1(filtered^2, mix) + eps)     [1, features, frames]
//   outputs, h, c = lstm(features over frames, h, c)   [frames, 1, hidden]
//   probability = sigmoid(linear(mean of outputs over frames))
//
// Each field can be changed to make a program of the wrong shape. voice_activity_reference.py
// computes the same network with numpy from json().
struct GeneratedDetectorProgram {
    std::string audioName = "audio_input";
    std::string hiddenName = "hidden_state";
    std::string cellName = "cell_state";
    std::string probabilityName = "vad_output";
    std::string hiddenOutName = "new_hidden_state";
    std::string cellOutName = "new_cell_state";
    std::int64_t audioSamples = 4'160;
    std::int64_t hidden = 128;
    // Without it the cell state starts from zeros inside the program and is not given back.
    bool cellState = true;

    std::int64_t filters = 8;
    std::int64_t kernel = 64;
    std::int64_t stride = 64;
    std::int64_t features = 8;
    float epsilon = 1e-6f;

    std::vector<float> filterWeight; // [filters, 1, kernel]
    std::vector<float> filterBias;   // [filters]
    std::vector<float> mixWeight;    // [features, filters, 1]
    std::vector<float> mixBias;      // [features]
    std::vector<float> inputWeight;  // [4 * hidden, features], gates input, forget, output, cell
    std::vector<float> hiddenWeight; // [4 * hidden, hidden]
    std::vector<float> gateBias;     // [4 * hidden]
    std::vector<float> headWeight;   // [1, hidden]
    std::vector<float> headBias;     // [1]

    std::int64_t frames() const { return (audioSamples - kernel) / stride + 1; }

    // Random weights of a size that keeps every value of the network in a lively range.
    void randomize(std::uint32_t seed) {
        std::mt19937 random(seed);
        auto fill = [&](std::vector<float>& values, std::size_t count, float low, float high) {
            std::uniform_real_distribution<float> uniform(low, high);
            values.resize(count);
            for (float& value : values)
                value = uniform(random);
        };
        const auto f = static_cast<std::size_t>(filters), k = static_cast<std::size_t>(kernel),
                   m = static_cast<std::size_t>(features), h = static_cast<std::size_t>(hidden);
        fill(filterWeight, f * k, -0.2f, 0.2f);
        fill(filterBias, f, -0.05f, 0.05f);
        fill(mixWeight, m * f, 0.0f, 2.0f / static_cast<float>(f));
        fill(mixBias, m, 0.0f, 0.01f);
        fill(inputWeight, 4 * h * m, -0.3f, 0.3f);
        fill(hiddenWeight, 4 * h * h, -0.15f, 0.15f);
        fill(gateBias, 4 * h, -0.5f, 0.5f);
        fill(headWeight, h, -0.4f, 0.4f);
        fill(headBias, 1, -0.2f, 0.2f);
    }

    // A program whose probability follows the loudness of the chunk: each frame of 32 samples gives
    // its log mean power; every LSTM unit becomes tanh(tanh(log power - log floor)) of the frame
    // alone (input and output gates open, forget gate shut, no recurrence), and the probability is a
    // steep sigmoid of the mean over the frames: chunks mostly louder than the floor (a mean power of
    // 1e-4) come out near 1, quieter ones near 0. (Frames this small also keep every matrix product
    // on the calling thread.)
    static GeneratedDetectorProgram followingEnergy() {
        constexpr std::size_t frame = 32;
        constexpr float floor = 1e-4f, steepness = 12.0f;
        GeneratedDetectorProgram p;
        p.filters = frame;
        p.kernel = frame;
        p.stride = frame;
        p.features = 1;
        p.epsilon = 1e-10f;
        const auto h = static_cast<std::size_t>(p.hidden);
        p.filterWeight.assign(frame * frame, 0.0f);
        for (std::size_t c = 0; c < frame; ++c)
            p.filterWeight[c * frame + c] = 1.0f; // filter c picks sample c of the frame
        p.filterBias.assign(frame, 0.0f);
        p.mixWeight.assign(frame, 1.0f / static_cast<float>(frame));
        p.mixBias.assign(1, 0.0f);
        p.inputWeight.assign(4 * h, 0.0f);
        p.hiddenWeight.assign(4 * h * h, 0.0f);
        p.gateBias.assign(4 * h, 0.0f);
        for (std::size_t u = 0; u < h; ++u) {
            p.gateBias[u] = 30.0f;                    // input gate open
            p.gateBias[h + u] = -30.0f;               // forget gate shut
            p.gateBias[2 * h + u] = 30.0f;            // output gate open
            p.inputWeight[3 * h + u] = 1.0f;          // cell candidate: log power ...
            p.gateBias[3 * h + u] = -std::log(floor); // ... over the floor
        }
        p.headWeight.assign(h, steepness / static_cast<float>(h));
        p.headBias.assign(1, 0.0f);
        return p;
    }

    // Writes model.mil, weights/weight.bin and metadata.json into `folder`.
    void write(const std::filesystem::path& folder) const {
        std::string weights(64, '\0');
        std::uint32_t blobs = 0;
        auto blob = [&](const std::vector<float>& values) {
            const std::uint64_t record = weights.size();
            std::string meta(64, '\0');
            put(meta, 0, 0xDEADBEEFu, 4);
            put(meta, 4, 2, 4); // fp32
            put(meta, 8, values.size() * 4, 8);
            put(meta, 16, record + 64, 8);
            weights += meta;
            const std::size_t at = weights.size();
            weights.resize(at + values.size() * 4);
            std::memcpy(weights.data() + at, values.data(), values.size() * 4);
            weights.resize((weights.size() + 63) / 64 * 64, '\0');
            ++blobs;
            return record;
        };
        const std::string H = std::to_string(hidden), T = std::to_string(frames()),
                          F = std::to_string(filters), M = std::to_string(features),
                          N = std::to_string(audioSamples);
        auto constant = [&](const std::string& name, const std::string& type,
                            const std::vector<float>& values) {
            return "            " + type + " " + name + " = const()[name = string(\"" + name +
                   "\"), val = " + type +
                   "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                   std::to_string(blob(values)) + ")))];\n";
        };
        std::string body;
        body += "            tensor<fp32, [1, 1, " + N + "]> audio = reshape(x = " + audioName +
                ", shape = tensor<int32, [3]>([1, 1, " + N + "]))[name = string(\"audio\")];\n";
        body += constant("filter_weight", "tensor<fp32, [" + F + ", 1, " + std::to_string(kernel) + "]>",
                         filterWeight);
        body += constant("filter_bias", "tensor<fp32, [" + F + "]>", filterBias);
        body += "            tensor<fp32, [1, " + F + ", " + T +
                "]> filtered = conv(x = audio, weight = filter_weight, bias = filter_bias, strides = "
                "tensor<int32, [1]>([" +
                std::to_string(stride) +
                "]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = "
                "int32(1))[name = "
                "string(\"filtered\")];\n";
        body += "            tensor<fp32, [1, " + F + ", " + T +
                "]> power = mul(x = filtered, y = filtered)[name = string(\"power\")];\n";
        body += constant("mix_weight", "tensor<fp32, [" + M + ", " + F + ", 1]>", mixWeight);
        body += constant("mix_bias", "tensor<fp32, [" + M + "]>", mixBias);
        body +=
            "            tensor<fp32, [1, " + M + ", " + T +
            "]> mixed = conv(x = power, weight = mix_weight, bias = mix_bias, pad_type = string(\"valid\"))"
            "[name = string(\"mixed\")];\n";
        char epsilonText[32];
        std::snprintf(epsilonText, sizeof epsilonText, "%.9g", static_cast<double>(epsilon));
        body += "            tensor<fp32, [1, " + M + ", " + T +
                "]> features = log(x = mixed, epsilon = fp32(" + epsilonText +
                "))[name = string(\"features\")];\n";
        body += "            tensor<fp32, [" + T + ", 1, " + M +
                "]> sequence = transpose(x = features, perm = tensor<int32, [3]>([2, 0, 1]))[name = "
                "string(\"sequence\")];\n";
        body += constant("input_weight", "tensor<fp32, [" + std::to_string(4 * hidden) + ", " + M + "]>",
                         inputWeight);
        body += constant("hidden_weight", "tensor<fp32, [" + std::to_string(4 * hidden) + ", " + H + "]>",
                         hiddenWeight);
        body += constant("gate_bias", "tensor<fp32, [" + std::to_string(4 * hidden) + "]>", gateBias);
        std::string initialCell = cellName;
        if (!cellState) {
            initialCell = "zero_cell";
            body += "            tensor<fp32, [1, " + H +
                    "]> zero_cell = fill(shape = tensor<int32, [2]>([1, " + H +
                    "]), value = fp32(0))[name = string(\"zero_cell\")];\n";
        }
        const std::string cellOut = cellState ? cellOutName : "final_c";
        body += "            tensor<fp32, [" + T + ", 1, " + H + "]> steps, tensor<fp32, [1, " + H + "]> " +
                hiddenOutName + ", tensor<fp32, [1, " + H + "]> " + cellOut +
                " = lstm(x = sequence, initial_h = " + hiddenName + ", initial_c = " + initialCell +
                ", weight_ih = input_weight, weight_hh = hidden_weight, bias = gate_bias, output_sequence = "
                "bool(true), direction = string(\"forward\"))[name = string(\"lstm\")];\n";
        body += "            tensor<fp32, [1, " + H +
                "]> summary = reduce_mean(x = steps, axes = tensor<int32, [1]>([0]), keep_dims = bool(false))"
                "[name = string(\"summary\")];\n";
        body += constant("head_weight", "tensor<fp32, [1, " + H + "]>", headWeight);
        body += constant("head_bias", "tensor<fp32, [1]>", headBias);
        body += "            tensor<fp32, [1, 1]> logit = linear(x = summary, weight = head_weight, bias = "
                "head_bias)[name = string(\"logit\")];\n";
        body += "            tensor<fp32, [1, 1]> " + probabilityName +
                " = sigmoid(x = logit)[name = string(\"probability\")];\n";

        std::string parameters =
            "tensor<fp32, [1, " + N + "]> " + audioName + ", tensor<fp32, [1, " + H + "]> " + hiddenName;
        std::string results = probabilityName + ", " + hiddenOutName;
        if (cellState) {
            parameters += ", tensor<fp32, [1, " + H + "]> " + cellName;
            results += ", " + cellOutName;
        }
        const std::string program = "program(1.3)\n{\n    func main<ios17>(" + parameters + ") {\n" + body +
                                    "    } -> (" + results + ");\n}\n";
        put(weights, 0, blobs, 4);
        put(weights, 4, 2, 4);

        auto entry = [](const std::string& name, const std::string& shape) {
            return nlohmann::json{
                {"name", name}, {"type", "MultiArray"}, {"dataType", "Float32"}, {"shape", shape}};
        };
        nlohmann::json inputs =
            nlohmann::json::array({entry(audioName, "[1, " + N + "]"), entry(hiddenName, "[1, " + H + "]")});
        nlohmann::json outputs =
            nlohmann::json::array({entry(probabilityName, "[1, 1]"), entry(hiddenOutName, "[1, " + H + "]")});
        if (cellState) {
            inputs.push_back(entry(cellName, "[1, " + H + "]"));
            outputs.push_back(entry(cellOutName, "[1, " + H + "]"));
        }
        const nlohmann::json metadata = nlohmann::json::array(
            {{{"metadataOutputVersion", "3.0"}, {"inputSchema", inputs}, {"outputSchema", outputs}}});

        std::filesystem::create_directories(folder / "weights");
        writeBytes(folder / "model.mil", program);
        writeBytes(folder / "weights" / "weight.bin", weights);
        writeBytes(folder / "metadata.json", metadata.dump(2));
    }

    // The network's settings and weights, as voice_activity_reference.py reads them.
    nlohmann::json json() const {
        return {{"kernel", kernel},
                {"stride", stride},
                {"epsilon", epsilon},
                {"filter_weight", filterWeight},
                {"filter_bias", filterBias},
                {"mix_weight", mixWeight},
                {"mix_bias", mixBias},
                {"input_weight", inputWeight},
                {"hidden_weight", hiddenWeight},
                {"gate_bias", gateBias},
                {"head_weight", headWeight},
                {"head_bias", headBias},
                {"filters", filters},
                {"features", features},
                {"hidden", hidden}};
    }

  private:
    static void put(std::string& bytes, std::size_t at, std::uint64_t value, int count) {
        for (int k = 0; k < count; ++k)
            bytes[at + static_cast<std::size_t>(k)] = static_cast<char>((value >> (8 * k)) & 0xff);
    }

    static void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
};

} // namespace vell::test
