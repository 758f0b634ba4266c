// The numeric kernels at the real models' sizes, each against its yardstick:
// - a synthetic encoder of the Parakeet size (24 conformer blocks, width 1,024, feed-forward
//   4,096, 8 heads, depthwise kernel 9, int8 matrices with a scale per row) over 15 s (188
//   frames) and 10 min (7,500 frames), with 8 and 2 threads, against the bare fp32 sgemm calls of
//   the same shapes; counters give the real-time factor, the peak resident memory of the run
//   (load included) and the weight bytes;
// - a 32-block width-1,280 fp16 transformer encoder over one 30-s window (1,500 frames);
// - a 4-layer width-1,280 fp16 decoder step (self attention over 64 cached tokens, cross
//   attention over 1,500 frames, feed-forward, and the 51,866-token projection) against one read
//   of as many bytes as its weights.
// Weights are random, generated in a private temporary folder and removed at the end. The run
// names the OpenBLAS kernel that served it. Models are large: run these once, not in loops.

#include "BriefRun.hpp"
#include "CoreMLModel.hpp"
#include "MLThreads.hpp"
#include "SyntheticEncoder.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cblas.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using vell::test::EncoderDesign;

// Set in main before any benchmark runs; each model is generated in a subfolder of it.
fs::path gFolder;

// Turns frames into seconds of audio: 188 frames are 15.04 s and 7,500 frames are 600 s.
constexpr double kSecondsPerEncoderFrame = 0.08; // Parakeet: 8x subsampled 10-ms features
constexpr double kWindowSeconds = 30;

// Fields not set here keep EncoderDesign's defaults. The width must divide evenly by the heads:
// 1,024 / 8 gives 128 per head.
EncoderDesign parakeetDesign(int64_t frames) {
    EncoderDesign d;
    d.blocks = 24;
    d.width = 1024;
    d.feedForward = 4096;
    d.heads = 8;
    d.kernel = 9;
    d.frames = frames;
    return d;
}

// Each head gets 1,280 / 20 = 64 values. Clearing conformer also makes runSgemm use one
// feed-forward per block and no convolution products, and the fp16 activation makes encoder()
// build a float16 input.
EncoderDesign whisperDesign() {
    EncoderDesign d;
    d.blocks = 32;
    d.width = 1280;
    d.feedForward = 5120;
    d.heads = 20;
    d.frames = 1500;
    d.conformer = false;
    d.quantized = false;
    d.activation = "fp16";
    return d;
}

// Peak resident memory since the last reset, in bytes (VmHWM).
uint64_t peakResidentBytes() {
    // The kernel reports this value in kB, hence the factor 1,024. Skipping the six characters of
    // the label leaves blanks, the number and the unit; stoull skips the first and stops at the
    // last. Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void resetPeakResident() {
    // Writing 5 makes the kernel lower VmHWM to the current resident size. The temporary stream
    // closes at the end of the statement, so the write is done on return. A failed write goes
    // unnoticed, and the peak then still covers earlier work.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One loaded encoder at a time: the previous one is freed before the next is generated.
struct LoadedEncoder {
    // Empty while nothing is loaded.
    std::string key;
    std::shared_ptr<const vell::CoreMLModel> model;
    std::map<std::string, vell::MLTensor> inputs;
    uint64_t weightBytes = 0;
    uint64_t peakAfterLoad = 0;
};

// Global rather than local to encoder(), because decoder() empties it as well.
LoadedEncoder gEncoder;

// Returns the cached encoder if the key matches, and otherwise frees it, generates the new one and
// loads it. Only the key is compared, so it must differ whenever the design does. The reference is
// to gEncoder itself: a later call with another key replaces what it refers to.
LoadedEncoder& encoder(const std::string& key, const EncoderDesign& design) {
    LoadedEncoder& loaded = gEncoder;
    if (loaded.key == key) return loaded;
    loaded = LoadedEncoder{};
    const fs::path folder = gFolder / key;
    const auto generated = vell::test::makeSyntheticEncoder(design, folder);
    // Reset after generation and before loading, so that the generator's own peak is not counted
    // but the load is.
    resetPeakResident();
    loaded.model = vell::CoreMLModel::fromProgram(generated.program, folder);
    // The weights are large, so the files go as soon as the model is loaded. The model must
    // therefore be able to predict without opening them again.
    fs::remove_all(folder);
    const auto type = design.activation == "fp16" ? vell::MLDataType::float16 : vell::MLDataType::float32;
    std::vector<float> x(static_cast<size_t>(design.frames * design.width));
    // Fills the input with repeatable values from -2 to 2. For k = 1, 7919 % 2001 is 1916, less
    // 1000 is 916, and over 500 is 1.832.
    for (size_t k = 0; k < x.size(); ++k)
        x[k] = static_cast<float>(static_cast<int>(k * 7919 % 2001) - 1000) / 500.0f;
    loaded.inputs["x"] = vell::MLTensor::floatTensor(type, {1, design.frames, design.width}, std::move(x));
    // All true, one byte per entry here, and quadratic in the frames: 7,500 frames make 56,250,000
    // entries.
    loaded.inputs["m"] = vell::MLTensor::boolTensor(
        {design.frames, design.frames},
        std::vector<uint8_t>(static_cast<size_t>(design.frames * design.frames), 1));
    loaded.weightBytes = generated.weightBytes;
    // Set last, so a failure during generation or loading leaves the key empty and the next call
    // starts over.
    loaded.key = key;
    return loaded;
}

void runEncoder(benchmark::State& state, const std::string& key, const EncoderDesign& design,
                double seconds) {
    // Loading happens before the loop and is not timed. When the model is already cached the peak
    // is not reset, so the second thread count reports the highest value since the load, earlier
    // runs included.
    vell::MLThreads::setCount(static_cast<size_t>(state.range(0)));
    LoadedEncoder& loaded = encoder(key, design);
    for (auto _ : state)
        benchmark::DoNotOptimize(loaded.model->predict(loaded.inputs));
    // The inverted rate is elapsed time per second of audio, so lower is faster. Three iterations
    // over 15.04 s that take 4.512 s give 4.512 / 45.12 = 0.1.
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * seconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_MB"] = static_cast<double>(peakResidentBytes()) / 1e6;
    state.counters["weights_MB"] = static_cast<double>(loaded.weightBytes) / 1e6;
}

// The matrix products of the same encoder as bare fp32 sgemm calls: every linear, the pointwise
// convolutions, and per head the attention scores and their product with the values. One
// block's weights serve every block (they exceed the caches either way). They run on OpenBLAS's
// own threads, as many as the runtime is given; the runtime keeps OpenBLAS on one thread.
void runSgemm(benchmark::State& state, const EncoderDesign& d, double seconds) {
    vell::MLThreads::setCount(static_cast<size_t>(state.range(0)));
    // A process-wide setting, put back to one at the end of this function; otherwise later encoder
    // runs would have OpenBLAS threads competing with the runtime's own.
    openblas_set_num_threads(static_cast<int>(state.range(0)));
    const int T = static_cast<int>(d.frames), D = static_cast<int>(d.width),
              F = static_cast<int>(d.feedForward), H = static_cast<int>(d.heads), E = D / H;
    // The buffers are sized for the widest product and shared by all of them. The 2 * D outputs of
    // the convolution step fit only because F is 4 * D in both designs.
    std::vector<float> weight(static_cast<size_t>(F) * D, 0.01f), input(static_cast<size_t>(T) * F, 0.5f),
        output(static_cast<size_t>(T) * F), scores(static_cast<size_t>(T) * T);
    // Multiplies an m by k input by the transpose of an n by k weight into an m by n output. The
    // zero beta means the old output is overwritten, not added to.
    auto product = [&](int m, int n, int k) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, input.data(), k, weight.data(), k,
                    0.0f, output.data(), n);
    };
    for (auto _ : state) {
        for (int64_t b = 0; b < d.blocks; ++b) {
            // A conformer block has two feed-forward modules, a plain transformer block one; each
            // widens to F and narrows back to D.
            for (int ff = 0; ff < (d.conformer ? 2 : 1); ++ff) {
                product(T, F, D);
                product(T, D, F);
            }
            // Four square products stand for the query, key, value and output projections of the
            // attention.
            for (int p = 0; p < 4; ++p)
                product(T, D, D);
            for (int h = 0; h < H; ++h) {
                // Scores of one head, T by T. At 7,500 frames that is 56,250,000 floats, or 225
                // MB, reused by every head.
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, T, E, 1.0f, input.data(), E,
                            output.data(), E, 0.0f, scores.data(), T);
                // Writes back into input, since the buffers serve only as operands of the right
                // shape and their values carry no meaning.
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, T, E, T, 1.0f, scores.data(), T,
                            output.data(), E, 0.0f, input.data(), E);
            }
            if (d.conformer) {
                // The pointwise convolutions as matrix products: one doubles the width, the other
                // works at width D.
                product(T, 2 * D, D);
                product(T, D, D);
            }
        }
        benchmark::DoNotOptimize(output.data());
    }
    openblas_set_num_threads(1);
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * seconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ParakeetEncoder(benchmark::State& state) {
    const int64_t frames = state.range(1);
    // The frame count is part of the key, so each length gets its own model while both thread
    // counts share it.
    runEncoder(state, "parakeet-" + std::to_string(frames), parakeetDesign(frames),
               static_cast<double>(frames) * kSecondsPerEncoderFrame);
}

void BM_ParakeetSgemm(benchmark::State& state) {
    const int64_t frames = state.range(1);
    runSgemm(state, parakeetDesign(frames), static_cast<double>(frames) * kSecondsPerEncoderFrame);
}

void BM_WhisperEncoder(benchmark::State& state) {
    // The design has no varying part, so a fixed key is enough.
    runEncoder(state, "whisper", whisperDesign(), kWindowSeconds);
}

void BM_WhisperSgemm(benchmark::State& state) {
    runSgemm(state, whisperDesign(), kWindowSeconds);
}

// A decoder step: one token through 4 layers and the token projection, all fp16 weights.
struct Decoder {
    std::shared_ptr<const vell::CoreMLModel> model;
    std::map<std::string, vell::MLTensor> inputs;
    uint64_t weightBytes = 0;
};

// Builds the decoder as program text plus a weight file, loads it once and keeps it until the
// program ends, so both decoder benchmarks share it. Parameters are appended to text and
// statements to body, and the two are joined after the last layer.
Decoder& decoder() {
    static Decoder loaded;
    if (loaded.model) return loaded;
    // Frees the encoder first, so that two large models are not held together. Its key is cleared
    // too, so a later encoder() call loads again.
    gEncoder = LoadedEncoder{};
    // H * E must equal D (20 * 64 = 1,280) for the reshapes to hold. The program text below spells
    // out 1280, 20, 64 and 1500 as literals, which have to change along with these.
    constexpr int64_t layers = 4, D = 1280, F = 5120, H = 20, E = 64, past = 64, frames = 1500,
                      vocabulary = 51866;
    const fs::path folder = gFolder / "decoder";
    // This path must match the @model_path reference in blob, which is resolved against the folder
    // given to fromProgram.
    vell::test::StreamingWeightFile file(folder / "weights/weight.bin");
    // Caches hold what earlier steps computed: values already in half precision.
    const float kCacheValue = vell::roundToFloatType(0.01f, vell::MLDataType::float16);
    // The parameter list stays open here: each layer adds its four caches and the list is closed
    // after the loop.
    std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 1280]> x";
    std::string body;
    // Leaves three parentheses open; constant() appends the offset and then closes them.
    const std::string blob = "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(";
    uint64_t seed = 1;
    // Writes a weight tensor to the file, adds its size to weightBytes and declares it in body at
    // the offset the file returned. It has to run before the statement that uses the name.
    auto constant = [&](const std::string& name, std::vector<int64_t> shape) {
        std::vector<uint16_t> halves(vell::elementCount(shape));
        for (uint16_t& h : halves) {
            // The fixed starting seed and wrapping 64-bit arithmetic give the same weights in each
            // run. The top eleven bits are 0 to 2047, so the values run from -512 / 32768 =
            // -0.015625 to 1535 / 32768, about 0.047.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            h = vell::floatToHalf(static_cast<float>(static_cast<int>(seed >> 53) - 512) / 32768.0f);
        }
        const uint64_t offset = file.add(1, halves.data(), halves.size() * 2);
        loaded.weightBytes += halves.size() * 2;
        const std::string type = "tensor<fp16, " + vell::shapeText(shape) + ">";
        body += "            " + type + " " + name + " = const()[val = " + type + blob +
                std::to_string(offset) + ")))];\n";
    };
    auto line = [&](const std::string& name, const std::vector<int64_t>& shape, const std::string& call) {
        body += "            tensor<fp16, " + vell::shapeText(shape) + "> " + name + " = " + call + ";\n";
    };
    auto norm = [&](const std::string& name, const std::string& input) {
        constant(name + "_g", {D});
        constant(name + "_b", {D});
        line(name, {1, D},
             "layer_norm(x = " + input + ", axes = tensor<int32, [1]>([-1]), gamma = " + name +
                 "_g, beta = " + name + "_b, epsilon = fp16(1e-05))");
    };
    // The weight has one row per output: the widening layer is 5,120 by 1,280. The bias has one
    // value per output.
    auto linear = [&](const std::string& name, const std::string& input, int64_t outputs, int64_t inputs) {
        constant(name + "_w", {outputs, inputs});
        constant(name + "_bias", {outputs});
        line(name, {1, outputs},
             "linear(x = " + input + ", weight = " + name + "_w, bias = " + name + "_bias)");
    };
    // Splits a row into heads, [1, 1280] into [1, 20, 1, 64]. The element count must stay the
    // same, so inputs of one token allow only a length of 1.
    auto heads = [&](const std::string& name, const std::string& input, int64_t length) {
        line(name, {1, H, length, E},
             "reshape(x = " + input + ", shape = tensor<int32, [4]>([1, " + std::to_string(H) + ", " +
                 std::to_string(length) + ", " + std::to_string(E) + "]))");
    };
    // The reverse of heads(): joins the 20 heads of 64 back into one row of 1,280.
    const std::string flat = "shape = tensor<int32, [2]>([1, " + std::to_string(D) + "])";
    // Name of the value the next layer reads: the program's own input first, then l0_r3, l1_r3 and
    // so on.
    std::string x = "x";
    for (int64_t l = 0; l < layers; ++l) {
        const std::string p = "l" + std::to_string(l);
        // Keys and values of the 64 earlier tokens, passed in as inputs. The same inputs serve
        // each step, so the cache does not grow between iterations.
        for (const char* cache : {"_sk", "_sv"}) {
            text += ", tensor<fp16, [1, 20, 64, 64]> " + p + cache;
            loaded.inputs[p + cache] = vell::MLTensor::floatTensor(
                vell::MLDataType::float16, {1, H, past, E}, std::vector<float>(H * past * E, kCacheValue));
        }
        // Keys and values over the 1,500 audio frames also come in as inputs, so cross attention
        // needs only query and output projections. Each cache holds 20 * 1,500 * 64 = 1,920,000
        // values.
        for (const char* cache : {"_ck", "_cv"}) {
            text += ", tensor<fp16, [1, 20, 1500, 64]> " + p + cache;
            loaded.inputs[p + cache] =
                vell::MLTensor::floatTensor(vell::MLDataType::float16, {1, H, frames, E},
                                            std::vector<float>(H * frames * E, kCacheValue));
        }
        norm(p + "_n1", x);
        linear(p + "_q", p + "_n1", D, D);
        linear(p + "_k", p + "_n1", D, D);
        linear(p + "_v", p + "_n1", D, D);
        heads(p + "_qh", p + "_q", 1);
        heads(p + "_kh", p + "_k", 1);
        heads(p + "_vh", p + "_v", 1);
        // Joins along the token axis: 64 cached positions and the new one make 65.
        line(p + "_keys", {1, H, past + 1, E},
             "concat(values = (" + p + "_sk, " + p + "_kh), axis = int32(2), interleave = bool(false))");
        line(p + "_values", {1, H, past + 1, E},
             "concat(values = (" + p + "_sv, " + p + "_vh), axis = int32(2), interleave = bool(false))");
        // A single query position gives a single output position, however many keys it attends to.
        line(p + "_sa", {1, H, 1, E},
             "scaled_dot_product_attention(query = " + p + "_qh, key = " + p + "_keys, value = " + p +
                 "_values)");
        line(p + "_saf", {1, D}, "reshape(x = " + p + "_sa, " + flat + ")");
        linear(p + "_so", p + "_saf", D, D);
        // Residual connection: the sum takes the layer's input from before the norm, not the
        // normalised one.
        line(p + "_r1", {1, D}, "add(x = " + x + ", y = " + p + "_so)");
        norm(p + "_n2", p + "_r1");
        linear(p + "_cq", p + "_n2", D, D);
        heads(p + "_cqh", p + "_cq", 1);
        line(p + "_ca", {1, H, 1, E},
             "scaled_dot_product_attention(query = " + p + "_cqh, key = " + p + "_ck, value = " + p + "_cv)");
        line(p + "_caf", {1, D}, "reshape(x = " + p + "_ca, " + flat + ")");
        linear(p + "_co", p + "_caf", D, D);
        line(p + "_r2", {1, D}, "add(x = " + p + "_r1, y = " + p + "_co)");
        norm(p + "_n3", p + "_r2");
        // Feed-forward: 1,280 to 5,120, the activation, and back, followed by the layer's third
        // residual sum.
        linear(p + "_f1", p + "_n3", F, D);
        line(p + "_g", {1, F}, "gelu(x = " + p + "_f1, mode = string(\"EXACT\"))");
        linear(p + "_f2", p + "_g", D, F);
        line(p + "_r3", {1, D}, "add(x = " + p + "_r2, y = " + p + "_f2)");
        x = p + "_r3";
    }
    norm("final", x);
    // The largest weight by far: 51,866 by 1,280 halves are 132,776,960 of the decoder's
    // 316,456,960 bytes.
    constant("tokens", {vocabulary, D});
    line("logits", {1, vocabulary}, "linear(x = final, weight = tokens)");
    text += ") {\n" + body + "    } -> (logits);\n}\n";
    // The weight file has to be complete before fromProgram reads it.
    file.finish();
    loaded.model = vell::CoreMLModel::fromProgram(text, folder);
    fs::remove_all(folder);
    loaded.inputs["x"] =
        vell::MLTensor::floatTensor(vell::MLDataType::float16, {1, D}, std::vector<float>(D, 0.25f));
    return loaded;
}

void BM_DecoderStep(benchmark::State& state) {
    vell::MLThreads::setCount(static_cast<size_t>(state.range(0)));
    Decoder& loaded = decoder();
    // One untimed step first: the pool's threads start and scratch memory is touched once.
    benchmark::DoNotOptimize(loaded.model->predict(loaded.inputs));
    for (auto _ : state)
        benchmark::DoNotOptimize(loaded.model->predict(loaded.inputs));
    // Counts one pass over the weights per step, so the throughput can be set directly beside that
    // of BM_DecoderWeightRead.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * loaded.weightBytes));
}

// Reads as many bytes as the decoder's weights once, split over the same threads.
void BM_DecoderWeightRead(benchmark::State& state) {
    vell::MLThreads::setCount(static_cast<size_t>(state.range(0)));
    // Loads the decoder if no earlier benchmark did, outside the timed loop. Only its size is
    // used; the words read are a separate buffer, which the fill with ones has already touched.
    const uint64_t bytes = decoder().weightBytes;
    std::vector<uint64_t> words(bytes / 8, 1);
    for (auto _ : state) {
        // Atomic because several threads add to it. Each range sums into a local first, so the
        // threads meet only once per range.
        std::atomic<uint64_t> total{0};
        vell::MLThreads::parallelFor(words.size(), 1 << 16, [&](size_t begin, size_t end) {
            uint64_t sum = 0;
            for (size_t k = begin; k < end; ++k)
                sum += words[k];
            total += sum;
        });
        // Using the total keeps the compiler from dropping the reads.
        benchmark::DoNotOptimize(total.load());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// sized() runs during static initialisation, so the environment variable must be set before the
// program starts. The fixed iteration count stops the library from choosing its own.
BENCHMARK(BM_ParakeetEncoder)
    ->ArgNames({"threads", "frames"})
    ->Args({8, 188})
    ->Args({2, 188})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(vell::bench::sized(3, 1));
// Same arguments and iterations as the encoder above, so the rows can be compared pair by pair.
BENCHMARK(BM_ParakeetSgemm)
    ->ArgNames({"threads", "frames"})
    ->Args({8, 188})
    ->Args({2, 188})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(vell::bench::sized(3, 1));
// Registered apart from the short runs so that the long input gets one iteration even in a full
// run, and both thread counts follow each other on one loaded model.
BENCHMARK(BM_ParakeetEncoder)
    ->ArgNames({"threads", "frames"})
    ->Args({8, 7500})
    ->Args({2, 7500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_ParakeetSgemm)
    ->ArgNames({"threads", "frames"})
    ->Args({8, 7500})
    ->Args({2, 7500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_WhisperEncoder)
    ->ArgNames({"threads"})
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_WhisperSgemm)
    ->ArgNames({"threads"})
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
// No fixed count here: a step is short next to an encoder run, so the library picks enough
// iterations for a steady figure.
BENCHMARK(BM_DecoderStep)
    ->ArgNames({"threads"})
    ->Arg(8)
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecoderWeightRead)
    ->ArgNames({"threads"})
    ->Arg(8)
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates a
    // folder only this user can enter.
    std::string pattern = (fs::temp_directory_path() / "vell-coreml-kernels-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    gFolder = pattern;
    benchmark::Initialize(&argc, argv);
    // Recorded with the results, because the figures depend on which OpenBLAS kernel was chosen
    // for the processor.
    benchmark::AddCustomContext("openblas_core", openblas_get_corename());
    benchmark::AddCustomContext("openblas_config", openblas_get_config());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(gFolder);
    return 0;
}
