// The history store's two heavy paths: appending to a full 500-entry history (read, decode, sort,
// encode, back up, write, flush) and loading a history close to the 32 MiB limit.
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/JsonWriter.hpp"
#include "Store/VellDataStore.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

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
BENCHMARK(BM_AppendTo500EntryHistory)->Unit(benchmark::kMillisecond);

// About 31 MiB in 2,000 entries.
void BM_LoadNearLimitHistory(benchmark::State& state) {
    const fs::path folder = makeFolder();
    auto store = VellDataStore::create(folder / "native");
    runTask(store->history()); // creates the folder
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (int i = 0; i < 2000; ++i)
        array.push_back(record(8000, i).encode().value());
    JsonWriteOptions options;
    options.sortKeys = true;
    const std::string encoded = writeJson(array, options);
    AtomicFile::write(folder / "native/history.json", encoded);
    const auto bytes = fs::file_size(folder / "native/history.json");
    std::size_t entries = 0;
    for (auto _ : state)
        entries = runTask(store->history()).size();
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
    fs::remove_all(folder);
}
BENCHMARK(BM_LoadNearLimitHistory)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
