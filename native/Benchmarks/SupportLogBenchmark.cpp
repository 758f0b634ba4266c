// What a record costs the caller (one post to the log's queue) and how many records a second the
// queue writes to disk when records keep coming.
#include "Support/VellSupportLog.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TemporaryLogFolder {
  public:
    TemporaryLogFolder() {
        std::string pattern = "/tmp/vell-support-log-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TemporaryLogFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Target: under 5 µs per call.
void BM_RecordOnCallerThread(benchmark::State& state) {
    TemporaryLogFolder folder;
    const auto log = vell::VellSupportLog::create(folder.path() / "Quendle");
    log->ensureDirectory();
    for (auto _ : state) {
        log->record("recording_requested", "notice",
                    {{"backend", "pulse"}, {"attempt", "1"}, {"stage", "start"}});
    }
    log->ensureDirectory(); // the backlog is written after the timed loop
}
BENCHMARK(BM_RecordOnCallerThread);

// Target: at least 10,000 records a second.
void BM_QueueSustainedRate(benchmark::State& state) {
    TemporaryLogFolder folder;
    const auto log = vell::VellSupportLog::create(folder.path() / "Quendle");
    constexpr int kBatch = 1000;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            log->record("dictation_delivered", "notice",
                        {{"duration_ms", std::to_string(i)}, {"delivery", "paste"}, {"model", "parakeet"}});
        log->ensureDirectory();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueSustainedRate)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
