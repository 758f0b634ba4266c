// correct() on a 100-word transcript against the same llama.cpp calls made bare (same prompt
// tokens, same number of generated tokens, same sampler chain): the difference is the runtime's
// own cost (prompt building, template, tokenising around the messages, judging the answer).
#include "GeneratedGrammarModel.hpp"
#include "LlamaGrammarSession.hpp"
#include "NativeGrammarRuntime.hpp"

#include <benchmark/benchmark.h>
#include <llama.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vell;

struct Fixture {
    test::TemporaryModelFolder folder;
    std::filesystem::path model = folder / "model.gguf";
    std::string text;

    Fixture() {
        static const char* words[] = {"we", "should", "meet", "on", "tuesday", "to", "review", "the", "draft", "plan"};
        test::GeneratedGrammarModel generated;
        for (int i = 0; i < 100; ++i) {
            const std::string word = words[i % 10];
            text += (i ? " " : "") + word;
            generated.answer.push_back(" " + word);
        }
        // About 45 MB: one layer 1,024 wide with a 2,048-wide feed-forward block.
        generated.minimumWidth = 1024;
        generated.feedForward = 2048;
        generated.write(model);
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

const std::filesystem::path backendDirectory = std::filesystem::path(VELL_APP_LIB_DIR);

void BM_RuntimeCorrect(benchmark::State& state) {
    auto& f = fixture();
    NativeGrammarRuntime runtime(backendDirectory);
    if (runtime.prepare(f.model).outcome != GrammarCorrectionOutcome::unchanged) {
        state.SkipWithError("model did not load");
        return;
    }
    for (auto _ : state) {
        auto response = runtime.correct(f.text, f.model, {});
        if (response.outcome != GrammarCorrectionOutcome::unchanged) {
            state.SkipWithError("unexpected outcome");
            return;
        }
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_RuntimeCorrect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: llama.cpp alone on the same prompt tokens and the same answer length.
void BM_BareLlamaCalls(benchmark::State& state) {
    auto& f = fixture();
    NativeGrammarRuntime runtime(backendDirectory); // loads the backends once
    runtime.prepare(f.model);
    const auto pair = GrammarPromptContract::messages(f.text, {});
    const std::vector<GrammarPromptContract::Message> messages(pair.begin(), pair.end());
    LlamaGrammarSession session(f.model, NativeGrammarRuntime::threadCount(NativeGrammarRuntime::usableProcessors()));
    const auto tokens = session.tokenize(session.formatChatTemplate(messages), messages);

    auto modelParams = llama_model_default_params();
    modelParams.n_gpu_layers = -1;
    llama_model* model = llama_model_load_from_file(f.model.c_str(), modelParams);
    auto contextParams = llama_context_default_params();
    contextParams.n_ctx = contextParams.n_batch = 4096;
    contextParams.n_ubatch = 512;
    contextParams.n_threads = contextParams.n_threads_batch =
        NativeGrammarRuntime::threadCount(NativeGrammarRuntime::usableProcessors());
    llama_context* context = llama_init_from_model(model, contextParams);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(sampler, llama_sampler_init_temp(0.2f));
    llama_sampler_chain_add(sampler, llama_sampler_init_dist(0));
    const int n = static_cast<int>(tokens.size());

    for (auto _ : state) {
        llama_memory_clear(llama_get_memory(context), true);
        llama_sampler_reset(sampler);
        llama_batch batch = llama_batch_init(n, 0, 1);
        for (int i = 0; i < n; ++i) {
            batch.token[i] = tokens[static_cast<std::size_t>(i)];
            batch.pos[i] = i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = i == n - 1;
        }
        batch.n_tokens = n;
        llama_decode(context, batch);
        std::string out;
        for (int g = 0; g < 100; ++g) {
            const llama_token token = llama_sampler_sample(sampler, context, batch.n_tokens - 1);
            char piece[32];
            const int r = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
            if (r > 0) {
                out.append(piece, static_cast<std::size_t>(r));
            }
            batch.token[0] = token;
            batch.pos[0] = n + g;
            batch.n_seq_id[0] = 1;
            batch.seq_id[0][0] = 0;
            batch.logits[0] = true;
            batch.n_tokens = 1;
            llama_decode(context, batch);
        }
        // The runtime samples once more and meets the end of the turn.
        benchmark::DoNotOptimize(llama_sampler_sample(sampler, context, 0));
        llama_batch_free(batch);
        benchmark::DoNotOptimize(out);
    }
    llama_sampler_free(sampler);
    llama_free(context);
    llama_model_free(model);
}
BENCHMARK(BM_BareLlamaCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
