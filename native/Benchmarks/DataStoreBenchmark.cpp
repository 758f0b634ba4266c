// The history store's two heavy paths: appending to a full 500-entry history (read, decode, sort,
// encode, back up, write, flush) and loading a history close to the 32 MiB limit. The store does its
// work on its own thread, so times are whole-process CPU as well as wall time. A load is measured
// warm (the same store again and again) and first in a fresh process (this program started again
// with --first-load=<folder>), which is what the application pays at start-up.
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/JsonWriter.hpp"
#include "Store/VellDataStore.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace vell;
namespace fs = std::filesystem;

template <typename T> T runTask(Task<T> task) {
    ManualExecutor executor;
    task.start(executor);
    while (!task.isDone())
        if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    executor.runUntilIdle();
    return task.result();
}

fs::path makeFolder() {
    std::string pattern = (fs::temp_directory_path() / "vell-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

TranscriptRecord record(std::size_t textBytes, double createdAt) {
    TranscriptRecord::Fields fields;
    fields.id = Uuid::random();
    fields.text = std::string(textBytes, 'w');
    fields.createdAt = createdAt;
    fields.qualityID = "parakeet-tdt-0.6b-v2";
    fields.durationMilliseconds = 8000;
    fields.transcriptionMilliseconds = 400;
    fields.wasAutoPasted = true;
    fields.application = "Editor";
    fields.language = "en";
    return TranscriptRecord(std::move(fields));
}

// Typical dictations of about 300 characters, history limit 500: every append prunes the oldest.
void BM_AppendTo500EntryHistory(benchmark::State& state) {
    const fs::path folder = makeFolder();
    auto store = VellDataStore::create(folder / "native");
    for (int i = 0; i < 500; ++i)
        runTask(store->appendTranscript(record(300, i), std::nullopt));
    double createdAt = 1000;
    for (auto _ : state)
        runTask(store->appendTranscript(record(300, createdAt++), 500));
    fs::remove_all(folder);
}
BENCHMARK(BM_AppendTo500EntryHistory)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Writes about 31 MiB in 2,000 entries into folder/native/history.json.
void writeNearLimitHistory(const fs::path& folder) {
    auto store = VellDataStore::create(folder / "native");
    runTask(store->history()); // creates the folder
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (int i = 0; i < 2000; ++i)
        array.push_back(record(8000, i).encode().value());
    JsonWriteOptions options;
    options.sortKeys = true;
    const std::string encoded = writeJson(array, options);
    AtomicFile::write(folder / "native/history.json", encoded);
}

void BM_LoadNearLimitHistory(benchmark::State& state) {
    const fs::path folder = makeFolder();
    writeNearLimitHistory(folder);
    auto store = VellDataStore::create(folder / "native");
    const auto bytes = fs::file_size(folder / "native/history.json");
    std::size_t entries = 0;
    for (auto _ : state)
        entries = runTask(store->history()).size();
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
    fs::remove_all(folder);
}
BENCHMARK(BM_LoadNearLimitHistory)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The child's half of the first-load measurement: one load, its wall time in seconds on stdout.
int firstLoad(const fs::path& folder) {
    const auto started = std::chrono::steady_clock::now();
    auto store = VellDataStore::create(folder / "native");
    const auto entries = runTask(store->history()).size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu %.9f\n", entries, seconds);
    return entries == 2000 ? 0 : 1;
}

// Starts this program again for each load, so each is the first in its process.
void BM_FirstLoadInFreshProcess(benchmark::State& state) {
    const fs::path folder = makeFolder();
    writeNearLimitHistory(folder);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string argument = "--first-load=" + folder.string();
    for (auto _ : state) {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {self.data(), argument.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char buffer[128] = {};
        const ssize_t count = ::read(out[0], buffer, sizeof buffer - 1);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::size_t entries = 0;
        double seconds = 0;
        if (count <= 0 || std::sscanf(buffer, "%zu %lf", &entries, &seconds) != 2 || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("the first-load child failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_FirstLoadInFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    constexpr const char* kFirstLoad = "--first-load=";
    if (argc == 2 && std::strncmp(argv[1], kFirstLoad, std::strlen(kFirstLoad)) == 0)
        return firstLoad(argv[1] + std::strlen(kFirstLoad));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
