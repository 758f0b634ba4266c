// One 4,096-sample chunk through a real compiled detector program (the 256 ms one, of the shipped
// detector's file sizes, from the voice-activity tests' fixtures) on one thread, the stream's
// context and state carried from chunk to chunk over 10 s of low noise with a loud tone every
// other second. Anchor: ONNX Runtime ran the original model on the same kind of audio at 1.1 to
// 1.6 ms a chunk on this machine (a constant here; onnxruntime is not installed). Goal: at most
// 1.5 ms a chunk.

#include "BriefRun.hpp"
#include "VellPlatform/SpeechRuntime/VoiceActivityRuntime.hpp"

#include "MLThreads.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <span>

extern "C" void openblas_set_num_threads(int threads);

namespace {

constexpr double onnxRuntimeLowMs = 1.1;
constexpr double onnxRuntimeHighMs = 1.6;
constexpr double goalMs = 1.5;

void runChunks(benchmark::State& state, const char* program) {
    openblas_set_num_threads(1);
    vell::MLThreads::setCount(1);
    const auto model = vell::VoiceActivityRuntime::system()->load(
        std::string(VELL_REAL_DETECTORS) + "/" + program, vell::VoiceActivityConfiguration{});
    constexpr std::size_t chunk = vell::VoiceActivityModel::chunkSamples;
    std::vector<float> samples(10 * 16'000 / chunk * chunk);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.003f, 0.003f);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const bool tone = (k / 16'000) % 2 == 1;
        samples[k] =
            noise(random) + (tone ? 0.5f * static_cast<float>(std::sin(2 * M_PI * 220.0 * k / 16'000.0)) : 0);
    }
    vell::VoiceActivityStreamState stream = model->initialState();
    std::size_t at = 0;
    for (auto _ : state) {
        auto result = model->process(std::span(samples).subspan(at, chunk), stream);
        stream = std::move(result.state);
        benchmark::DoNotOptimize(result.probability);
        at = (at + chunk) % samples.size();
    }
    state.counters["onnxruntime_low_ms"] = onnxRuntimeLowMs;
    state.counters["onnxruntime_high_ms"] = onnxRuntimeHighMs;
    state.counters["goal_ms"] = goalMs;
}

void ShippedSizeProgramPerChunk(benchmark::State& state) {
    runChunks(state, "silero-vad-unified-256ms-v6.0.0.mlmodelc");
}
BENCHMARK(ShippedSizeProgramPerChunk)->Unit(benchmark::kMillisecond)->MinTime(vell::bench::sized(3.0, 0.01));

void Int8ProgramPerChunk(benchmark::State& state) {
    runChunks(state, "unified_256ms_int8.mlmodelc");
}
BENCHMARK(Int8ProgramPerChunk)->Unit(benchmark::kMillisecond)->MinTime(vell::bench::sized(3.0, 0.01));

} // namespace

BENCHMARK_MAIN();
