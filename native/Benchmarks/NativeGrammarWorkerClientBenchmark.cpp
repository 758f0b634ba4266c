// One correct on a prepared worker through the cleanup client, from the call to the decoded
// answer (target: median under 1 ms). The worker is the scripted one from the tests, which answers
// at once, so what is measured is the client's own cost on the dictation's path: the queue hop,
// the request's encoding, the pipe round trip and the answer's checks.
#include "BriefRun.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Signals.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Queues the task on the manual executor and then turns that executor by hand on the calling
// thread until the task is done, so the time the caller waits includes the executor's turns.
template <typename T> T await(vell::ManualExecutor& executor, vell::Task<T> task) {
    spawn(executor, task);
    while (!task.isDone())
        executor.runOne();
    return task.result();
}

// The worker's script and the model file are written to a private folder first. Preparation and
// shutdown stay outside the timed loop, which covers only the calls to correct.
void CorrectOnPreparedWorker(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "vell-grammar-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("no temporary folder");
    const fs::path folder = pattern;
    const std::string reply =
        R"({"session":"{session}","request":"{request}","version":2,"text":"{text}","outcome":"unchanged"})";
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a worker can read it. The script holds a single step for the whole run,
        // so repeatLast is set.
        std::ofstream(folder / "script.json")
            << nlohmann::json{{"steps", {{{"lines", {reply}}}}}, {"repeatLast", true}}.dump();
        std::ofstream(folder / "cleanup.gguf") << "model";
    }
    {
        // The client is declared after the coordinator and the assets whose addresses it receives,
        // so it is destroyed before them.
        vell::ManualExecutor executor;
        vell::NativeModelMemoryCoordinator coordinator;
        vell::ModelAssetAccess assets;
        vell::NativeGrammarWorkerClient::Configuration configuration;
        configuration.workerURL = std::string(VELL_TEST_BIN_DIR) + "/ScriptedCleanupWorker";
        configuration.arguments = {(folder / "script.json").native()};
        configuration.requireInstallation = false;
        configuration.modelLocation = [&folder](const vell::NativeGrammarModel&) {
            return folder / "cleanup.gguf";
        };
        vell::NativeGrammarWorkerClient::Environment environment;
        environment.coordinator = &coordinator;
        environment.assets = &assets;
        vell::NativeGrammarWorkerClient client(std::move(configuration), std::move(environment));
        const vell::NativeGrammarModel model{
            "light-cleanup",     "owner/cleanup", std::string(40, 'a'), "cleanup.gguf", "Light", 1, 5,
            std::string(64, '0')};
        // The scripted reply carries the outcome "unchanged", so a prepared worker must yield
        // exactly that.
        if (await(executor, client.prepare(model)).outcome != vell::GrammarCorrectionOutcome::unchanged) {
            state.SkipWithError("the scripted worker did not prepare (is it built?)");
        } else {
            const std::vector<std::string> vocabulary(100, "Quendle");
            for (auto _ : state) {
                const auto response =
                    await(executor, client.correct("so this is a dictated sentence of ordinary length", model,
                                                   vocabulary, true));
                // Leaves the loop with break instead of return, so that the shutdown and the
                // folder's removal below still run.
                if (!response.session) {
                    state.SkipWithError("no answer from the worker");
                    break;
                }
            }
        }
        // Runs after success and failure alike, while the executor that drives it still exists.
        await(executor, client.shutdown());
    }
    fs::remove_all(folder);
}

// Uses wall time because part of each round trip is spent in the worker, whose CPU time is not
// this process's.
BENCHMARK(CorrectOnPreparedWorker)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(vell::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
