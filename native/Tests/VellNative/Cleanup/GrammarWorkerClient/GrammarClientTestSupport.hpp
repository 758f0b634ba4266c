#pragma once

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/Task.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vell::test {

namespace fs = std::filesystem;

// A fresh private folder in the temporary directory (TMPDIR honoured), removed with its contents.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "vell-grammar-client-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const noexcept { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

  private:
    fs::path path_;
};

// Turns a manual executor on the test's thread while pool threads, pipes and workers run in real
// time.
class ExecutorDriver {
  public:
    ManualExecutor executor;

    // Turns the executor until `task` is done, or fails the test after `limit` seconds.
    template <typename T> void finish(const Task<T>& task, double limit = 60) {
        turnUntil([&] { return task.isDone(); }, limit);
        ASSERT_TRUE(task.isDone());
    }
    template <typename T> T await(Task<T> task) {
        spawn(executor, task);
        finish(task);
        return task.result();
    }
    // Turns the executor until `condition` holds or `limit` seconds have passed; answers it.
    template <typename F> bool turnUntil(F condition, double limit = 30) {
        const auto give = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > give) return false;
            if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

inline std::vector<std::string> linesOf(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline void writeText(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace vell::test
