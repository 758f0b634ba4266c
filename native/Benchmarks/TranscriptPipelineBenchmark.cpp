// The whole transcript pipeline over a long dictation (5,000 words) with a full personal
// vocabulary: 100 replacement rules and 100 saved terms, some of which occur in the text.
#include "Base/UnicodeText.hpp"
#include "Store/VellWordReplacement.hpp"
#include "Text/VellFillerWordRemoval.hpp"
#include "Text/VellProtectedText.hpp"
#include "Text/VellSavedTermSpelling.hpp"
#include "Text/VellSpokenPunctuationNormalization.hpp"
#include "Text/VellTextReplacement.hpp"
#include "Text/VellTranscriptPipeline.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Builds a repeatable transcript in which replacement phrases and saved terms are scattered among
// common words, then times the whole pipeline and its steps on it. Each benchmark makes its own
// workload before its loop, and the fixed seed gives them all the same text, so their times can be
// compared. The steps each start from the unprocessed transcript, not from the output of the step
// before.
const std::vector<std::string> kCommonWords = {
    "the", "meeting",   "went",   "well",  "and",   "we",     "agreed",  "to",    "ship",  "next",   "week",
    "so",  "please",    "send",   "notes", "about", "budget", "review",  "after", "lunch", "think",  "that",
    "our", "customers", "will",   "like",  "new",   "design", "because", "it",    "is",    "faster", "um",
    "uh",  "at",        "really", "good",  "idea",  "for",    "team",    "café",  "naïve", "résumé", "Zürich",
};

// The three parts are made together, because the rules and terms only have work to do if the
// transcript contains them.
struct Workload {
    std::string transcript;
    std::vector<vell::VellWordReplacement> replacements;
    std::vector<std::string> savedTerms;
};

// A made-up word of two to four syllables, so that the rules start with many different letters.
std::string madeUpWord(std::mt19937& random) {
    // Every syllable begins with a lowercase ASCII letter, and the case arithmetic in makeWorkload
    // relies on that.
    static const std::vector<std::string> kSyllables = {"ka",  "lo",  "mi", "tre", "zu",  "ban", "qui", "sor",
                                                        "vel", "dax", "no", "pra", "gim", "hu",  "ec",  "wy"};
    std::uniform_int_distribution<std::size_t> syllable(0, kSyllables.size() - 1);
    // Both ends are included. A count of 2 with "ka" and "lo" gives "kalo".
    std::uniform_int_distribution<int> count(2, 4);
    std::string word;
    for (int i = count(random); i > 0; --i)
        word += kSyllables[syllable(random)];
    return word;
}

Workload makeWorkload() {
    Workload workload;
    // All choices come from this one generator in sequence, so adding, removing or reordering a
    // draw changes everything after it, and times from before and after are no longer comparable.
    // The rule ids come from elsewhere and differ between runs.
    std::mt19937 random(20240601);
    std::vector<std::string> spoken;
    std::vector<std::string> terms;
    for (int i = 0; i < 100; ++i) {
        const std::string first = madeUpWord(random);
        const std::string phrase = madeUpWord(random) + " " + madeUpWord(random);
        // The source lists two alternatives separated by a comma, one word and one phrase of two
        // words, such as "kalo, mitre zuban".
        workload.replacements.push_back(
            {vell::Uuid::random(), first + ", " + phrase, "Written Form " + std::to_string(i)});
        // Even rules are spoken as the single word and odd ones as the phrase, so the transcript
        // can exercise both kinds of match.
        spoken.push_back(i % 2 == 0 ? first : phrase);
        std::string term = madeUpWord(random);
        // Moves the first letter to upper case: 'k' is 107, and 107 - 97 + 65 = 75, which is 'K'.
        term[0] = static_cast<char>(term[0] - 'a' + 'A');
        workload.savedTerms.push_back(term);
        terms.push_back(term);
    }
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> common(0, kCommonWords.size() - 1);
    for (int word = 0; word < 5000; ++word) {
        // Words 17, 34 and so on are preceded by a full stop, which makes sentences of 17 entries.
        // An entry may be a phrase of two words, so the text can run somewhat over 5,000 words.
        if (word > 0) workload.transcript += word % 17 == 0 ? ". " : " ";
        // Rolls run from 0 to 99: 0 to 2 pick a rule's spoken form, 3 to 5 a saved term, and the
        // other 94 a common word. That is about 150 of each special kind in 5,000 entries.
        const int roll = pick(random);
        if (roll < 3) {
            workload.transcript += spoken[static_cast<std::size_t>(pick(random))];
        } else if (roll < 6) {
            std::string term = terms[static_cast<std::size_t>(pick(random))];
            // Undoes the capital, so the text holds "kalo" where the saved term is "Kalo" and the
            // spelling step has something to restore.
            term[0] = static_cast<char>(term[0] - 'A' + 'a'); // as the recognizer writes it
            workload.transcript += term;
        } else {
            workload.transcript += kCommonWords[common(random)];
        }
    }
    return workload;
}

void TranscriptPipelineProcess(benchmark::State& state) {
    const Workload workload = makeWorkload();
    // One untimed pass with the same arguments as the loop. It proves that the random text really
    // triggers both a replacement and a saved term; otherwise the benchmark would time a pipeline
    // with less to do.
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

// The steps one by one on the same transcript, to show where the time goes.
namespace {

void StageSpoken(benchmark::State& state) {
    const Workload w = makeWorkload();
    // Converted once, outside the loop, so the step's time leaves out UTF-8 decoding. The other
    // steps that take text do the same.
    const auto t = vell::UnicodeText::fromUtf8(w.transcript);
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::VellSpokenPunctuationNormalization::apply(t));
}
BENCHMARK(StageSpoken)->Unit(benchmark::kMillisecond);
void StageFiller(benchmark::State& state) {
    const Workload w = makeWorkload();
    const auto t = vell::UnicodeText::fromUtf8(w.transcript);
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::VellFillerWordRemoval::apply(t));
}
BENCHMARK(StageFiller)->Unit(benchmark::kMillisecond);
void StageProtected(benchmark::State& state) {
    const Workload w = makeWorkload();
    const auto t = vell::UnicodeText::fromUtf8(w.transcript);
    // Measures only finding the ranges; the text itself is not changed here.
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::VellProtectedText::protectedRanges(t, false));
}
BENCHMARK(StageProtected)->Unit(benchmark::kMillisecond);
void StageSaved(benchmark::State& state) {
    const Workload w = makeWorkload();
    const auto t = vell::UnicodeText::fromUtf8(w.transcript);
    // The terms occur in lower case in this text, so the step has spellings to correct as well as
    // text to search.
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::VellSavedTermSpelling::apply(t, w.savedTerms));
}
BENCHMARK(StageSaved)->Unit(benchmark::kMillisecond);
void StageReplace(benchmark::State& state) {
    const Workload w = makeWorkload();
    const auto t = vell::UnicodeText::fromUtf8(w.transcript);
    // Takes the rules in their stored form, as the pipeline call does.
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::VellTextReplacement::apply(t, w.replacements));
}
BENCHMARK(StageReplace)->Unit(benchmark::kMillisecond);
// Works on the 100 rules alone, without the transcript, so its time follows the size of the
// vocabulary and not the length of the dictation.
void StagePrepare(benchmark::State& state) {
    const Workload w = makeWorkload();
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::VellTextReplacement::preparedRules(w.replacements));
}
BENCHMARK(StagePrepare)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
