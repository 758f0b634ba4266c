// The whole transcript pipeline over a long dictation (5,000 words) with a full personal
// vocabulary: 100 replacement rules and 100 saved terms, some of which occur in the text.
#include "Store/VellWordReplacement.hpp"
#include "Text/VellTranscriptPipeline.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kCommonWords = {
    "the",   "meeting", "went",    "well",   "and",  "we",     "agreed",    "to",     "ship",
    "next",  "week",    "so",      "please", "send", "notes",  "about",     "budget", "review",
    "after", "lunch",   "I",       "think",  "that", "our",    "customers", "will",   "like",
    "new",   "design",  "because", "it",     "is",   "faster", "um",        "uh",     "really",
    "good",  "idea",    "for",     "team",   "café", "naïve",  "résumé",    "Zürich",
};

struct Workload {
    std::string transcript;
    std::vector<vell::VellWordReplacement> replacements;
    std::vector<std::string> savedTerms;
};

Workload makeWorkload() {
    Workload workload;
    std::mt19937 random(20240601);
    for (int i = 0; i < 100; ++i) {
        workload.replacements.push_back({vell::Uuid::random(),
                                         "spoken" + std::to_string(i) + ", alt phrase " + std::to_string(i),
                                         "Written Form " + std::to_string(i)});
        workload.savedTerms.push_back("TermName" + std::to_string(i));
    }
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> common(0, kCommonWords.size() - 1);
    for (int word = 0; word < 5000; ++word) {
        if (word > 0) workload.transcript += word % 17 == 0 ? ". " : " ";
        const int roll = pick(random);
        if (roll < 3)
            workload.transcript += "spoken" + std::to_string(pick(random));
        else if (roll < 6)
            workload.transcript += "termname" + std::to_string(pick(random));
        else
            workload.transcript += kCommonWords[common(random)];
    }
    return workload;
}

void TranscriptPipelineProcess(benchmark::State& state) {
    const Workload workload = makeWorkload();
    const auto check = vell::VellTranscriptPipeline::process(
        workload.transcript, workload.transcript, workload.replacements, workload.savedTerms, false, true);
    if (!check.replacementApplied || !check.savedTermApplied) {
        state.SkipWithError("the workload does not exercise every step");
        return;
    }
    for (auto _ : state) {
        auto result =
            vell::VellTranscriptPipeline::process(workload.transcript, workload.transcript,
                                                  workload.replacements, workload.savedTerms, false, true);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(TranscriptPipelineProcess)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
