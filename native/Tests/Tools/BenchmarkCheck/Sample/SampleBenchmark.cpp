// Two small benchmarks for the benchmark check's tests. With VELL_SAMPLE_FAIL set, one of them
// reports an error, as a benchmark whose input is missing does.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

void SumOfAThousand(benchmark::State& state) {
    std::vector<int> values(1000, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::accumulate(values.begin(), values.end(), 0));
}
BENCHMARK(SumOfAThousand);

void SumUnlessTold(benchmark::State& state) {
    if (std::getenv("VELL_SAMPLE_FAIL") != nullptr) {
        state.SkipWithError("told to fail");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(state.iterations() + 1);
}
BENCHMARK(SumUnlessTold);

} // namespace

BENCHMARK_MAIN();
