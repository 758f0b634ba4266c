// The Parakeet final pass's two conversions of a 30-minute recording (57,600,000 bytes), each one
// pass over the bytes; they should stay within 2x of the plain int16-to-float loop below.

#include "VellNativeRecognitionWorker/LocalParakeetRecognizer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Built on the first call and shared by the three benchmarks, each of which asks for it before its
// timed loop. At 16,000 samples of 2 bytes a second, 57,600,000 bytes last 1,800 seconds.
const vell::PCM16Audio& recording() {
    static const vell::PCM16Audio audio = [] {
        std::vector<std::uint8_t> bytes(57'600'000);
        // A fixed seed gives the same bytes on each run. The top byte of the state is used because
        // the low bits of such a generator repeat after short periods.
        std::uint32_t state = 7;
        for (auto& byte : bytes) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        return vell::PCM16Audio(std::move(bytes), 16'000, 1);
    }();
    return audio;
}

void PlainInt16ToFloat(benchmark::State& state) {
    const auto& audio = recording();
    for (auto _ : state) {
        // Allocated inside the loop, so the yardstick also pays for a fresh output buffer.
        std::vector<float> out(audio.samples.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::int16_t value;
            // Copies the two bytes instead of casting the pointer, which keeps alignment and
            // aliasing rules intact.
            std::memcpy(&value, audio.samples.data() + i * 2, 2);
            out[i] = static_cast<float>(value) / 32'767.0f;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Counts input bytes, not the floats produced, so the three rates can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * audio.samples.size()));
}
BENCHMARK(PlainInt16ToFloat)->Unit(benchmark::kMillisecond);

void PaddedMonoBuffer(benchmark::State& state) {
    const auto& audio = recording();
    for (auto _ : state) {
        auto buffer = vell::LocalParakeetRecognizer::makeMonoBuffer(audio, 0.35, 1.0);
        benchmark::DoNotOptimize(buffer->samples.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * audio.samples.size()));
}
BENCHMARK(PaddedMonoBuffer)->Unit(benchmark::kMillisecond);

void MonoSamples(benchmark::State& state) {
    const auto& audio = recording();
    for (auto _ : state) {
        auto samples = vell::LocalParakeetRecognizer::monoSamples(audio);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * audio.samples.size()));
}
BENCHMARK(MonoSamples)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
