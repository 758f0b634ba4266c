#pragma once

// Helpers for tests that talk to a real PulseAudio server: the one scripts/test (through
// scripts/test-pulseaudio) starts and names in PULSE_SERVER, changed only through pactl, and
// private servers a test starts for itself. Tests that use the shared server take the ctest
// resource lock "pulseaudio" and undo what they load.

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vell::test {

struct ProgramResult {
    std::string output; // standard output
    int status = -1;    // exit status; -1 when it did not end in time or died by a signal
};

// This process's environment with `overrides` ("NAME=value") put in place of their names.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& override : overrides)
            if (override.substr(0, override.find('=')) == name) replaced = true;
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// Runs a program to its end and collects its standard output.
inline ProgramResult runProgram(const std::string& executable, std::vector<std::string> arguments,
                                std::optional<std::vector<std::string>> environment = std::nullopt,
                                double timeoutSeconds = 30) {
    ChildProcess child({executable, std::move(arguments), std::move(environment), false, true, {}});
    const double deadline = uptimeNow() + timeoutSeconds;
    ProgramResult result;
    char buffer[4096];
    for (;;) {
        pollfd descriptor{child.standardOutput(), POLLIN, 0};
        const double left = deadline - uptimeNow();
        if (left <= 0) return result;
        if (::poll(&descriptor, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        const ssize_t n = ::read(child.standardOutput(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = child.waitForExit(deadline);
    if (end && end->reason == ChildProcess::Termination::Reason::exit) result.status = end->status;
    return result;
}

inline std::string pactl(const std::vector<std::string>& arguments) {
    const ProgramResult result = runProgram("/usr/bin/pactl", arguments);
    if (result.status != 0) {
        std::string line = "pactl";
        for (const std::string& argument : arguments)
            line += " " + argument;
        throw std::runtime_error(line + " failed");
    }
    return result.output;
}

// The shared server's address and microphone FIFO; empty when scripts/test did not start one.
inline std::string sharedServer() {
    const char* value = std::getenv("PULSE_SERVER");
    return value ? value : "";
}
inline std::string testMicrophoneFifo() {
    const char* value = std::getenv("VELL_TEST_MIC_FIFO");
    return value ? value : "";
}
inline constexpr const char* missingServerMessage =
    "no PulseAudio test server: run the tests through scripts/test or scripts/test-pulseaudio";

// A name no other test uses, for sources a test loads.
inline std::string uniqueName(const std::string& prefix) {
    static int counter = 0;
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// The index of a source by name, from "pactl list sources short" (index, name, ...).
inline std::optional<std::uint32_t> sourceIndex(const std::string& name) {
    std::istringstream lines(pactl({"list", "sources", "short"}));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint32_t index;
        std::string sourceName;
        if (fields >> index >> sourceName && sourceName == name) return index;
    }
    return std::nullopt;
}

// A module loaded into the shared server for the life of the object.
class LoadedModule {
  public:
    LoadedModule(const std::string& module, const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"load-module", module};
        command.insert(command.end(), arguments.begin(), arguments.end());
        index_ = std::stoul(pactl(command));
    }
    ~LoadedModule() { unload(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void unload() {
        if (loaded_) {
            loaded_ = false;
            try {
                pactl({"unload-module", std::to_string(index_)});
            } catch (...) {
            }
        }
    }

  private:
    unsigned long index_ = 0;
    bool loaded_ = true;
};

// A pipe source with the given name and properties (a proplist text such as
// `device.description="Mic 2" device.bus=usb`), its FIFO in `folder`.
inline std::vector<std::string> pipeSourceArguments(const std::string& name, const std::string& properties,
                                                    const std::filesystem::path& folder, int rate = 48000,
                                                    int channels = 1) {
    return {"source_name=" + name,
            "file=" + (folder / (name + ".fifo")).string(),
            "format=float32le",
            "rate=" + std::to_string(rate),
            "channels=" + std::to_string(channels),
            "source_properties='" + properties + "'"};
}

// Puts the shared server's default source back when the test ends.
class DefaultSourceRestorer {
  public:
    DefaultSourceRestorer() : name_(trimmed(pactl({"get-default-source"}))) {}
    ~DefaultSourceRestorer() {
        try {
            pactl({"set-default-source", name_});
        } catch (...) {
        }
    }

  private:
    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }
    std::string name_;
};

// A temporary folder, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-audio-test.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A server of the test's own, started from the given script lines after the protocol module.
class PrivatePulseServer {
  public:
    explicit PrivatePulseServer(std::vector<std::string> scriptLines = {}) : lines_(std::move(scriptLines)) {
        std::filesystem::create_directories(folder_.path() / "home");
        std::filesystem::create_directories(folder_.path() / "runtime");
        start();
    }

    std::string address() const { return "unix:" + (folder_.path() / "native").string(); }
    std::vector<std::string> clientEnvironment() const {
        return environmentWith({"PULSE_SERVER=" + address()});
    }

    void start() {
        std::ofstream script(folder_.path() / "server.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << (folder_.path() / "native").string() << "\n";
        for (const std::string& line : lines_)
            script << line << "\n";
        script.close();
        const std::string home = (folder_.path() / "home").string();
        server_.emplace(ChildProcess::Options{
            "/usr/bin/pulseaudio",
            {"--daemonize=no", "-n", "-F", (folder_.path() / "server.pa").string(), "--exit-idle-time=-1",
             "--disallow-exit", "--use-pid-file=no", "--realtime=no", "--log-target=stderr"},
            // Off the session bus: every server registers one well-known name there, and a second
            // server on the tests' bus would find it taken and exit.
            environmentWith({"HOME=" + home, "XDG_RUNTIME_DIR=" + (folder_.path() / "runtime").string(),
                             "XDG_CONFIG_HOME=" + home + "/.config", "DBUS_SESSION_BUS_ADDRESS=disabled:"}),
            false,
            false,
            {}});
        const double deadline = uptimeNow() + 20;
        while (uptimeNow() < deadline) {
            if (runProgram("/usr/bin/pactl", {"info"}, clientEnvironment(), 5).status == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the private PulseAudio server did not start");
    }

    void stop() {
        if (!server_) return;
        server_->kill();
        server_->waitForExit(uptimeNow() + 10);
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove(folder_.path() / "native", ignored);
    }

    ~PrivatePulseServer() { stop(); }

  private:
    TemporaryFolder folder_;
    std::vector<std::string> lines_;
    std::optional<ChildProcess> server_;
};

} // namespace vell::test
