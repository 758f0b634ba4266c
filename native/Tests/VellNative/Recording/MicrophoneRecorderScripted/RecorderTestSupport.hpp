#pragma once

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Clock.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Support/VellSupportLog.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace vell::test {

// A folder under the temporary directory, removed with everything in it.
class RecorderFolder {
  public:
    RecorderFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-recorder.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~RecorderFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// What the recorder handed to a capture's callbacks.
struct ReceivedAudio {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    std::size_t chunks = 0;
    std::vector<double> levels;

    NativeMicrophoneRecorder::AudioCallback audio() {
        return [this](const PCM16Audio& chunk) {
            std::lock_guard lock(mutex);
            bytes.insert(bytes.end(), chunk.samples.begin(), chunk.samples.end());
            ++chunks;
        };
    }
    NativeMicrophoneRecorder::LevelCallback level() {
        return [this](double value) {
            std::lock_guard lock(mutex);
            levels.push_back(value);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return bytes.size();
    }
};

// Runs the recorder's tasks on a manual executor driven by the test's thread.
class TaskDriver {
  public:
    template <typename T> Task<T> spawn(Task<T> task) {
        task.start(executor_);
        executor_.runUntilIdle();
        return task;
    }
    template <typename Done> bool until(Done done, double seconds = 20) {
        const double deadline = uptimeNow() + seconds;
        while (!done()) {
            if (uptimeNow() > deadline) return false;
            if (executor_.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        executor_.runUntilIdle();
        return true;
    }
    // The task's value or error once it finished; fails the test's wait after `seconds`.
    template <typename T> T finish(Task<T> task, double seconds = 30) {
        if (!until([&] { return task.isDone(); }, seconds)) throw std::runtime_error("a recorder task hung");
        return task.result();
    }
    template <typename T> T run(Task<T> task, double seconds = 30) {
        return finish(spawn(std::move(task)), seconds);
    }

  private:
    ManualExecutor executor_;
};

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The support log's lines, after everything recorded so far was written.
inline std::string logText(VellSupportLog& log) {
    log.ensureDirectory();
    return readText(log.directory() / "vell.log");
}

// The log's text once it holds `needle`, or as it stands after `seconds`: a failure is recorded
// after the recorder has published it, and the log writes on its own queue.
inline std::string logTextHolding(VellSupportLog& log, const std::string& needle, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string text = logText(log);
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = logText(log);
    }
    return text;
}

} // namespace vell::test
