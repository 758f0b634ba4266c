// The live-caption ticker's window on a 5,000-word caption at the compact panel's widths: only the
// newest words are measured, so it must stay under 0.5 ms however long the dictation ran.
#include "Overlays/VellLiveTranscriptView.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string caption() {
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += (i % 7 == 0 ? "transcription " : i % 3 == 0 ? "is\n" : "words ") + std::to_string(i) + " ";
    return text;
}

void CaptionWindow5000Words(benchmark::State& state) {
    const std::string text = caption();
    const double width = static_cast<double>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::captionWindow(text, width));
}
// 396: the widest compact ticker; 296: the narrowest (a 320-pt panel).
BENCHMARK(CaptionWindow5000Words)->Arg(296)->Arg(396)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
