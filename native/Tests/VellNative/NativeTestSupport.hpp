#pragma once

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Support/TestRunMark.hpp"

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vell::test {

namespace fs = std::filesystem;

// A fresh folder under TMPDIR (default /tmp), removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "vell-native-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const noexcept { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

  private:
    fs::path path_;
};

// Sets or clears environment variables for one test and puts the old values back after it.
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

inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.native());
}

// What `path` holds; what was read before an error, so a file under /proc of a process that ended
// meanwhile reads as empty. Read through the stream, which takes a read error as its bad state: the
// buffer's own iterator throws it (ESRCH there).
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

struct ProgramResult {
    int status = -1; // exit status, or -1 when it did not exit normally in time
    std::string output;
};

// Runs a program to its end (at most two minutes) and collects its standard output.
inline ProgramResult runProgram(const std::string& executable, std::vector<std::string> arguments,
                                std::optional<std::vector<std::string>> environment = std::nullopt) {
    ChildProcess::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.pipeStandardOutput = true;
    ChildProcess child(std::move(options));
    ProgramResult result;
    const double deadline = uptimeNow() + 120;
    for (;;) {
        const double left = deadline - uptimeNow();
        if (left <= 0) break;
        pollfd item{child.standardOutput(), POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buffer[65536];
        const ssize_t count = ::read(child.standardOutput(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    const auto ended = child.waitForExit(uptimeNow() + 60);
    if (ended && ended->reason == ChildProcess::Termination::Reason::exit) result.status = ended->status;
    return result;
}

// The processes whose parent is `parent` now.
inline std::set<pid_t> childrenOf(pid_t parent) {
    std::set<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) found.insert(pid);
    }
    ::closedir(proc);
    return found;
}

// True when `pid` has ended (gone, or a zombie its parent has not reaped).
inline bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

} // namespace vell::test
