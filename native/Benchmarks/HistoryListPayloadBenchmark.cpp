// The page's history list for a 10,000-record history with a text filter, once the store has read
// the records: filtering (ASCII and accented texts), paging and building the page's rows. Icons
// are not looked up here (HistoryApplicationIconsBenchmark measures them). Goal: median under
// 20 ms in the release build.
#include "BriefRun.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace vell;
using Payloads = NativeParityHistoryPayloads;

std::vector<TranscriptRecord> history(int count) {
    // Dictation-sized texts (about 30 words), one in ten with accented words.
    static const char* const openings[] = {
        "Please send the quarterly report to the whole team before Friday",
        "Remind me to call the dentist and move the appointment to next week",
        "The meeting notes say we agreed on the new budget for the spring launch",
        "Draft a reply thanking them for the quick turnaround on the invoice"};
    std::vector<TranscriptRecord> records;
    records.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TranscriptRecord::Fields fields;
        fields.id = Uuid::random();
        fields.text = std::string(openings[i % 4]) + (i % 10 == 0 ? ", then the café résumé for Zoë" : "") +
                      " and make sure everyone has the latest numbers and the final slides number " +
                      std::to_string(i) + ".";
        fields.createdAt = 700'000'000.0 + (count - i) * 60.0; // newest first, as the store answers
        fields.qualityID = "parakeet-tdt-0.6b-v2";
        fields.application = i % 3 == 0 ? "Mail" : "Editor";
        fields.language = "en";
        records.emplace_back(std::move(fields));
    }
    return records;
}

void listWithQuery(benchmark::State& state, const char* q) {
    const std::vector<TranscriptRecord> records = history(10'000);
    const auto query = Payloads::ListQuery::parse({{"q", q}, {"limit", "50"}});
    const Payloads::IconResolver noIcons = [](const std::string&) { return std::optional<std::string>(); };
    std::int64_t total = 0;
    for (auto _ : state) {
        nlohmann::json payload = Payloads::listPayload(records, query, noIcons);
        total = payload["total"].get<std::int64_t>();
        benchmark::DoNotOptimize(payload);
    }
    state.counters["total"] = static_cast<double>(total);
    state.counters["records"] = static_cast<double>(records.size());
}

void BM_ListTextFilter(benchmark::State& state) {
    listWithQuery(state, "Dentist");
}
void BM_ListAccentedFilter(benchmark::State& state) {
    listWithQuery(state, "CAFÉ");
}
void BM_ListMatchingNothing(benchmark::State& state) {
    listWithQuery(state, "xylophone");
}

BENCHMARK(BM_ListTextFilter)->Unit(benchmark::kMillisecond)->Repetitions(vell::bench::sized(10, 1))->ReportAggregatesOnly(true);
BENCHMARK(BM_ListAccentedFilter)->Unit(benchmark::kMillisecond)->Repetitions(vell::bench::sized(10, 1))->ReportAggregatesOnly(true);
BENCHMARK(BM_ListMatchingNothing)->Unit(benchmark::kMillisecond)->Repetitions(vell::bench::sized(10, 1))->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
