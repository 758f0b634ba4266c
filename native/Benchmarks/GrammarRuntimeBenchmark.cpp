// correct() on a 100-word transcript against the same llama.cpp calls made bare (same prompt
// tokens, same number of generated tokens, same sampler chain): the difference is the runtime's
// own cost (prompt building, template, tokenising around the messages, judging the answer).
// BM_WorkerCorrect sends the same request through the real cleanup worker: its difference from
// the bare calls is everything of ours (pipes, JSON, the legal gate, the runtime).
// A correction takes about a second, so on a busy machine those differences drown in noise; the
// two last benchmarks time our own work alone: the runtime's steps around llama.cpp's decoding
// (prompt, template, tokens, judging the answer) and a worker round trip that the runtime answers
// without the model (pipes, JSON, the legal gate).
#include "BriefRun.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/FileDescriptor.hpp"
#include "Cleanup/GrammarSafetyContract.hpp"
#include "GeneratedGrammarModel.hpp"
#include "Legal/VellLegalStore.hpp"
#include "LlamaGrammarSession.hpp"
#include "NativeGrammarRuntime.hpp"
#include "Protocols/NativeEnhancementRequest.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Base/UnicodeText.hpp"

#include <benchmark/benchmark.h>
#include <llama.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace vell;

struct Fixture {
    test::TemporaryModelFolder folder;
    std::filesystem::path model = folder / "model.gguf";
    std::string text;

    Fixture() {
        // 100 distinct words: each answer token has one successor, so none may repeat.
        test::GeneratedGrammarModel generated;
        for (int i = 0; i < 100; ++i) {
            const std::string word =
                std::string("meet") + static_cast<char>('a' + i / 10) + static_cast<char>('a' + i % 10);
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
    LlamaGrammarSession session(f.model,
                                NativeGrammarRuntime::threadCount(NativeGrammarRuntime::usableProcessors()));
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

extern "C" char** environ;

// The real worker with the cleanup documents accepted.
struct RunningWorker {
    ChildProcess child;
    FileDescriptor input;
    FileDescriptor output;
    std::optional<WorkerLineReader> reader;
    Uuid session = Uuid::random();

    static ChildProcess start(Fixture& f) {
        const std::filesystem::path app = VELL_APP_DIR;
        VellLegalStore(app / "share" / "Legal", f.folder / "data" / "com.vell.app" / "native" / "legal")
            .record({{VellLegalRecord::Event::cleanupAccepted,
                      {VellLegalStore::cleanupIDs.begin(), VellLegalStore::cleanupIDs.end()}}},
                    "Agree", "1.0", std::nullopt, std::nullopt, 800'000'000);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view e = *entry;
            if (e.rfind("XDG_DATA_HOME=", 0) != 0) {
                environment.emplace_back(e);
            }
        }
        environment.push_back("XDG_DATA_HOME=" + (f.folder / "data").string());
        return ChildProcess(ChildProcess::Options{
            (app / "bin" / "VellNativeEnhancementWorker").string(), {}, environment, true, true, {}});
    }

    explicit RunningWorker(Fixture& f) : child(start(f)) {
        input = child.takeStandardInput();
        output = child.takeStandardOutput();
        WorkerPipeIO::configure(input.get());
        WorkerPipeIO::configure(output.get());
        reader.emplace(output.get());
    }

    NativeEnhancementResponse roundTrip(NativeEnhancementRequest::Command command, const std::string& text,
                                        const std::filesystem::path& model) {
        const NativeEnhancementRequest request(text, model, {}, command, 2, session, Uuid::random());
        WorkerPipeIO::write(request.encode() + "\n", input.get(), uptimeNow() + 60);
        return NativeEnhancementResponse::decode(reader->readLine(uptimeNow() + 600, 1 << 20));
    }
};

void BM_WorkerCorrect(benchmark::State& state) {
    auto& f = fixture();
    RunningWorker worker(f);
    if (worker.roundTrip(NativeEnhancementRequest::Command::prepare, "", f.model).outcome !=
        GrammarCorrectionOutcome::unchanged) {
        state.SkipWithError("the worker did not load the model");
        return;
    }
    for (auto _ : state) {
        if (worker.roundTrip(NativeEnhancementRequest::Command::correct, f.text, f.model).outcome !=
            GrammarCorrectionOutcome::unchanged) {
            state.SkipWithError("unexpected outcome");
            return;
        }
    }
}
BENCHMARK(BM_WorkerCorrect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuntimeOwnSteps(benchmark::State& state) {
    auto& f = fixture();
    NativeGrammarRuntime runtime(backendDirectory); // loads the backends once
    runtime.prepare(f.model);
    LlamaGrammarSession session(f.model, 1);
    for (auto _ : state) {
        const std::string trimmed = UnicodeText::trimmed(f.text);
        benchmark::DoNotOptimize(GrammarSafetyContract::eligibility(trimmed));
        const auto pair = GrammarPromptContract::messages(trimmed, {});
        const std::vector<GrammarPromptContract::Message> messages(pair.begin(), pair.end());
        benchmark::DoNotOptimize(GrammarSafetyContract::tokenBudget(trimmed));
        const auto tokens = session.tokenize(session.formatChatTemplate(messages), messages);
        benchmark::DoNotOptimize(tokens.data());
        // The answer equals the text: the most expensive judgement.
        const std::string answer = UnicodeText::trimmed(" " + f.text + " ");
        benchmark::DoNotOptimize(GrammarSafetyContract::accepts(trimmed, answer));
        benchmark::DoNotOptimize(UnicodeText::canonicallyEqual(answer, trimmed));
    }
}
BENCHMARK(BM_RuntimeOwnSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkerWithoutModel(benchmark::State& state) {
    auto& f = fixture();
    RunningWorker worker(f);
    for (auto _ : state) {
        if (worker.roundTrip(NativeEnhancementRequest::Command::correct, "two words", f.model).outcome !=
            GrammarCorrectionOutcome::tooShort) {
            state.SkipWithError("unexpected outcome");
            return;
        }
    }
}
BENCHMARK(BM_WorkerWithoutModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// A busy machine: one spinning thread per usable processor beside the correction. For each thread
// policy (the load-following default, one thread, and the fixed count the runtime used before)
// the median seconds of a correction on an idle and on the busy machine, the threads the busy
// correction ran, and each busy median over one thread's. A policy slows in proportion when its
// busy median stays near one thread's (ratio near 1 or below), far from the fixed count's.
void BM_CorrectUnderLoad(benchmark::State& state) {
    auto& f = fixture();
    const int processors = NativeGrammarRuntime::usableProcessors();
    struct Policy {
        std::string name;
        std::optional<int> threads;
    };
    const std::vector<Policy> policies = {{"load_following", std::nullopt},
                                          {"one_thread", 1},
                                          {"fixed", NativeGrammarRuntime::threadCount(processors)}};
    const auto median = [&](NativeGrammarRuntime& runtime) {
        std::vector<double> seconds;
        for (int i = 0; i < vell::bench::sized(3, 1); ++i) {
            const double start = uptimeNow();
            benchmark::DoNotOptimize(runtime.correct(f.text, f.model, {}));
            seconds.push_back(uptimeNow() - start);
        }
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    };
    for (auto _ : state) {
        std::map<std::string, double> busy;
        for (const Policy& policy : policies) {
            NativeGrammarRuntime runtime(backendDirectory, policy.threads);
            if (runtime.prepare(f.model).outcome != GrammarCorrectionOutcome::unchanged) {
                state.SkipWithError("model did not load");
                return;
            }
            runtime.correct(f.text, f.model, {}); // warm
            state.counters[policy.name + "_idle_s"] = median(runtime);
            state.counters[policy.name + "_threads_idle"] = runtime.lastThreads();
            std::atomic<bool> stop{false};
            std::vector<std::thread> load;
            for (int i = 0; i < processors; ++i)
                load.emplace_back([&stop] {
                    while (!stop.load(std::memory_order_relaxed)) {
                    }
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            busy[policy.name] = median(runtime);
            state.counters[policy.name + "_threads_busy"] = runtime.lastThreads();
            stop = true;
            for (std::thread& thread : load)
                thread.join();
            state.counters[policy.name + "_busy_s"] = busy[policy.name];
        }
        for (const Policy& policy : policies)
            state.counters[policy.name + "_busy_over_one_thread"] = busy[policy.name] / busy["one_thread"];
    }
}
BENCHMARK(BM_CorrectUnderLoad)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
