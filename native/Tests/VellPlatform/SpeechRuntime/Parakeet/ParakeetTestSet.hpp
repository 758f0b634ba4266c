#pragma once

#include "VellPlatform/CoreMLProgram/CoreMLTestSupport.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vell::test {

// A Parakeet-like model set with the real programs' inputs and outputs and tiny widths (one mel
// feature, encoder frames of width 2, two decoder layers of width 3, six pieces), built so that
// known audio decodes to a known sequence:
//   - every 80 ms of audio holds one constant value, code / 1000; the encoder frame carries the code;
//   - the joint reads the frame's code = k * 10 + repeat * 5 + duration: token = blank - k (k = 0
//     is the blank), the duration index, and the probability 1 / (k + 1);
//   - the decoder's output is the last token fed, and the joint answers blank (with the frame's
//     duration) when the frame's token is that token, unless the repeat flag is set;
//   - the decoder's h counts its runs, c sums the tokens it was fed; its output is the row of its
//     token embedding (seven rows: the six pieces and the blank), which holds the token;
//   - the joint comes in both forms: one frame at a time, or the whole window at once.
namespace parakeet {

inline const std::vector<std::string> pieces = {"\xE2\x96\x81"
                                                "he",
                                                "llo",
                                                "\xE2\x96\x81"
                                                "wor",
                                                "ld",
                                                "\xE2\x96\x81"
                                                "a",
                                                "<unk>"};
constexpr int blank = 6;
constexpr int layers = 2;
constexpr int hidden = 3;
constexpr std::int64_t frameSamples = 1'280;
constexpr std::int64_t windowSamples = 240'000;

// The probability the joint gives a token.
inline float probability(int token) {
    return 1.0f / static_cast<float>(blank - token + 1);
}

inline int code(int token, int duration, bool repeat = false) {
    return (blank - token) * 10 + (repeat ? 5 : 0) + duration;
}
inline int blankCode(int duration) {
    return duration;
}

// Audio of one code per 80 ms frame.
inline std::vector<float> audioOf(const std::vector<int>& codes) {
    std::vector<float> samples;
    samples.reserve(codes.size() * frameSamples);
    for (const int value : codes)
        samples.insert(samples.end(), frameSamples, static_cast<float>(value) / 1000.0f);
    return samples;
}

inline const char* preprocessorProgram = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 240000]> audio_signal, tensor<int32, [1]> audio_length) {
            tensor<fp32, [1, 1500, 160]> hops = reshape(x = audio_signal, shape = tensor<int32, [3]>([1, 1500, 160]))[name = string("hops")];
            tensor<fp32, [1, 1500]> means = reduce_mean(x = hops, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))[name = string("means")];
            tensor<fp32, [1, 1, 1500]> mel = expand_dims(x = means, axes = tensor<int32, [1]>([1]))[name = string("mel")];
            tensor<int32, [1]> mel_length = floor_div(x = audio_length, y = int32(160))[name = string("mel_length")];
    } -> (mel, mel_length);
}
)";

inline const char* encoderProgram = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 1, 1500]> mel, tensor<int32, [1]> mel_length) {
            tensor<fp32, [1, 2, 1]> gains = const()[name = string("gains"), val = tensor<fp32, [1, 2, 1]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [1, 1, 1504]> padded = pad(x = mel, pad = tensor<int32, [2]>([0, 4]), mode = string("constant"), constant_val = fp32(0))[name = string("padded")];
            tensor<fp32, [1, 188, 8]> groups = reshape(x = padded, shape = tensor<int32, [3]>([1, 188, 8]))[name = string("groups")];
            tensor<fp32, [1, 188]> means = reduce_mean(x = groups, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))[name = string("means")];
            tensor<fp32, [1, 188]> scaled = mul(x = means, y = fp32(1000))[name = string("scaled")];
            tensor<fp32, [1, 188]> codes = round(x = scaled)[name = string("codes")];
            tensor<fp32, [1, 1, 188]> row = expand_dims(x = codes, axes = tensor<int32, [1]>([1]))[name = string("row")];
            tensor<fp32, [1, 2, 188]> encoder = mul(x = row, y = gains)[name = string("encoder")];
            tensor<int32, [1]> rounded = add(x = mel_length, y = int32(7))[name = string("rounded")];
            tensor<int32, [1]> encoder_length = floor_div(x = rounded, y = int32(8))[name = string("encoder_length")];
    } -> (encoder, encoder_length);
}
)";

inline const char* decoderProgram = R"(program(1.3)
{
    func main<ios18>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [2, 1, 3]> h_in, tensor<fp32, [2, 1, 3]> c_in) {
            tensor<fp16, [1, 3, 1]> ones = const()[name = string("ones"), val = tensor<fp16, [1, 3, 1]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [1, 3, 1]> ones32 = cast(x = ones, dtype = string("fp32"))[name = string("ones32")];
            tensor<fp32, [7, 3]> embedding = const()[name = string("embedding"), val = tensor<fp32, [7, 3]>([0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6])];
            tensor<fp32, [1, 1, 3]> rows = gather(x = embedding, indices = targets, axis = int32(0))[name = string("rows")];
            tensor<fp32, [1, 3, 1]> column = transpose(x = rows, perm = tensor<int32, [3]>([0, 2, 1]))[name = string("column")];
            tensor<fp32, [1, 1]> target = cast(x = targets, dtype = string("fp32"))[name = string("target")];
            tensor<fp32, [1, 1, 1]> target3 = expand_dims(x = target, axes = tensor<int32, [1]>([2]))[name = string("target3")];
            tensor<fp32, [1, 3, 1]> decoder = mul(x = column, y = ones32)[name = string("decoder")];
            tensor<fp32, [2, 1, 3]> h_out = add(x = h_in, y = fp32(1))[name = string("h_out")];
            tensor<fp32, [2, 1, 3]> c_out = add(x = c_in, y = target3)[name = string("c_out")];
    } -> (decoder, h_out, c_out);
}
)";

inline const char* jointProgram = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 2, 1]> encoder_step, tensor<fp32, [1, 3, 1]> decoder_step) {
            tensor<fp32, [1, 1, 1]> code = slice_by_index(x = encoder_step, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 1]))[name = string("code")];
            tensor<fp32, [1, 1, 1]> c = round(x = code)[name = string("c")];
            tensor<fp32, [1, 1, 1]> k = floor_div(x = c, y = fp32(10))[name = string("k")];
            tensor<fp32, [1, 1, 1]> rest = mod(x = c, y = fp32(10))[name = string("rest")];
            tensor<fp32, [1, 1, 1]> repeat = floor_div(x = rest, y = fp32(5))[name = string("repeat")];
            tensor<fp32, [1, 1, 1]> dur = mod(x = rest, y = fp32(5))[name = string("dur")];
            tensor<fp32, [1, 1, 1]> token = sub(x = fp32(6), y = k)[name = string("token")];
            tensor<fp32, [1, 1, 1]> last = slice_by_index(x = decoder_step, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 1]))[name = string("last")];
            tensor<bool, [1, 1, 1]> same = equal(x = token, y = last)[name = string("same")];
            tensor<bool, [1, 1, 1]> once = less(x = repeat, y = fp32(0.5))[name = string("once")];
            tensor<bool, [1, 1, 1]> suppress = logical_and(x = same, y = once)[name = string("suppress")];
            tensor<fp32, [1, 1, 1]> chosen = select(cond = suppress, a = fp32(6), b = token)[name = string("chosen")];
            tensor<int32, [1, 1, 1]> token_id = cast(x = chosen, dtype = string("int32"))[name = string("token_id")];
            tensor<int32, [1, 1, 1]> duration = cast(x = dur, dtype = string("int32"))[name = string("duration")];
            tensor<fp32, [1, 1, 1]> k1 = add(x = k, y = fp32(1))[name = string("k1")];
            tensor<fp32, [1, 1, 1]> token_prob = real_div(x = fp32(1), y = k1)[name = string("token_prob")];
    } -> (token_id, token_prob, duration);
}
)";

// The same decisions for every frame of the window in one run.
inline const char* wholeWindowJointProgram = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 2, 188]> encoder_output, tensor<fp32, [1, 3, 1]> decoder_step) {
            tensor<fp32, [1, 1, 188]> code = slice_by_index(x = encoder_output, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 188]))[name = string("code")];
            tensor<fp32, [1, 1, 188]> c = round(x = code)[name = string("c")];
            tensor<fp32, [1, 1, 188]> k = floor_div(x = c, y = fp32(10))[name = string("k")];
            tensor<fp32, [1, 1, 188]> rest = mod(x = c, y = fp32(10))[name = string("rest")];
            tensor<fp32, [1, 1, 188]> repeat = floor_div(x = rest, y = fp32(5))[name = string("repeat")];
            tensor<fp32, [1, 1, 188]> dur = mod(x = rest, y = fp32(5))[name = string("dur")];
            tensor<fp32, [1, 1, 188]> token = sub(x = fp32(6), y = k)[name = string("token")];
            tensor<fp32, [1, 1, 1]> last = slice_by_index(x = decoder_step, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 1]))[name = string("last")];
            tensor<bool, [1, 1, 188]> same = equal(x = token, y = last)[name = string("same")];
            tensor<bool, [1, 1, 188]> once = less(x = repeat, y = fp32(0.5))[name = string("once")];
            tensor<bool, [1, 1, 188]> suppress = logical_and(x = same, y = once)[name = string("suppress")];
            tensor<fp32, [1, 1, 188]> chosen = select(cond = suppress, a = fp32(6), b = token)[name = string("chosen")];
            tensor<int32, [1, 1, 188]> token_id = cast(x = chosen, dtype = string("int32"))[name = string("token_id")];
            tensor<int32, [1, 1, 188]> duration = cast(x = dur, dtype = string("int32"))[name = string("duration")];
            tensor<fp32, [1, 1, 188]> k1 = add(x = k, y = fp32(1))[name = string("k1")];
            tensor<fp32, [1, 1, 188]> token_prob = real_div(x = fp32(1), y = k1)[name = string("token_prob")];
    } -> (token_id, token_prob, duration);
}
)";

struct Port {
    std::string name;
    std::string dataType;
    std::string shape;
};

inline std::string schema(const std::vector<Port>& ports) {
    std::string text;
    for (const Port& port : ports) {
        if (!text.empty()) text += ", ";
        text += R"({"name" : ")" + port.name + R"(", "dataType" : ")" + port.dataType + R"(", "shape" : ")" +
                port.shape + R"("})";
    }
    return "[" + text + "]";
}

inline void writeProgram(const std::filesystem::path& folder, const std::string& program,
                         const std::vector<Port>& inputs, const std::vector<Port>& outputs,
                         const std::string& weights) {
    writeFile(folder / "model.mil", program);
    writeFile(folder / "weights/weight.bin", weights);
    writeFile(folder / "metadata.json",
              "[{\"metadataOutputVersion\" : \"3.0\", \"inputSchema\" : " + schema(inputs) +
                  ", \"outputSchema\" : " + schema(outputs) + "}]");
}

inline std::string vocabularyJson() {
    std::string text = "{";
    for (size_t id = 0; id < pieces.size(); ++id)
        text += (id ? ", \"" : "\"") + std::to_string(id) + "\" : \"" + pieces[id] + "\"";
    return text + "}";
}

// `text` with each "@NAME@" of `values` replaced.
inline std::string filledIn(std::string text,
                            const std::vector<std::pair<std::string, std::int64_t>>& values) {
    for (const auto& [name, value] : values)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
            text.replace(at, name.size(), std::to_string(value));
    return text;
}

// A preprocessor of flexible length that declares it takes at most `upper` samples (a whole
// number of 10 ms hops), as the conversions of this family declare theirs, and the encoder that
// takes its mel at that length. Otherwise as the programs above.
inline std::string boundedPreprocessorProgram(std::int64_t upper) {
    return filledIn(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> audio_signal, tensor<int32, [1]> audio_length) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"audio_signal", [1, 1]}}), ("RangeDims", {{"audio_signal", [[1, 1], [1, @UPPER@]]}})))] {
            tensor<fp32, [1, @HOPS@, 160]> hops = reshape(x = audio_signal, shape = tensor<int32, [3]>([1, @HOPS@, 160]))[name = string("hops")];
            tensor<fp32, [1, @HOPS@]> means = reduce_mean(x = hops, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))[name = string("means")];
            tensor<fp32, [1, 1, @HOPS@]> mel = expand_dims(x = means, axes = tensor<int32, [1]>([1]))[name = string("mel")];
            tensor<int32, [1]> mel_length = floor_div(x = audio_length, y = int32(160))[name = string("mel_length")];
    } -> (mel, mel_length);
}
)",
                    {{"@UPPER@", upper}, {"@HOPS@", upper / 160}});
}

inline std::string boundedEncoderProgram(std::int64_t upper) {
    const std::int64_t mel = upper / 160;
    const std::int64_t frames = (mel + 7) / 8;
    return filledIn(
        R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 1, @MEL@]> mel, tensor<int32, [1]> mel_length) {
            tensor<fp32, [1, 2, 1]> gains = const()[name = string("gains"), val = tensor<fp32, [1, 2, 1]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [1, 1, @PADDED@]> padded = pad(x = mel, pad = tensor<int32, [2]>([0, @PAD@]), mode = string("constant"), constant_val = fp32(0))[name = string("padded")];
            tensor<fp32, [1, @FRAMES@, 8]> groups = reshape(x = padded, shape = tensor<int32, [3]>([1, @FRAMES@, 8]))[name = string("groups")];
            tensor<fp32, [1, @FRAMES@]> means = reduce_mean(x = groups, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))[name = string("means")];
            tensor<fp32, [1, @FRAMES@]> scaled = mul(x = means, y = fp32(1000))[name = string("scaled")];
            tensor<fp32, [1, @FRAMES@]> codes = round(x = scaled)[name = string("codes")];
            tensor<fp32, [1, 1, @FRAMES@]> row = expand_dims(x = codes, axes = tensor<int32, [1]>([1]))[name = string("row")];
            tensor<fp32, [1, 2, @FRAMES@]> encoder = mul(x = row, y = gains)[name = string("encoder")];
            tensor<int32, [1]> rounded = add(x = mel_length, y = int32(7))[name = string("rounded")];
            tensor<int32, [1]> encoder_length = floor_div(x = rounded, y = int32(8))[name = string("encoder_length")];
    } -> (encoder, encoder_length);
}
)",
        {{"@MEL@", mel}, {"@PADDED@", frames * 8}, {"@PAD@", frames * 8 - mel}, {"@FRAMES@", frames}});
}

// Writes the whole set into `folder`, with the folder and file names of the real one. With
// `boundedWindow`, the preprocessor's length is flexible up to that many samples.
inline void writeSet(const std::filesystem::path& folder, bool wholeWindowJoint = false,
                     std::optional<std::int64_t> boundedWindow = std::nullopt) {
    WeightFileBuilder none;
    none.addFloats({0});
    WeightFileBuilder gains;
    gains.addFloats({1, 2});
    if (boundedWindow) {
        const std::string mel = "[1, 1, " + std::to_string(*boundedWindow / 160) + "]";
        writeProgram(folder / "Preprocessor.mlmodelc", boundedPreprocessorProgram(*boundedWindow),
                     {{"audio_signal", "Float32", "[1, 1]"}, {"audio_length", "Int32", "[1]"}},
                     {{"mel", "Float32", mel}, {"mel_length", "Int32", "[1]"}}, none.bytes());
        writeProgram(
            folder / "Encoder.mlmodelc", boundedEncoderProgram(*boundedWindow),
            {{"mel", "Float32", mel}, {"mel_length", "Int32", "[1]"}},
            {{"encoder", "Float32", "[1, 2, " + std::to_string((*boundedWindow / 160 + 7) / 8) + "]"},
             {"encoder_length", "Int32", "[1]"}},
            gains.bytes());
    } else {
        writeProgram(folder / "Preprocessor.mlmodelc", preprocessorProgram,
                     {{"audio_signal", "Float32", "[1, 240000]"}, {"audio_length", "Int32", "[1]"}},
                     {{"mel", "Float32", "[1, 1, 1500]"}, {"mel_length", "Int32", "[1]"}}, none.bytes());
        writeProgram(folder / "Encoder.mlmodelc", encoderProgram,
                     {{"mel", "Float32", "[1, 1, 1500]"}, {"mel_length", "Int32", "[1]"}},
                     {{"encoder", "Float32", "[1, 2, 188]"}, {"encoder_length", "Int32", "[1]"}},
                     gains.bytes());
    }
    WeightFileBuilder ones;
    ones.addHalves({1, 1, 1});
    writeProgram(folder / "Decoder.mlmodelc", decoderProgram,
                 {{"targets", "Int32", "[1, 1]"},
                  {"target_length", "Int32", "[1]"},
                  {"h_in", "Float32", "[2, 1, 3]"},
                  {"c_in", "Float32", "[2, 1, 3]"}},
                 {{"decoder", "Float32", "[1, 3, 1]"},
                  {"h_out", "Float32", "[2, 1, 3]"},
                  {"c_out", "Float32", "[2, 1, 3]"}},
                 ones.bytes());
    if (wholeWindowJoint)
        writeProgram(folder / "JointDecision.mlmodelc", wholeWindowJointProgram,
                     {{"encoder_output", "Float32", "[1, 2, 188]"}, {"decoder_step", "Float32", "[1, 3, 1]"}},
                     {{"token_id", "Int32", "[1, 1, 188]"},
                      {"token_prob", "Float32", "[1, 1, 188]"},
                      {"duration", "Int32", "[1, 1, 188]"}},
                     none.bytes());
    else
        writeProgram(folder / "JointDecision.mlmodelc", jointProgram,
                     {{"encoder_step", "Float32", "[1, 2, 1]"}, {"decoder_step", "Float32", "[1, 3, 1]"}},
                     {{"token_id", "Int32", "[1, 1, 1]"},
                      {"token_prob", "Float32", "[1, 1, 1]"},
                      {"duration", "Int32", "[1, 1, 1]"}},
                     none.bytes());
    writeFile(folder / "parakeet_vocab.json", vocabularyJson());
    writeFile(folder / "config.json", "{}\n");
}

} // namespace parakeet
} // namespace vell::test
