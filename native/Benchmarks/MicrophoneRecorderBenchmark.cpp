// A full 30-minute recording (57,600,000 bytes in 3,516 chunks) from the tests' scripted audio
// worker at full speed through the recorder: time per chunk, and the growth of this process's
// peak resident memory over the recording's size (target: under 1.5).
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace vell;

long residentKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

// Runs the task to its end; `peak` gets the peak resident size before the value is read out
// (Task::result() hands every reader a copy, which is the caller's memory, not the recorder's).
template <typename T> T finish(ManualExecutor& executor, Task<T> task, long* peak = nullptr) {
    task.start(executor);
    while (!task.isDone())
        if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    executor.runUntilIdle();
    if (peak) *peak = residentKilobytes("VmHWM:");
    return task.result();
}

void FullRecording(benchmark::State& state) {
    const auto script =
        std::filesystem::temp_directory_path() / ("vell-recorder-bench-" + std::to_string(::getpid()));
    std::ofstream(script) << "wait start\nready\naudio 3515 16384\naudio 1 10240\nwait stop\nstopped\nloop\n";
    const long baseline = residentKilobytes("VmRSS:");
    std::size_t chunks = 0, bytes = 0;
    long recorderPeak = 0;
    for (auto _ : state) {
        auto recorder = NativeMicrophoneRecorder::create(
            {.workerURL = std::string(VELL_TEST_BIN_DIR) + "/ScriptedAudioWorker",
             .workerArguments = {script.string()},
             .startupTimeout = 30,
             .stopTimeout = 30});
        ManualExecutor executor;
        std::atomic<std::size_t> received = 0;
        finish(executor, recorder->start(std::nullopt, "scripted", std::nullopt, Uuid::random(),
                                         [&](const PCM16Audio&) { ++received; }));
        while (received < 3516)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto recording = finish(executor, recorder->stop(false), &recorderPeak);
        if (!recording) return state.SkipWithError("the recording failed");
        chunks += received;
        bytes = recording->samples.size();
        recorder->cancel();
    }
    std::filesystem::remove(script);
    std::filesystem::remove(script.string() + ".starts");
    state.counters["per_chunk"] = benchmark::Counter(
        static_cast<double>(chunks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_growth_over_recording"] =
        static_cast<double>(recorderPeak - baseline) * 1024.0 / static_cast<double>(bytes);
    state.counters["with_result_copy"] =
        static_cast<double>(residentKilobytes("VmHWM:") - baseline) * 1024.0 / static_cast<double>(bytes);
}

BENCHMARK(FullRecording)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
