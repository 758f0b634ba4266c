// A dictation's start through the recognition worker client: the reservation and one "final"
// exchange, served by the worker's own program on the tests' scripted speech runtimes
// (ScriptedRuntimeRecognitionWorker). Once on a parked, prepared worker that the reservation
// reuses, once on a worker launched for it. Target: reuse under a tenth of a launch.
#include "BriefRun.hpp"
#include "Base/Async/Async.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Clock.hpp"
#include "Base/MemoryPressureSource.hpp"
#include "Base/Signals.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Recognition/RecognitionAudioSpool.hpp"
#include "Support/VellSupportLog.hpp"

#include "VellNativeRecognitionWorker/RecognitionWorkerTestSupport.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace vell;
namespace fs = std::filesystem;
using Client = NativeRecognitionWorkerClient;
using Purpose = Client::Purpose;
using Action = RecognitionWorkerCommand::Action;

// Times what a dictation waits for: getting a worker session and then a "result" answer for one
// second of audio. The harness writes the model folders and a runtime description, then builds the
// client that launches workers reading it. The client's tasks advance only while the benchmark
// thread turns the executor in await. One benchmark parks its session after each round so the next
// can pick it up; the other retires it, so each round needs a new process.
constexpr const char* kParakeet = "parakeet-tdt-0.6b-v2";

// One second of a loud tone: speech to the scripted voice-activity model.
std::vector<std::uint8_t> tone() {
    // 32,000 bytes hold 16,000 samples of two bytes, which is one second at 16 kHz.
    std::vector<std::uint8_t> pcm(32'000);
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
        // The peak of 12,000 fits a 16-bit sample, and 0.2 radians a sample comes to about 509 Hz
        // at 16 kHz.
        const auto sample = static_cast<std::int16_t>(12'000 * std::sin(static_cast<double>(i) * 0.2));
        // Low byte first: a sample of 300 (0x012C) is stored as 0x2C, then 0x01.
        pcm[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
    }
    return pcm;
}

// A client over the scripted-runtime worker with generated model folders, and the executor the
// benchmark turns.
struct Harness {
    // Declared first because model, log and spool are initialized from it. Members are destroyed
    // in reverse, so the folder goes last, after everything that uses paths inside it.
    test::TemporaryFolder folder;
    fs::path model = folder / "model";
    ManualExecutor executor;
    NativeModelMemoryCoordinator coordinator;
    ModelAssetAccess assets;
    std::shared_ptr<VellSupportLog> log = VellSupportLog::create(folder / "logs");
    std::shared_ptr<Client> client;
    RecognitionAudioSpool spool{tone(), folder.path()};

    Harness() {
        const auto pinned = [](const std::vector<PinnedModelFile>& files) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& file : files)
                list.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
            return list;
        };
        // The lists returned here, not the literals passed in, go into runtime.json, so the worker
        // is told the paths, sizes and digests of the generated files.
        const auto detector =
            test::generatePinnedFiles(folder / "detector", {{"model.bin", 0, "", std::nullopt}});
        const auto parakeet =
            test::generatePinnedFiles(model, {{"Encoder.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                              {"parakeet_vocab.json", 0, "", std::nullopt}});
        const fs::path runtime = folder / "runtime.json";
        test::writeFile(runtime, nlohmann::json{{"detectorDirectory", (folder / "detector").native()},
                                                {"detectorFiles", pinned(detector)},
                                                {"parakeetFiles", pinned(parakeet)},
                                                {"parakeetText", "hello world"}}
                                     .dump());
        Client::Configuration configuration;
        configuration.workerURL = "/usr/bin/env";
        // env applies leading NAME=value arguments to the environment and then runs the program
        // named next. That is how the worker learns where runtime.json is, so the file is written
        // before the client exists.
        configuration.arguments = {"VELL_SCRIPTED_RECOGNITION_RUNTIME=" + runtime.native(),
                                   std::string(VELL_TEST_BIN_DIR) + "/ScriptedRuntimeRecognitionWorker"};
        // A fixed answer, so this reading does not vary with the memory load of the machine
        // running the benchmark.
        configuration.currentPressure = [] { return RuntimeMemoryPressure::normal; };
        client =
            Client::make(std::move(configuration),
                         Client::Environment{executor, SystemClock::shared(), SystemTimerService::uptime(),
                                             log, coordinator, assets, MemoryPressureSource::system()});
    }

    ~Harness() {
        // Retiring needs the executor turned, so it is awaited here, while all members still
        // exist. Without an idle worker there is nothing to do.
        if (const auto idle = client->idle()) await(client->retire(idle));
    }

    // Turns the executor until the task is done; pipes and pool threads run in real time.
    template <typename T> T await(Task<T> task) {
        // The task makes progress only through runOne on this thread. When nothing is queued, the
        // thread sleeps 20 microseconds rather than spin while the worker or a pool thread is
        // busy; that pause is also the grain of the measured times.
        spawn(executor, task);
        while (!task.isDone())
            if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::microseconds(20));
        return task.result();
    }

    // Reserves a foreground session, then sends the spooled tone for the final pass. The session
    // goes back to the caller still held, and the caller must park or retire it. An answer of
    // another kind throws, so a failed pass is not counted as a fast one.
    std::shared_ptr<RecognitionProcessSession> dictationStart() {
        auto session = await(client->reserve(kParakeet, model, nullptr, nullptr, Purpose::foreground));
        const auto answer =
            await(client->exchange(session, Action::final, std::nullopt, spool.url().native(), 60));
        if (answer.kind != "result") throw std::runtime_error("the final pass failed");
        return session;
    }
};

void ParkedWorkerDictationStart(benchmark::State& state) {
    Harness harness;
    // The worker is launched, prepared and parked before the loop, so the timed rounds start with
    // a worker that is already waiting.
    auto warm =
        harness.await(harness.client->reserve(kParakeet, harness.model, nullptr, nullptr, Purpose::warmup));
    harness.await(harness.client->exchange(warm, Action::prepare, std::nullopt, std::nullopt, 60));
    harness.client->park(warm);
    const auto process = warm->process();
    for (auto _ : state) {
        const auto session = harness.dictationStart();
        // A different process means the reservation launched a worker, and the time would then
        // describe the other benchmark's case.
        if (session->process() != process) return state.SkipWithError("the parked worker was not reused");
        // Parked inside the timed loop, because the next round's reservation needs to find the
        // worker idle again.
        harness.client->park(session);
    }
}

void FreshWorkerDictationStart(benchmark::State& state) {
    Harness harness;
    for (auto _ : state) {
        const auto session = harness.dictationStart();
        state.PauseTiming();
        // Retiring leaves no worker to reuse, so the next round pays for a launch. The clock is
        // paused, since ending a worker is not part of a dictation's start.
        harness.await(harness.client->retire(session));
        state.ResumeTiming();
    }
}

// Real time is used because much of the work happens in the worker process, which this thread's
// CPU time would not show.
BENCHMARK(ParkedWorkerDictationStart)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(vell::bench::sized(2.0, 0.01));
BENCHMARK(FreshWorkerDictationStart)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(vell::bench::sized(2.0, 0.01));

} // namespace

int main(int argc, char** argv) {
    // Comes before any worker is launched: by default, writing to a pipe whose reader has exited
    // would kill the benchmark instead of failing the write.
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
