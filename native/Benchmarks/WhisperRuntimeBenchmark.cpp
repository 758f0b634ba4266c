// The Whisper runtime at the real sizes, on generated programs of the pinned packs' layout with
// fp16 weights (values are noise: only the work matters):
// - the audio encoders of small (12 layers, width 768, 80 bins) and turbo (32 layers, width
//   1280, 128 bins) on one 30 s window;
// - one decoder step of each (the window's embeddings bound once), against one pass over the
//   decoder's weight bytes in memory (target: a step within 2x of that pass);
// - 60 s of audio end to end at the turbo size (two windows of 100 tokens, no fallbacks; target:
//   within half of the client's 60 s final-pass time-out), with the process's peak resident
//   memory as the counter peak_rss_gb (target: at most 2.2 GB for the turbo set; run it alone,
//   --benchmark_filter=SixtySeconds, so that no other case's peak counts).
// Files are generated in a private temporary folder (TMPDIR) and removed at the end.

#include "BriefRun.hpp"
#include "CoreMLModel.hpp"
#include "VellPlatform/SpeechRuntime/WhisperCoreMLRuntime.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using vell::CoreMLModel;
using vell::MLDataType;
using vell::MLTensor;

// The one set of dimensions that every writer and benchmark below derives its shapes from. The
// width must divide evenly by the heads, because the writers compute width / heads in integers:
// 768 / 12 and 1280 / 20 both give 64. The same head count serves the encoder and the decoder.
struct Size {
    const char* name;
    int mels, width, encoderLayers, decoderLayers, heads, vocabulary;
};
constexpr Size kSmall{"small", 80, 768, 12, 12, 12, 51'865};
constexpr Size kTurbo{"turbo", 128, 1'280, 32, 4, 20, 51'866};
// Slots in the decoder's self-attention cache, and the length of both masks. A step's position
// must stay below it, since stepInputs uses the position as an index into the update mask.
constexpr int kCache = 224;

// A weight file written as it grows: 64-byte header, then per blob a 64-byte record and fp16 data.
class WeightWriter {
  public:
    // The blob count is known only at the end, so 64 zero bytes hold the header's place until
    // finish() writes over them. From here on offset_ mirrors the file's length by hand, and any
    // new write must advance it too.
    explicit WeightWriter(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        out_.write(std::string(64, '\0').data(), 64);
        offset_ = 64;
    }
    // n fp16 values of noise of about `scale`; returns the record's offset.
    uint64_t add(size_t n, float scale) {
        // The record's offset, not that of its data, is what the program text names. The first
        // blob's record is at 64, right after the header, and its data at 128.
        const uint64_t record = offset_;
        std::string meta(64, '\0');
        // Record fields are little-endian at fixed places: marker at 0, element type code at 4,
        // data size in bytes at 8, absolute data offset at 16. The rest stays zero.
        put(meta, 0, 0xDEADBEEFu, 4);
        put(meta, 4, 1, 4);
        put(meta, 8, n * 2, 8);
        put(meta, 16, record + 64, 8);
        out_.write(meta.data(), 64);
        // The whole blob is built in memory before it is written. The largest is turbo's embedding
        // table: 51,866 x 1,280 values of two bytes, about 133 MB.
        std::vector<uint16_t> data(n);
        for (auto& h : data) {
            // A linear congruential step that relies on unsigned wrap-around. The seed carries
            // over from blob to blob, so they differ, while each writer starts from the same seed
            // and so produces the same file on every run.
            seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
            // Sixteen of the upper bits are mapped to [-1, 1): 0 gives -1, 32768 gives 0 and 65535
            // just under 1.
            const float unit = static_cast<float>((seed_ >> 40) & 0xFFFF) / 32768.0f - 1.0f;
            h = vell::floatToHalf(unit * scale);
        }
        out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(n * 2));
        offset_ += 64 + n * 2;
        // Rounds up so that the next record starts on a 64-byte boundary. The 80 x 201 mel bank
        // takes 32,160 data bytes plus 64 for its record, 32,224 in all, so 32 zero bytes follow
        // to reach 32,256. An offset already on a boundary gets none.
        const uint64_t padded = (offset_ + 63) / 64 * 64;
        out_.write(std::string(padded - offset_, '\0').data(),
                   static_cast<std::streamsize>(padded - offset_));
        offset_ = padded;
        ++count_;
        return record;
    }
    // Goes back to fill in the header, so it must run once, after the last add(). Stream errors
    // persist, so the single check after close() also catches a failed open or any earlier failed
    // write, such as on a full disk.
    void finish() {
        std::string header(64, '\0');
        put(header, 0, count_, 4);
        put(header, 4, 2, 4);
        out_.seekp(0);
        out_.write(header.data(), 64);
        out_.close();
        if (!out_) std::abort();
    }

  private:
    // Writes the low bytes of v, least significant first, whatever the host's byte order. The
    // string must already reach at + bytes, as nothing here grows it.
    static void put(std::string& s, size_t at, uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k)
            s[at + static_cast<size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
    }
    std::ofstream out_;
    uint64_t offset_ = 0;
    uint32_t count_ = 0;
    uint64_t seed_ = 0x5EED;
};

// Program text with weights from the folder's weight file.
class ProgramText {
  public:
    // Opening the stream does not create directories, so the caller must have made the weights
    // folder first; each write function does so just before constructing this.
    ProgramText(const fs::path& folder) : weights_(folder / "weights" / "weight.bin") {}

    // Appends the noise to the weight file and declares a constant pointing at its record, so text
    // and file cannot drift apart. It returns the name for use as an operand. The shape's product
    // is the value count: {80, 201} gives 16,080.
    std::string weight(const std::string& name, const std::vector<int64_t>& shape, float scale) {
        size_t n = 1;
        for (const auto d : shape)
            n *= static_cast<size_t>(d);
        const auto offset = weights_.add(n, scale);
        const std::string type = "tensor<fp16, " + dims(shape) + ">";
        line(type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type +
             "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
             std::to_string(offset) + ")))]");
        return name;
    }
    // `name` = op(arguments) of the given type.
    std::string op(const std::string& name, const std::string& type, const std::string& call) {
        // Returning the name lets calls nest. C++ evaluates arguments before the call, so an
        // operation built inside the call string adds its line first, and the text defines each
        // value before it is used.
        line(type + " " + name + " = " + call + "[name = string(\"" + name + "\")]");
        return name;
    }
    void line(const std::string& text) { body_ += "            " + text + ";\n"; }
    // Closes the weight file as well as the text, so no weight() may follow. Calling it inside the
    // writeProgram() argument means the weights are complete on disk before model.mil is written.
    std::string finish(const std::string& signature, const std::string& outputs) {
        weights_.finish();
        return "program(1.0)\n{\n    func main<ios17>(" + signature + ") {\n" + body_ + "    } -> (" +
               outputs + ");\n}\n";
    }

    // An empty text marks the first entry, which takes no comma. An empty shape gives "[]", the
    // form of a scalar.
    static std::string dims(const std::vector<int64_t>& shape) {
        std::string text;
        for (const auto d : shape)
            text.append(text.empty() ? "" : ", ").append(std::to_string(d));
        return "[" + text + "]";
    }

  private:
    WeightWriter weights_;
    std::string body_;
};

std::string f16(const std::vector<int64_t>& shape) {
    return "tensor<fp16, " + ProgramText::dims(shape) + ">";
}
// The type's length comes from the list itself, so the two agree: {0, 1} becomes tensor<int32,
// [2]>([0, 1]).
std::string ints(const std::vector<int64_t>& values) {
    return "tensor<int32, [" + std::to_string(values.size()) + "]>(" + ProgramText::dims(values) + ")";
}

void writeMetadata(const fs::path& folder, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs) {
    // The result is an array holding one object with the two schemas, each entry carrying a name
    // only. The names must match the program's inputs and outputs, or the model is refused on
    // loading.
    nlohmann::json in = nlohmann::json::array(), out = nlohmann::json::array();
    for (const auto& name : inputs)
        in.push_back({{"name", name}});
    for (const auto& name : outputs)
        out.push_back({{"name", name}});
    std::ofstream(folder / "metadata.json")
        << nlohmann::json::array({{{"inputSchema", in}, {"outputSchema", out}}});
}

void writeProgram(const fs::path& folder, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anyone loads it.
    std::ofstream(folder / "model.mil") << text;
}

// The standard log-mel recipe: Hann-windowed DFT as two convolutions, power, mel bank, log10,
// clamp and scale.
void writeMel(const fs::path& root, const Size& size) {
    const fs::path folder = root / "MelSpectrogram.mlmodelc";
    fs::create_directories(folder / "weights");
    ProgramText p(folder);
    const std::string m = std::to_string(size.mels);
    p.weight("dft_real", {201, 1, 400}, 1.0f);
    p.weight("dft_imaginary", {201, 1, 400}, 1.0f);
    p.weight("bank", {size.mels, 201}, 0.01f);
    p.op("audio16", "tensor<fp16, [480000]>", "cast(x = audio, dtype = string(\"fp16\"))");
    // Reflecting 200 samples on each side centres the frames on their hops. With a window of 400
    // and a hop of 160, the convolution below yields (480,400 - 400) / 160 + 1 = 3,001 frames.
    p.op("padded", "tensor<fp16, [480400]>",
         "pad(x = audio16, pad = " + ints({200, 200}) + ", mode = string(\"reflect\"))");
    p.op("framed", f16({1, 1, 480400}), "expand_dims(x = padded, axes = " + ints({0, 1}) + ")");
    // Each part is a convolution with 201 filters, one per frequency from 0 to half of 400.
    // Squaring both and adding gives the power, with no complex type needed.
    for (const char* part : {"real", "imaginary"}) {
        p.op(part, f16({1, 201, 3001}),
             std::string("conv(x = framed, weight = dft_") + part + ", strides = " + ints({160}) +
                 ", pad_type = string(\"valid\"))");
        p.op(std::string(part) + "_power", f16({1, 201, 3001}), std::string("square(x = ") + part + ")");
    }
    p.op("power", f16({1, 201, 3001}), "add(x = real_power, y = imaginary_power)");
    // Drops the last of the 3,001 frames, because the encoder takes exactly 3,000.
    p.op("kept", f16({1, 201, 3000}),
         "slice_by_index(x = power, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 201, 3000}) + ")");
    p.op("plane", f16({201, 3000}), "squeeze(x = kept, axes = " + ints({0}) + ")");
    p.op("mel", f16({size.mels, 3000}), "matmul(x = bank, y = plane)");
    // Keeps the logarithm away from zero, and from the negative sums that a noise bank can give.
    // The constant is tiny but still above zero in fp16, where it becomes a subnormal.
    p.op("floored", f16({size.mels, 3000}), "maximum(x = mel, y = fp16(0.0000001))");
    p.op("natural", f16({size.mels, 3000}), "log(x = floored)");
    // Turns the natural logarithm into base 10, as 0.4343 is about 1 / ln 10.
    p.op("decimal", f16({size.mels, 3000}), "mul(x = natural, y = fp16(0.4343))");
    p.op("top", "tensor<fp16, []>", "reduce_max(x = decimal)");
    // Limits the range to 8 decades below the window's loudest value. With a top of 1, the floor
    // is -7, and the shift and scale below map the two to 1.25 and -0.75.
    p.op("lowest", "tensor<fp16, []>", "sub(x = top, y = fp16(8.0))");
    p.op("clamped", f16({size.mels, 3000}), "maximum(x = decimal, y = lowest)");
    p.op("shifted", f16({size.mels, 3000}), "add(x = clamped, y = fp16(4.0))");
    p.op("scaled", f16({size.mels, 3000}), "mul(x = shifted, y = fp16(0.25))");
    p.op("melspectrogram_features", f16({1, size.mels, 1, 3000}),
         "reshape(x = scaled, shape = " + ints({1, size.mels, 1, 3000}) + ")");
    writeProgram(folder, p.finish("tensor<fp32, [480000]> audio", "melspectrogram_features"));
    writeMetadata(folder, {"audio"}, {"melspectrogram_features"});
}

// Pre-norm layers over [1, width, 1, frames]: 1x1 convolutions for the projections, heads as
// [1, heads, width / heads, frames].
void writeEncoder(const fs::path& root, const Size& size) {
    const fs::path folder = root / "AudioEncoder.mlmodelc";
    fs::create_directories(folder / "weights");
    ProgramText p(folder);
    const int64_t w = size.width, t = 1500, h = size.heads, d = w / h;
    // Noise weights shrink with the square root of their input count, so a sum over many inputs
    // does not grow with the width and activations stay within fp16's range.
    const float scale = 1.0f / std::sqrt(static_cast<float>(w));
    const std::string seq = f16({1, w, 1, t});
    p.weight("stem1_w", {w, size.mels, 1, 3}, scale);
    p.weight("stem1_b", {w}, 0.01f);
    // Kernel 3, stride 1 and one frame of padding on each side keep all 3,000 frames. The second
    // stem convolution differs in its stride of 2, which halves them to the 1,500 that t stands
    // for.
    p.op("stem1", f16({1, w, 1, 3000}),
         "conv(x = melspectrogram_features, weight = stem1_w, bias = stem1_b, strides = " + ints({1, 1}) +
             ", pad_type = string(\"custom\"), pad = " + ints({0, 0, 1, 1}) + ")");
    p.op("stem1_g", f16({1, w, 1, 3000}), "gelu(x = stem1)");
    p.weight("stem2_w", {w, w, 1, 3}, scale);
    p.weight("stem2_b", {w}, 0.01f);
    p.op("stem2", seq,
         "conv(x = stem1_g, weight = stem2_w, bias = stem2_b, strides = " + ints({1, 2}) +
             ", pad_type = string(\"custom\"), pad = " + ints({0, 0, 1, 1}) + ")");
    p.op("stem2_g", seq, "gelu(x = stem2)");
    p.weight("positions", {1, w, 1, t}, 0.1f);
    std::string x = p.op("x_in", seq, "add(x = stem2_g, y = positions)");
    // A 1x1 convolution is a linear map applied to each frame separately. Its weight shape puts
    // outputs before inputs, and the parameters follow that order, so swapping them matters in the
    // feed-forward part, where the two differ.
    const auto conv = [&](const std::string& name, const std::string& input, int64_t out, int64_t in) {
        p.weight(name + "_w", {out, in, 1, 1}, 1.0f / std::sqrt(static_cast<float>(in)));
        p.weight(name + "_b", {out}, 0.01f);
        return p.op(name, f16({1, out, 1, t}),
                    "conv(x = " + input + ", weight = " + name + "_w, bias = " + name + "_b)");
    };
    // Axis 1 is the width, so each frame is normalised by itself; gamma and beta hold one value
    // per channel.
    const auto norm = [&](const std::string& name, const std::string& input) {
        p.weight(name + "_g", {w}, 1.0f);
        p.weight(name + "_b", {w}, 0.01f);
        return p.op(name, seq,
                    "layer_norm(x = " + input + ", axes = " + ints({1}) + ", gamma = " + name +
                        "_g, beta = " + name + "_b, epsilon = fp16(0.00001))");
    };
    for (int l = 0; l < size.encoderLayers; ++l) {
        const std::string n = std::string("l").append(std::to_string(l)).append("_");
        const std::string a = norm(n + "ln1", x);
        // The query is scaled by 1 / sqrt(64) = 0.125 before the product rather than the scores
        // after it. The result is the same, but the sums stay smaller in fp16.
        p.op(n + "q", seq,
             "mul(x = " + conv(n + "qp", a, w, w) + ", y = fp16(" + std::to_string(1.0 / std::sqrt(d)) +
                 "))");
        conv(n + "k", a, w, w);
        conv(n + "v", a, w, w);
        for (const char* part : {"q", "k", "v"})
            p.op(n + part + "h", f16({1, h, d, t}),
                 "reshape(x = " + n + part + ", shape = " + ints({1, h, d, t}) + ")");
        // Transposing the query gives a frames x frames table per head, with queries as rows and
        // keys as columns; softmax then runs over the keys. This is the encoder's largest
        // intermediate: 20 x 1,500 x 1,500 = 45 million values per turbo layer.
        p.op(n + "scores", f16({1, h, t, t}),
             "matmul(x = " + n + "qh, y = " + n + "kh, transpose_x = bool(true))");
        p.op(n + "weights", f16({1, h, t, t}), "softmax(x = " + n + "scores, axis = int32(-1))");
        // Values are [d, frames], so the weights are transposed to line up the key frames. Each
        // output column is one query frame's weighted sum.
        p.op(n + "mixed", f16({1, h, d, t}),
             "matmul(x = " + n + "vh, y = " + n + "weights, transpose_y = bool(true))");
        p.op(n + "attended", seq, "reshape(x = " + n + "mixed, shape = " + ints({1, w, 1, t}) + ")");
        const std::string o = conv(n + "o", n + "attended", w, w);
        // x names the running residual. The norms read it before it is reassigned, so each
        // sub-layer adds its result to its own unnormalised input.
        x = p.op(n + "res1", seq, "add(x = " + x + ", y = " + o + ")");
        const std::string b = norm(n + "ln2", x);
        const std::string up = conv(n + "fc1", b, 4 * w, w);
        p.op(n + "act", f16({1, 4 * w, 1, t}), "gelu(x = " + up + ")");
        const std::string down = conv(n + "fc2", n + "act", w, 4 * w);
        x = p.op(n + "res2", seq, "add(x = " + x + ", y = " + down + ")");
    }
    p.weight("final_g", {w}, 1.0f);
    p.weight("final_b", {w}, 0.01f);
    p.op("encoder_output_embeds", seq,
         "layer_norm(x = " + x + ", axes = " + ints({1}) +
             ", gamma = final_g, beta = final_b, epsilon = fp16(0.00001))");
    writeProgram(
        folder, p.finish(f16({1, size.mels, 1, 3000}) + " melspectrogram_features", "encoder_output_embeds"));
    writeMetadata(folder, {"melspectrogram_features"}, {"encoder_output_embeds"});
}

// The packs' decoder signature: one token per run, self-attention over the caches with the
// masks, cross-attention over the bound embeddings, logits through the tied embedding table.
void writeDecoder(const fs::path& root, const Size& size) {
    const fs::path folder = root / "TextDecoder.mlmodelc";
    fs::create_directories(folder / "weights");
    ProgramText p(folder);
    const int64_t w = size.width, h = size.heads, d = w / h, s = kCache, t = 1500,
                  layers = size.decoderLayers;
    const std::string row = f16({1, w});
    p.weight("embed", {size.vocabulary, w}, 0.05f);
    p.weight("positions", {448, w}, 0.05f);
    p.op("token", row, "gather(x = embed, indices = input_ids, axis = int32(0))");
    // The cache length doubles as the new token's position, so it picks the row of the position
    // table.
    p.op("place", row, "gather(x = positions, indices = cache_length, axis = int32(0))");
    std::string x = p.op("x_in", row, "add(x = token, y = place)");
    p.op("update4", f16({1, 1, 1, s}),
         "reshape(x = kv_cache_update_mask, shape = " + ints({1, 1, 1, s}) + ")");
    // The update mask holds 1 at the slot being written, so this one holds 0 there and 1
    // elsewhere. Together they replace one cache column with plain arithmetic instead of an
    // indexed write.
    p.op("keep4", f16({1, 1, 1, s}), "sub(x = fp16(1.0), y = update4)");
    p.op("padding4", f16({1, 1, 1, s}),
         "reshape(x = decoder_key_padding_mask, shape = " + ints({1, 1, 1, s}) + ")");
    // The embeddings become one row per audio frame, the layout that the cross-attention's linear
    // maps expect.
    p.op("memory", f16({w, t}), "reshape(x = encoder_output_embeds, shape = " + ints({w, t}) + ")");
    p.op("memory_t", f16({t, w}), "transpose(x = memory, perm = " + ints({1, 0}) + ")");
    const auto linear = [&](const std::string& name, const std::string& input, int64_t out, int64_t in,
                            const std::vector<int64_t>& shape) {
        p.weight(name + "_w", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        p.weight(name + "_b", {out}, 0.01f);
        return p.op(name, f16(shape),
                    "linear(x = " + input + ", weight = " + name + "_w, bias = " + name + "_b)");
    };
    const auto norm = [&](const std::string& name, const std::string& input) {
        p.weight(name + "_g", {w}, 1.0f);
        p.weight(name + "_b", {w}, 0.01f);
        return p.op(name, row,
                    "layer_norm(x = " + input + ", axes = " + ints({1}) + ", gamma = " + name +
                        "_g, beta = " + name + "_b, epsilon = fp16(0.00001))");
    };
    const std::string invRoot = "fp16(" + std::to_string(1.0 / std::sqrt(d)) + ")";
    std::string keys, values;
    for (int64_t l = 0; l < layers; ++l) {
        const std::string n = std::string("l").append(std::to_string(l)).append("_");
        const std::string a = norm(n + "ln1", x);
        p.op(n + "q", row, "mul(x = " + linear(n + "qp", a, w, w, {1, w}) + ", y = " + invRoot + ")");
        linear(n + "k", a, w, w, {1, w});
        linear(n + "v", a, w, w, {1, w});
        // Collects this step's projections only, not the merged caches. The caller gets one new
        // column per layer and stores it itself.
        keys.append(keys.empty() ? "" : ", ").append(n).append("k");
        values.append(values.empty() ? "" : ", ").append(n).append("v");
        for (const char* part : {"k", "v"}) {
            const std::string cache = std::string(part) == "k" ? "key_cache" : "value_cache";
            // All layers share one cache tensor, stacked along the channels. Layer 1 of turbo
            // reads channels 1,280 up to 2,560.
            p.op(n + part + "_old", f16({1, w, 1, s}),
                 "slice_by_index(x = " + cache + ", begin = " + ints({0, l * w, 0, 0}) +
                     ", end = " + ints({1, (l + 1) * w, 1, s}) + ")");
            p.op(n + part + "4", f16({1, w, 1, 1}),
                 "reshape(x = " + n + part + ", shape = " + ints({1, w, 1, 1}) + ")");
            // Old columns survive everywhere but in the updated slot, and the new column,
            // broadcast over the slots, survives only there. At position 40 the sum holds old
            // columns in the other slots and the new one at 40, so the token also attends to
            // itself.
            p.op(n + part + "_kept", f16({1, w, 1, s}), "mul(x = " + n + part + "_old, y = keep4)");
            p.op(n + part + "_new", f16({1, w, 1, s}), "mul(x = " + n + part + "4, y = update4)");
            p.op(n + part + "_all", f16({1, w, 1, s}),
                 "add(x = " + n + part + "_kept, y = " + n + part + "_new)");
            p.op(n + part + "h", f16({1, h, d, s}),
                 "reshape(x = " + n + part + "_all, shape = " + ints({1, h, d, s}) + ")");
        }
        p.op(n + "qh", f16({1, h, 1, d}), "reshape(x = " + n + "q, shape = " + ints({1, h, 1, d}) + ")");
        p.op(n + "scores", f16({1, h, 1, s}), "matmul(x = " + n + "qh, y = " + n + "kh)");
        // The padding mask is added before the softmax: 0 leaves a slot as it is, and a large
        // negative value pushes its weight to practically zero.
        p.op(n + "masked", f16({1, h, 1, s}), "add(x = " + n + "scores, y = padding4)");
        p.op(n + "weights", f16({1, h, 1, s}), "softmax(x = " + n + "masked, axis = int32(-1))");
        p.op(n + "mixed", f16({1, h, 1, d}),
             "matmul(x = " + n + "weights, y = " + n + "vh, transpose_y = bool(true))");
        p.op(n + "attended", row, "reshape(x = " + n + "mixed, shape = " + ints({1, w}) + ")");
        x = p.op(n + "res1", row,
                 "add(x = " + x + ", y = " + linear(n + "o", n + "attended", w, w, {1, w}) + ")");
        // Cross-attention: its keys and values read only the embeddings, so bind() makes them once.
        const std::string c = norm(n + "ln2", x);
        p.op(n + "cq", row, "mul(x = " + linear(n + "cqp", c, w, w, {1, w}) + ", y = " + invRoot + ")");
        for (const char* part : {"ck", "cv"}) {
            // Projects all 1,500 frames rather than one token's row, which makes it the costly
            // part of cross-attention. It must depend on no per-step input, or binding could not
            // compute it ahead.
            linear(n + part, "memory_t", w, w, {t, w});
            p.op(n + part + "t", f16({w, t}), "transpose(x = " + n + part + ", perm = " + ints({1, 0}) + ")");
            p.op(n + part + "h", f16({1, h, d, t}),
                 "reshape(x = " + n + part + "t, shape = " + ints({1, h, d, t}) + ")");
        }
        p.op(n + "cqh", f16({1, h, 1, d}), "reshape(x = " + n + "cq, shape = " + ints({1, h, 1, d}) + ")");
        p.op(n + "cscores", f16({1, h, 1, t}), "matmul(x = " + n + "cqh, y = " + n + "ckh)");
        p.op(n + "cweights", f16({1, h, 1, t}), "softmax(x = " + n + "cscores, axis = int32(-1))");
        p.op(n + "cmixed", f16({1, h, 1, d}),
             "matmul(x = " + n + "cweights, y = " + n + "cvh, transpose_y = bool(true))");
        p.op(n + "cattended", row, "reshape(x = " + n + "cmixed, shape = " + ints({1, w}) + ")");
        x = p.op(n + "res2", row,
                 "add(x = " + x + ", y = " + linear(n + "co", n + "cattended", w, w, {1, w}) + ")");
        const std::string b = norm(n + "ln3", x);
        p.op(n + "act", f16({1, 4 * w}), "gelu(x = " + linear(n + "fc1", b, 4 * w, w, {1, 4 * w}) + ")");
        x = p.op(n + "res3", row,
                 "add(x = " + x + ", y = " + linear(n + "fc2", n + "act", w, 4 * w, {1, w}) + ")");
    }
    const std::string last = norm("final", x);
    // The embedding table is [vocabulary, width], which is also the [outputs, inputs] layout that
    // linear takes, so the same constant serves the lookup and the logits without a second copy.
    p.op("scores", f16({1, size.vocabulary}), "linear(x = " + last + ", weight = embed)");
    p.op("logits", f16({1, 1, size.vocabulary}),
         "reshape(x = scores, shape = " + ints({1, 1, size.vocabulary}) + ")");
    for (const auto& [name, list] : {std::pair{std::string("key_cache_updates"), keys},
                                     std::pair{std::string("value_cache_updates"), values}}) {
        // Joins the layers' rows in layer order without interleaving, so each layer's block lands
        // at the same channels that its cache slice reads.
        p.op(name + "_flat", f16({1, layers * w}),
             "concat(values = (" + list + "), axis = int32(1), interleave = bool(false))");
        p.op(name, f16({1, layers * w, 1, 1}),
             "reshape(x = " + name + "_flat, shape = " + ints({1, layers * w, 1, 1}) + ")");
    }
    const std::string signature = "tensor<int32, [1]> cache_length, " + f16({1, s}) +
                                  " decoder_key_padding_mask, " + f16({1, w, 1, t}) +
                                  " encoder_output_embeds, tensor<int32, [1]> input_ids, " +
                                  f16({1, layers * w, 1, s}) + " key_cache, " + f16({1, s}) +
                                  " kv_cache_update_mask, " + f16({1, layers * w, 1, s}) + " value_cache";
    writeProgram(folder, p.finish(signature, "logits, key_cache_updates, value_cache_updates"));
    writeMetadata(folder,
                  {"cache_length", "decoder_key_padding_mask", "encoder_output_embeds", "input_ids",
                   "key_cache", "kv_cache_update_mask", "value_cache"},
                  {"logits", "key_cache_updates", "value_cache_updates"});
}

// One generated pack per size, made on first use and removed at exit.
class Packs {
  public:
    // The map entry starts as an empty path, which marks a pack not yet made. Entries are keyed by
    // the size's name, and map nodes do not move, so the returned reference stays valid.
    // Benchmarks call this before their timed loop, which keeps the generation out of the measured
    // time.
    static const fs::path& folder(const Size& size) {
        static Packs packs;
        auto& made = packs.made_[size.name];
        if (made.empty()) {
            made = packs.root_ / size.name;
            fs::create_directories(made);
            writeMel(made, size);
            writeEncoder(made, size);
            writeDecoder(made, size);
        }
        return made;
    }
    ~Packs() {
        // The overload taking an error code does not throw on a file system error, as an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

  private:
    Packs() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
        // then holds the real folder's name.
        std::string pattern = (fs::temp_directory_path() / "vell-whisper-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
    }
    fs::path root_;
    std::map<std::string, fs::path> made_;
};

MLTensor noise(MLDataType type, std::vector<int64_t> shape, float scale) {
    MLTensor tensor = MLTensor::zeros(type, std::move(shape));
    // The seed restarts on each call, so inputs are the same from run to run, and two tensors of
    // one shape and scale are equal, as the two caches below are.
    uint64_t seed = 7;
    for (float& v : tensor.floats) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The values are held as float whatever the type, so each is rounded to one that the
        // declared type can represent.
        v = vell::roundToFloatType(scale * (static_cast<float>((seed >> 40) & 0xFFFF) / 32768.0f - 1.0f),
                                   type);
    }
    return tensor;
}

double peakResidentGigabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // VmHWM is the process's highest resident size so far, in kB; 2,000,000 kB gives 2.048. It
    // never goes down, so it covers everything the process did before, including generating the
    // pack. Without such a line the result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0 / 1e9;
    return 0;
}

void BM_Encoder(benchmark::State& state, Size size) {
    const auto encoder = CoreMLModel::load(Packs::folder(size) / "AudioEncoder.mlmodelc");
    const MLTensor mel = noise(MLDataType::float16, {1, size.mels, 1, 3000}, 1.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder->predict({{"melspectrogram_features", mel}}));
}

// Builds all of a step's inputs but the embeddings, which are bound separately. The position must
// lie in 0 to 223.
std::map<std::string, MLTensor> stepInputs(const Size& size, int position) {
    const int64_t cache = static_cast<int64_t>(size.decoderLayers) * size.width;
    std::map<std::string, MLTensor> inputs;
    // The token only has to be a valid row of the embedding table, and this one is below both
    // vocabularies.
    inputs["input_ids"] = MLTensor::intTensor(MLDataType::int32, {1}, {50'258});
    inputs["cache_length"] = MLTensor::intTensor(MLDataType::int32, {1}, {position});
    inputs["key_cache"] = noise(MLDataType::float16, {1, cache, 1, kCache}, 1.0f);
    inputs["value_cache"] = noise(MLDataType::float16, {1, cache, 1, kCache}, 1.0f);
    MLTensor update = MLTensor::zeros(MLDataType::float16, {1, kCache});
    update.floats[static_cast<size_t>(position)] = 1;
    MLTensor padding = MLTensor::zeros(MLDataType::float16, {1, kCache});
    // Slots after the current one are masked, and the current one stays visible because the step
    // writes it. Position 40 leaves 41 slots open and closes 183. The value fits in fp16, whose
    // limit is 65,504.
    for (int k = position + 1; k < kCache; ++k)
        padding.floats[static_cast<size_t>(k)] = -10'000;
    inputs["kv_cache_update_mask"] = std::move(update);
    inputs["decoder_key_padding_mask"] = std::move(padding);
    return inputs;
}

void BM_DecoderStep(benchmark::State& state, Size size) {
    const auto decoder = CoreMLModel::load(Packs::folder(size) / "TextDecoder.mlmodelc");
    // Binding outside the loop keeps the cross-attention's keys and values out of the timed step,
    // as they are computed once per audio window.
    const auto bound = decoder->bind(
        {{"encoder_output_embeds", noise(MLDataType::float16, {1, size.width, 1, 1500}, 1.0f)}});
    // Nothing is fed back between iterations, so each one repeats the same step at position 40 and
    // the timings are comparable.
    const auto inputs = stepInputs(size, 40);
    for (auto _ : state)
        benchmark::DoNotOptimize(decoder->predict(inputs, *bound));
    state.counters["weight_gb"] = static_cast<double>(decoder->constantBytes()) / 1e9;
}

// The yardstick: one pass over the decoder's weight bytes, held in memory as the model holds them.
void BM_DecoderWeightRead(benchmark::State& state, Size size) {
    const fs::path file = Packs::folder(size) / "TextDecoder.mlmodelc" / "weights" / "weight.bin";
    std::ifstream in(file, std::ios::binary);
    // Takes in the whole file, so the header, records and padding count too; next to the weights
    // they are negligible.
    std::vector<uint16_t> bytes(fs::file_size(file) / 2);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() * 2));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const uint16_t v : bytes)
            sum += v;
        // Without this use of the sum the compiler could drop the whole loop. A 64-bit sum has
        // ample room for these 16-bit values.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size() * 2));
}

void BM_SixtySecondsEndToEnd(benchmark::State& state, Size size) {
    vell::WhisperRuntimeConfiguration configuration;
    configuration.modelFolder = Packs::folder(size);
    vell::WhisperCoreMLRuntime runtime(configuration);
    runtime.loadModels(false);
    // Decoding needs ids to text only; a byte-for-id table stands in for the vocabulary.
    struct NumberTokenizer final : vell::WhisperTokenizer {
        // Every id here is below turbo's vocabulary of 51,866, so each one has a row in the
        // generated embedding table and a logit.
        vell::WhisperSpecialTokens special{50'257, 50'259, 50'363, 50'364, 50'257, 50'362,
                                           50'258, 50'365, 50'360, 50'359, 220};
        std::vector<vell::WhisperTokenId> languages{50'259};
        std::vector<vell::WhisperTokenId> encode(std::string_view) const override { return {}; }
        std::string decode(std::span<const vell::WhisperTokenId> ids) const override {
            std::string text;
            for (const auto id : ids)
                text.append(" ").append(std::to_string(id));
            return text;
        }
        std::optional<vell::WhisperTokenId> tokenToId(std::string_view) const override {
            return std::nullopt;
        }
        std::optional<std::string> idToToken(vell::WhisperTokenId) const override { return std::nullopt; }
        const vell::WhisperSpecialTokens& specialTokens() const override { return special; }
        const std::vector<vell::WhisperTokenId>& languageTokens() const override { return languages; }
        vell::WhisperWordSplit splitToWordTokens(std::span<const vell::WhisperTokenId>) const override {
            return {};
        }
    };
    runtime.setTokenizer(std::make_shared<NumberTokenizer>());
    vell::WhisperDecodingOptions options;
    // Noise weights decide nothing: every window samples 100 tokens once.
    options.sampleLength = 104;
    // With no fallbacks a window is decoded once. Otherwise noise output could set off retries at
    // other temperatures, and the amount of work would vary.
    options.temperatureFallbackCount = 0;
    // Clears the optional, so there is no limit by which a noise window could be judged silent and
    // passed over.
    options.noSpeechThreshold.reset();
    // 960,000 samples at 16 kHz, exactly two windows of 480,000.
    const MLTensor audio = noise(MLDataType::float32, {60 * 16'000}, 0.3f);
    for (auto _ : state)
        benchmark::DoNotOptimize(runtime.transcribe(audio.floats, options));
    // Read after the loop, since the peak must include the transcription itself.
    state.counters["peak_rss_gb"] = peakResidentGigabytes();
}

// The encoder cases fix their iteration count because one pass is long; the decoder cases leave it
// to the library, which repeats until the timing is steady.
BENCHMARK_CAPTURE(BM_Encoder, small, kSmall)->Unit(benchmark::kMillisecond)->Iterations(vell::bench::sized(2, 1));
BENCHMARK_CAPTURE(BM_Encoder, turbo, kTurbo)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DecoderStep, small, kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecoderWeightRead, small, kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecoderStep, turbo, kTurbo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecoderWeightRead, turbo, kTurbo)->Unit(benchmark::kMillisecond);
// Last, so its peak is the turbo set's and not the small one's.
BENCHMARK_CAPTURE(BM_SixtySecondsEndToEnd, turbo, kTurbo)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
