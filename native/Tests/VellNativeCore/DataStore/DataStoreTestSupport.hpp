#pragma once

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/SerialQueue.hpp"
#include "Base/Async/Task.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/Uuid.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Store/VellDataStore.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace vell {

// Reaches into the store's queue, to hold it the way a stuck disk would.
class VellDataStoreTestAccess {
  public:
    // Occupies the store's queue until the returned promise is set (or dropped).
    static std::shared_ptr<std::promise<void>> block(VellDataStore& store) {
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> running = started->get_future();
        store.queue_->dispatch([released, started] {
            started->set_value();
            released.wait();
        });
        running.wait();
        return release;
    }
};

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it afterwards.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-store-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets or clears environment variables for one test and restores them after it.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            set(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An executor whose jobs this thread runs, as ManualExecutor's, and which it can sleep on until
// one is posted: a store task waits on its store's own threads, which post its next step here.
class WaitableExecutor final : public Executor {
  public:
    void post(Job job) override {
        // Told under the lock: once this thread lets go of it, the job may end the task and its
        // driver drop this executor.
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        posted_.notify_one();
    }
    bool runOne() {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return false;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        return true;
    }
    void runUntilIdle() {
        while (runOne()) {
        }
    }
    // Returns once a job is queued, or after `most`.
    void waitForJob(std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        posted_.wait_for(lock, most, [&] { return !jobs_.empty(); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Job> jobs_;
};

// Runs a task to its end on an executor driven by this thread. The limit only catches a hang:
// a 31 MiB history under ThreadSanitizer on a busy machine takes well over a minute.
template <typename T> T runTask(Task<T> task, double timeoutSeconds = 240) {
    WaitableExecutor executor;
    task.start(executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!task.isDone()) {
        // Polling every 200 us cost a fifth of the history tests' processor time. The wait is bounded
        // all the same, for a task that ends on another thread.
        if (!executor.runOne()) executor.waitForJob(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "a store task did not finish in time\n");
            std::abort(); // the executor cannot be dropped under a live task
        }
    }
    executor.runUntilIdle();
    return task.result();
}

inline TranscriptRecord makeRecord(std::string text, double createdAt,
                                   std::optional<Uuid> id = std::nullopt) {
    TranscriptRecord::Fields fields;
    fields.id = id.value_or(Uuid::random());
    fields.text = std::move(text);
    fields.createdAt = createdAt;
    fields.qualityID = "parakeet-tdt-0.6b-v2";
    fields.durationMilliseconds = 1200;
    fields.transcriptionMilliseconds = 180;
    fields.wasAutoPasted = true;
    fields.application = "Editor";
    fields.language = "en";
    return TranscriptRecord(std::move(fields));
}

inline std::string readFile(const std::filesystem::path& path) {
    return AtomicFile::read(path, SIZE_MAX);
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::vector<std::string> texts(const std::vector<TranscriptRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.text());
    return out;
}

// Names in the folder that start with "history-corrupt-".
inline std::vector<std::string> quarantinedCopies(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("history-corrupt-")) names.push_back(name);
    }
    return names;
}

} // namespace testing_support
} // namespace vell
