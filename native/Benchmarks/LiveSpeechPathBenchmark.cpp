// One 0.5 s chunk of live audio from the ordered feeder through the live engine, the recognition
// client and its worker session to the worker's own loop (on scripted runtimes) and back, until
// the feeder has seen it accepted (target: median under 5 ms, 1 % of the audio it carries). The
// main loop that drives the call is the engine's executor, as in the application.
#include "BriefRun.hpp"
#include "Base/Async/MainExecutor.hpp"
#include "Base/Signals.hpp"
#include "Capture/OrderedAudioFeeder.hpp"
#include "Engines/ParakeetLiveSpeechEngine.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "VellNativeRecognitionWorker/RecognitionWorkerTestSupport.hpp"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vell;

// Drives one task to its end on the calling thread. The executor must be built on the same
// context, or the loop would wait where the task's work never arrives. Passing TRUE makes each
// iteration sleep until a source is ready instead of spinning, and the result is read only once
// the task is done.
template <typename T> T run(GMainContext* context, Task<T> task, Executor& executor) {
    spawn(executor, task);
    while (!task.isDone())
        g_main_context_iteration(context, TRUE);
    return task.result();
}

nlohmann::json pinned(const std::vector<PinnedModelFile>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& file : files)
        list.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
    return list;
}

void LiveChunk(benchmark::State& state) {
    test::TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    std::vector<PinnedModelFile> wanted;
    for (std::string_view name : parakeetArtifactNames) {
        const std::string path(name);
        // A name ending in .mlmodelc stands for a folder, so it gets a file inside it: X.mlmodelc
        // becomes X.mlmodelc/coremldata.bin. Other names are used as they are.
        wanted.push_back(
            {path.ends_with(".mlmodelc") ? path + "/coremldata.bin" : path, 0, "", std::nullopt});
    }
    const auto model = test::generatePinnedFiles(NativeModelLocation::bestQualityDirectory(), wanted);
    const auto detector =
        test::generatePinnedFiles(folder / "detector", {{"model.bin", 0, "", std::nullopt}});
    // The lists written here are the ones generatePinnedFiles returned, not the requests with size
    // 0 and an empty digest.
    test::writeFile(folder / "runtime.json",
                    nlohmann::json{{"detectorDirectory", (folder / "detector").native()},
                                   {"detectorFiles", pinned(detector)},
                                   {"parakeetFiles", pinned(model)},
                                   {"parakeetText", "hello"}}
                        .dump());

    // A context of its own, apart from GLib's default one. The inner block ends before the unref,
    // so the feeder, engine, client and executor are destroyed while the context still exists.
    GMainContext* context = g_main_context_new();
    {
        MainExecutor executor(context);
        NativeModelMemoryCoordinator coordinator;
        ModelAssetAccess assets;
        NativeRecognitionWorkerClient::Configuration configuration;
        // env sets the variable and then becomes the worker program, so the worker learns where
        // runtime.json is while this process's own environment stays unchanged.
        configuration.workerURL = "/usr/bin/env";
        configuration.arguments = {"VELL_SCRIPTED_RECOGNITION_RUNTIME=" + (folder / "runtime.json").native(),
                                   std::string(VELL_TEST_BIN_DIR) + "/ScriptedRuntimeRecognitionWorker"};
        configuration.currentPressure = [] { return RuntimeMemoryPressure::normal; };
        auto client = NativeRecognitionWorkerClient::make(
            std::move(configuration), {executor, SystemClock::shared(), SystemTimerService::uptime(), nullptr,
                                       coordinator, assets, MemoryPressureSource::system()});
        auto engine = ParakeetLiveSpeechEngine::make(client, executor, nullptr);
        auto feeder = OrderedAudioFeeder::create(executor);
        try {
            // Beginning the session here keeps its cost out of the timing. After SkipWithError the
            // loop below runs no iterations.
            run(context, engine->beginLiveSession(Uuid::random(), nullptr), executor);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
        // 16,000 bytes are 8,000 mono 16-bit samples, which is 0.5 s at 16 kHz.
        std::vector<std::uint8_t> samples(16'000);
        // Only odd indexes are written, the high bytes of little-endian samples. The result is a
        // sawtooth rising from 0 to 63 * 256 = 16,128 every 64 samples, so the chunk is not
        // silence.
        for (std::size_t i = 1; i < samples.size(); i += 2)
            samples[i] = static_cast<std::uint8_t>((i / 2) % 64);
        const PCM16Audio chunk(std::move(samples), 16'000, 1);
        const auto blocking = engine->blocking();
        for (auto _ : state) {
            if (!engine->session()) break;
            // Start comes first because enqueue is given the feeder's current session ID. Running
            // finish to its end is what turns the main loop, so the measured time includes the
            // chunk's whole trip.
            feeder->start(blocking);
            feeder->enqueue(chunk, feeder->sessionID());
            try {
                run(context, feeder->finish(), executor);
            } catch (const std::exception& error) {
                state.SkipWithError(error.what());
                break;
            }
        }
        // Runs after a failed iteration too, and must stay inside the block, where the executor
        // that drives it is still alive.
        run(context, engine->cancelLiveSession(), executor);
    }
    g_main_context_unref(context);
}

// Real time is measured because much of the work happens in the worker process, which this
// thread's CPU time would miss.
BENCHMARK(LiveChunk)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vell::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);

} // namespace

// Written out in place of BENCHMARK_MAIN so that SIGPIPE is dealt with before anything runs: by
// default, writing to a worker that has exited would end this process.
int main(int argc, char** argv) {
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so whatever is left is a mistyped or
    // unsupported argument and ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
