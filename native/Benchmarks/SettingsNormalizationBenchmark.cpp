// The settings update's list normalisation at the lists' caps: 10,000 vocabulary terms of 80
// characters and 10,000 word-replacement rules. Each must stay under 50 ms (median).
#include "BriefRun.hpp"
#include "Controller/NativeParityController.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

// Distinct 80-character terms. Combining marks make every term longer than 80 code units, so
// each one is measured by its user-perceived characters rather than passed on its length.
std::string vocabulary(bool combining) {
    std::string text;
    for (int i = 0; i < 10'000; ++i) {
        std::string term = "term" + std::to_string(i) + " ";
        const std::size_t letters = 80 - term.size();
        for (std::size_t k = 0; k < letters; ++k)
            term += combining && k % 2 == 0 ? "e\xcc\x81" : "a";
        text += term;
        text += i % 2 ? ", " : ",\n";
    }
    return text;
}

nlohmann::json rules() {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 10'000; ++i)
        items.push_back(
            {{"id", i % 2 ? "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9" : "not a uuid"},
             {"source", " Caf\xc3\xa9 " + std::to_string(i) + ", cafe " + std::to_string(i) + " "},
             {"replacement", "Caf\xc3\xa9 number " + std::to_string(i)}});
    return items;
}

void NormalizedVocabulary10000Terms(benchmark::State& state) {
    const std::string text = vocabulary(state.range(0) != 0);
    for (auto _ : state) {
        auto terms = vell::NativeParityController::normalizedVocabulary(text, 10'000);
        if (terms.size() != 10'000) state.SkipWithError("terms were lost");
        benchmark::DoNotOptimize(terms);
    }
    state.SetLabel(state.range(0) ? "combining marks" : "plain letters");
}
BENCHMARK(NormalizedVocabulary10000Terms)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vell::bench::sized(7, 1))
    ->ReportAggregatesOnly(true);

void NormalizedWordReplacements10000Rules(benchmark::State& state) {
    const nlohmann::json items = rules();
    for (auto _ : state) {
        auto kept = vell::NativeParityController::normalizedWordReplacements(items);
        if (kept.size() != 10'000) state.SkipWithError("rules were lost");
        benchmark::DoNotOptimize(kept);
    }
}
BENCHMARK(NormalizedWordReplacements10000Rules)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vell::bench::sized(7, 1))
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
