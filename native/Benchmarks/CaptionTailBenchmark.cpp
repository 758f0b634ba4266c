// The recording widget's caption tail on a 200-word caption at the two caption widths: the
// binary search lays out about seven candidate tails. It must stay under 1 ms.
#include "Overlays/CaptionTail.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string caption() {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += (i % 7 == 0 ? "transcription " : i % 3 == 0 ? "is " : "words ") + std::to_string(i) + " ";
    return text;
}

void CaptionTail200Words(benchmark::State& state) {
    const std::string text = caption();
    const double width = static_cast<double>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::captionTail(text, width, 14));
}
BENCHMARK(CaptionTail200Words)->Arg(300)->Arg(358)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
