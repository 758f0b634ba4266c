// Throughput of the capture resampler: ten minutes of 48 kHz mono fed in 10 ms blocks, as the
// capture worker drains its ring. "xRealTime" is seconds of audio resampled per second of CPU.
#include "Capture/ContinuousPCMResampler.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace {

// Builds 28,800,000 samples of a wavering tone with noise, then feeds them block by block through
// a resampler made anew for each iteration. The output is only counted and kept from being
// optimized away, and the rate counter comes from the audio length and the iterations run.
constexpr double kRate = 48000;
constexpr double kSeconds = 600;

std::vector<float> tenMinutes() {
    std::vector<float> samples(static_cast<std::size_t>(kRate * kSeconds));
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The slow factor moves between 0.2 and 1.0 three times a second, so the level keeps
        // changing.
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) *
                                        (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t))) +
                     noise(rng);
    }
    return samples;
}

void BM_ResampleTenMinutes48kTo16k(benchmark::State& state) {
    // Static, because the library may call this function several times while choosing an iteration
    // count.
    static const std::vector<float> input = tenMinutes();
    const std::span<const float> all(input);
    constexpr std::size_t block = 480;
    std::size_t bytes = 0;
    for (auto _ : state) {
        vell::ContinuousPCMResampler resampler(kRate, 16000);
        for (std::size_t at = 0; at < all.size(); at += block) {
            // The minimum shortens a last partial block; at this length the input divides into
            // exactly 60,000 blocks.
            const auto out = resampler.append(all.subspan(at, std::min(block, all.size() - at)));
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    benchmark::DoNotOptimize(bytes);
    // kIsRate divides by the measured CPU time: 10 iterations in 2 seconds give 6,000 / 2 = 3,000.
    state.counters["xRealTime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleTenMinutes48kTo16k)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
