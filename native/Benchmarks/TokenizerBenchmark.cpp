// The tokenizer facility on generated files of the real Whisper size (about 2.4 MB, 51,866 ids,
// 50,000 merges): loading from the files' text, decoding a full 224-token window and encoding
// 1,000 words. Loading must stay well under 300 ms.
#include "Base/JsonRead.hpp"
#include "VellPlatform/Tokenizer/PretrainedTokenizer.hpp"
#include "VellPlatform/Tokenizer/TokenizerFixtures.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Generates the tokenizer files once per process and shares their text among the benchmarks.
// Loading parses both texts and builds a new tokenizer in every iteration, while decoding and
// encoding use one shared tokenizer, built on first use. Their inputs come from fixed seeds, so
// runs with the same standard library work on the same ids and words.
const vell::TokenizerFixtures::Generated& files() {
    static const auto generated = vell::TokenizerFixtures::realSizeWhisperTokenizer();
    return generated;
}

const vell::PretrainedTokenizer& tokenizer() {
    static const vell::PretrainedTokenizer built(vell::parseJson(files().configText),
                                                 vell::parseJson(files().dataText));
    return built;
}

void LoadRealSizeTokenizer(benchmark::State& state) {
    for (auto _ : state) {
        vell::PretrainedTokenizer loaded(vell::parseJson(files().configText),
                                         vell::parseJson(files().dataText));
        benchmark::DoNotOptimize(loaded);
    }
    // The size of the input text, reported beside the time; it is not a rate.
    state.counters["bytes"] = static_cast<double>(files().dataText.size() + files().configText.size());
}
BENCHMARK(LoadRealSizeTokenizer)->Unit(benchmark::kMillisecond);

void Decode224Tokens(benchmark::State& state) {
    std::mt19937 random(7);
    // Both ends are included, so ids come from the first 50,257 of the vocabulary.
    std::uniform_int_distribution<vell::TokenId> id(0, 50256);
    std::vector<vell::TokenId> ids;
    for (int i = 0; i < 224; ++i)
        ids.push_back(id(random));
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer().decode(ids));
}
BENCHMARK(Decode224Tokens)->Unit(benchmark::kMicrosecond);

void Encode1000Words(benchmark::State& state) {
    // ASCII words, contractions, accented letters, Chinese and an emoji are mixed so that encoding
    // also meets characters of two, three and four UTF-8 bytes.
    const std::vector<std::string> words = {
        "the",  "meeting", "went",      "well,",      "and",         "we'll",        "ship", "it",
        "next", "week.",   "Caf\u00e9", "na\u00efve", "Z\u00fcrich", "\u4e2d\u6587", "42",   "\U0001F600"};
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::string text;
    // Built before the loop, so only encoding is repeated. The first word gets no space before it,
    // giving 999 separators.
    for (int i = 0; i < 1000; ++i)
        text += (i ? " " : "") + words[pick(random)];
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer().encode(text));
}
BENCHMARK(Encode1000Words)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
