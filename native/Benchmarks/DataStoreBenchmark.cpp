// The history store's two heavy paths: appending to a full 500-entry history (read, decode, sort,
// encode, back up, write, flush) and loading a history close to the 32 MiB limit. The store does its
// work on its own thread, so times are whole-process CPU as well as wall time. A load is measured
// warm (the same store again and again) and first in a fresh process (this program started again
// with --first-load=<folder>), which is what the application pays at start-up, beside Python's
// json.load of the same file in a fresh interpreter.
#include "BriefRun.hpp"
#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/JsonWriter.hpp"
#include "Store/VellDataStore.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace vell;
namespace fs = std::filesystem;

// Runs posted jobs on the calling thread and sleeps while there is none, as the application's main
// loop does: a polling loop would take processor time from the store's thread on a busy machine.
class WaitingExecutor final : public Executor {
  public:
    void post(Job job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        posted_.notify_one();
    }
    // Runs jobs until `task` is done.
    template <typename T> void runUntilDone(const Task<T>& task) {
        while (!task.isDone()) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                posted_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Job> jobs_;
};

template <typename T> T runTask(Task<T> task) {
    WaitingExecutor executor;
    task.start(executor);
    executor.runUntilDone(task);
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
// A brief run fills 20 entries (each append writes the whole file and syncs it).
void BM_AppendTo500EntryHistory(benchmark::State& state) {
    const fs::path folder = makeFolder();
    auto store = VellDataStore::create(folder / "native");
    const int limit = vell::bench::sized(500, 20);
    for (int i = 0; i < limit; ++i)
        runTask(store->appendTranscript(record(300, i), std::nullopt));
    double createdAt = 1000;
    for (auto _ : state)
        runTask(store->appendTranscript(record(300, createdAt++), limit));
    fs::remove_all(folder);
}
BENCHMARK(BM_AppendTo500EntryHistory)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The application's own path to the history: awaiting the store's task from a coroutine (which
// takes the records; runTask's result() would copy them).
Task<std::size_t> loadedEntries(std::shared_ptr<VellDataStore> store) {
    const std::vector<TranscriptRecord> records = co_await store->history();
    co_return records.size();
}

// The near-limit history's entries: 2,000 (100 in a brief run).
int historyEntries() {
    return vell::bench::sized(2000, 100);
}

// Writes about 31 MiB in 2,000 entries into folder/native/history.json.
void writeNearLimitHistory(const fs::path& folder) {
    auto store = VellDataStore::create(folder / "native");
    runTask(store->history()); // creates the folder
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (int i = 0; i < historyEntries(); ++i)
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
        entries = runTask(loadedEntries(store));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
    fs::remove_all(folder);
}
BENCHMARK(BM_LoadNearLimitHistory)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The child's half of the first-load measurement: one load, its wall time in seconds on stdout.
int firstLoad(const fs::path& folder) {
    const auto started = std::chrono::steady_clock::now();
    auto store = VellDataStore::create(folder / "native");
    const auto entries = runTask(loadedEntries(store));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu %.9f\n", entries, seconds);
    return entries == static_cast<std::size_t>(historyEntries()) ? 0 : 1;
}

// Runs `argv` with its stdout on a pipe; answers the first number it prints (seconds), or a
// negative value when it failed.
double secondsPrintedBy(std::vector<std::string> arguments, std::size_t expectedEntries) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[128] = {};
    std::size_t count = 0;
    while (count < sizeof buffer - 1) {
        const ssize_t n = ::read(out[0], buffer + count, sizeof buffer - 1 - count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::size_t entries = 0;
    double seconds = 0;
    if (count == 0 || std::sscanf(buffer, "%zu %lf", &entries, &seconds) != 2 || entries != expectedEntries ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds;
}

// The anchor: Python's json.load of the same file in a fresh interpreter, timed around the load
// alone as the store's load is.
constexpr const char* kPythonLoad = R"(import json, sys, time
started = time.perf_counter()
with open(sys.argv[1], encoding="utf-8") as f:
    entries = json.load(f)
print(len(entries), time.perf_counter() - started)
)";

// Starts this program again for each load, so each is the first in its process, and Python's
// json.load of the same file right after it: the ratio is of the two sums.
void BM_FirstLoadInFreshProcess(benchmark::State& state) {
    const fs::path folder = makeFolder();
    writeNearLimitHistory(folder);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string history = (folder / "native/history.json").string();
    double ours = 0;
    double python = 0;
    for (auto _ : state) {
        const double seconds = secondsPrintedBy({self, "--first-load=" + folder.string()}, historyEntries());
        const double anchor = secondsPrintedBy({"python3", "-c", kPythonLoad, history}, historyEntries());
        if (seconds < 0 || anchor < 0) {
            state.SkipWithError("a first-load child failed");
            break;
        }
        ours += seconds;
        python += anchor;
        state.SetIterationTime(seconds);
    }
    if (python > 0) {
        state.counters["python_json_load_ms"] = 1000 * python / static_cast<double>(state.iterations());
        state.counters["ratio_to_python_json_load"] = ours / python;
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_FirstLoadInFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vell::bench::sized(10, 1));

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
