#pragma once

#include "Base/Sha256.hpp"
#include "Models/PinnedModelFile.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vell::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vell-recognition-test-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.native());
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes small generated files at the paths of `pinned` inside `root` and returns a pinned list
// of the same paths with the generated files' real sizes and digests: a model folder that passes
// verification without the real model.
inline std::vector<PinnedModelFile> generatePinnedFiles(const std::filesystem::path& root,
                                                        const std::vector<PinnedModelFile>& pinned) {
    std::vector<PinnedModelFile> generated;
    std::uint32_t state = 12345;
    for (std::size_t index = 0; index < pinned.size(); ++index) {
        std::string bytes(100 + index * 37, '\0');
        for (auto& byte : bytes) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        writeFile(root / pinned[index].path, bytes);
        generated.push_back(
            {pinned[index].path, static_cast<std::int64_t>(bytes.size()), Sha256::hex(bytes), std::nullopt});
    }
    return generated;
}

// Points descriptor 2 at a temporary file for the life of the object.
class CapturedStandardError {
  public:
    CapturedStandardError() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-stderr-XXXXXX").string();
        file_ = ::mkstemp(pattern.data());
        if (file_ < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
        ::unlink(pattern.c_str());
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_, STDERR_FILENO);
    }
    ~CapturedStandardError() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    std::string text() const {
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t count = ::pread(file_, buffer, sizeof buffer, offset);
            if (count <= 0) break;
            out.append(buffer, static_cast<std::size_t>(count));
            offset += count;
        }
        return out;
    }

  private:
    int file_ = -1;
    int saved_ = -1;
};

// Runs a program from PATH with the given arguments; throws unless it exits with status 0.
inline void run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments[0] + " (run scripts/setup)");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + arguments[0]);
}

// A spoken phrase made by espeak-ng, as 16 kHz mono signed 16-bit little-endian bytes (sox).
inline std::vector<std::uint8_t> spokenPhrasePCM(const std::string& phrase,
                                                 double leadingSilenceSeconds = 0) {
    TemporaryFolder folder;
    const std::string voice = (folder / "voice.wav").native();
    const std::string raw = (folder / "voice.s16").native();
    run({"espeak-ng", "-w", voice, phrase});
    run({"sox", "-D", voice, "-r", "16000", "-c", "1", "-e", "signed-integer", "-b", "16", "-t", "raw", raw,
         "pad", std::to_string(leadingSilenceSeconds), "0"});
    const std::string bytes = readFile(raw);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Low white noise of the given length, made by sox in the same format.
inline std::vector<std::uint8_t> quietNoisePCM(double seconds) {
    TemporaryFolder folder;
    const std::string raw = (folder / "noise.s16").native();
    run({"sox", "-R", "-n", "-r", "16000", "-c", "1", "-e", "signed-integer", "-b", "16", "-t", "raw", raw,
         "synth", std::to_string(seconds), "whitenoise", "vol", "0.003"});
    const std::string bytes = readFile(raw);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

} // namespace vell::test
