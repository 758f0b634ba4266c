#pragma once

// The dictation controller as the controller test folders set it up: the real audio worker
// recording from the shared test sound server, ScriptedRecognitionWorker as the recognition worker
// (it plays the answers a test writes, since no real speech model can run here), placeholder files
// for the best-quality model, and a real page that records the events it is sent.

#include "Models/ModelAssetAccess.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"

#include "VellNative/Controller/Controller/EventPage.hpp"

#include <glib.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace vell::test {

inline const fs::path kAppDirectory = VELL_APP_DIR;
inline const std::string kAudioWorker = (kAppDirectory / "bin" / "VellNativeAudioWorker").string();
inline const std::string kScriptedWorker = std::string(VELL_TEST_BIN_DIR) + "/ScriptedRecognitionWorker";

// An answer line of ScriptedRecognitionWorker for the command it just read.
inline std::string scriptedReply(const std::string& kind, nlohmann::json extra = nlohmann::json::object()) {
    extra["version"] = 1;
    extra["session"] = "{session}";
    extra["request"] = "{request}";
    extra["kind"] = kind;
    return extra.dump();
}
inline nlohmann::json step(const std::string& kind, nlohmann::json extra = nlohmann::json::object()) {
    return {{"lines", {scriptedReply(kind, std::move(extra))}}};
}
// Answers nothing and never reads again.
inline nlohmann::json stallStep() {
    return {{"lines", nlohmann::json::array()}, {"then", "stall"}};
}

// The lines of the controller's own system-log channel, caught for the whole process once
// catchControllerLines is the log writer.
inline std::mutex systemLogLock;
inline std::vector<std::string> systemLogLines;

inline GLogWriterOutput catchControllerLines(GLogLevelFlags level, const GLogField* fields, gsize count,
                                             gpointer data) {
    std::string domain;
    std::string message;
    for (gsize i = 0; i < count; ++i) {
        const std::string key = fields[i].key;
        const char* value = static_cast<const char*>(fields[i].value);
        if (key == "GLIB_DOMAIN" && value) domain = value;
        if (key == "MESSAGE" && value)
            message = fields[i].length < 0 ? value : std::string(value, fields[i].length);
    }
    if (domain == "com.vell.native") {
        std::lock_guard held(systemLogLock);
        systemLogLines.push_back(message);
        return G_LOG_WRITER_HANDLED;
    }
    return g_log_writer_default(level, fields, count, data);
}

inline std::vector<std::string> systemLines(const std::string& prefix) {
    std::lock_guard held(systemLogLock);
    std::vector<std::string> found;
    for (const std::string& line : systemLogLines)
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

struct PrivateDataHomeOptions {
    bool catchSystemLog = false; // the controller's log lines go to systemLines
    int processors = 0;          // at most this many processors when above zero
};

// A private data home (XDG_DATA_HOME) for the model folders, for the whole test program.
class PrivateDataHome : public ::testing::Environment {
  public:
    using Options = PrivateDataHomeOptions;
    explicit PrivateDataHome(Options options = {}) : options_(options) {}

    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        if (options_.catchSystemLog) g_log_set_writer_func(catchControllerLines, nullptr, nullptr);
        if (options_.processors > 0) limitProcessors();
    }

  private:
    void limitProcessors() const {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return;
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < options_.processors; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &few);
                ++kept;
            }
        }
        sched_setaffinity(0, sizeof few, &few);
    }

    Options options_;
    TemporaryFolder home_;
};

// The legal records the worker processes read in the data home.
inline fs::path workerLegalRecords() {
    return fs::path(std::getenv("XDG_DATA_HOME")) / "com.vell.app" / "native" / "legal";
}

// Children of this process whose command name starts with `prefix` (the kernel keeps 15 bytes).
inline std::vector<int> childProcesses(const std::string& prefix) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (line.compare(open + 1, prefix.size(), prefix) != 0) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != "Z") found.push_back(std::stoi(pid));
    }
    return found;
}

// The audio workers recording for this process (not a device listing or watcher).
inline std::vector<int> recordingWorkers() {
    std::vector<int> found;
    for (const int pid : childProcesses("VellNativeAudio")) {
        const std::string arguments = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (arguments.find("--devices") == std::string::npos &&
            arguments.find("--watch-devices") == std::string::npos)
            found.push_back(pid);
    }
    return found;
}
inline std::optional<int> recordingWorkerPID() {
    const std::vector<int> found = recordingWorkers();
    return found.empty() ? std::nullopt : std::optional<int>(found.front());
}

// A process handle that tells when the process has ended, whoever reaps it, so a reused id is
// never mistaken for it.
class ProcessHandle {
  public:
    explicit ProcessHandle(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), pid_(pid) {}
    ~ProcessHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    bool valid() const { return fd_ >= 0; }
    int pid() const { return pid_; }
    // True once the process has ended, waiting up to `milliseconds`.
    bool ended(int milliseconds = 0) const {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, milliseconds) == 1;
    }

  private:
    int fd_;
    int pid_;
};

// The placeholder model files live for one test; scriptedOptions() brings in the workers.
class DictationFixture : public ControllerFixture {
  protected:
    using Controller = NativeParityController;
    using Stage = Controller::SessionCoordinator::Stage;
    using Client = NativeRecognitionWorkerClient;

    void SetUp() override {
        fs::create_directories(NativeModelLocation::bestQualityDirectory());
        for (std::string_view name : parakeetArtifactNames)
            writeFile(NativeModelLocation::bestQualityDirectory() / name, "test");
    }
    void TearDown() override {
        cancelAndWait();
        releaseWorkers();
    }
    // Cancels a dictation and waits until the session is idle again.
    void cancelAndWait() {
        if (!controller) return;
        controller->cancelRecording();
        pumpUntil([&] {
            return controller->sessionCoordinator().stage() == Stage::idle && !controller->cancellationTask &&
                   !controller->startingTask;
        });
    }
    // Ends the idle recognition worker, closes the page and removes the placeholder model.
    void releaseWorkers() {
        if (recognition) runOnMain(recognition->releaseIdle());
        page.reset();
        fs::remove_all(NativeModelLocation::bestQualityDirectory());
    }

    // What every recognition worker started from now on plays; it logs its id to `pids` and the
    // commands it reads to `commands`.
    void script(const std::vector<nlohmann::json>& steps) {
        writeFile(
            scriptFile,
            nlohmann::json{{"steps", steps}, {"pidLog", pids.native()}, {"commandLog", commands.native()}}
                .dump());
    }
    // The actions of the commands the workers read, in order.
    std::vector<std::string> actions() const {
        std::vector<std::string> list;
        std::ifstream in(commands);
        for (std::string line; std::getline(in, line);)
            list.push_back(nlohmann::json::parse(line).value("action", ""));
        return list;
    }
    std::vector<int> workerPIDs() const {
        std::vector<int> list;
        std::ifstream in(pids);
        for (int pid; in >> pid;)
            list.push_back(pid);
        return list;
    }
    void forgetWorkers() {
        fs::remove(pids);
        fs::remove(commands);
    }

    // The fixture's options with the real audio worker recording (and listing devices unless
    // `listDevices` is false) and the scripted recognition worker.
    Controller::Options scriptedOptions(bool listDevices = true) {
        Controller::Options given = options();
        given.recorderWorker = kAudioWorker;
        if (listDevices) given.deviceWorker = [] { return std::optional<fs::path>(kAudioWorker); };
        Client::Configuration configuration;
        configuration.workerURL = kScriptedWorker;
        configuration.arguments = {scriptFile.native()};
        configuration.currentPressure = [] { return RuntimeMemoryPressure::normal; };
        recognition = Client::make(
            std::move(configuration),
            Client::Environment{processExecutor(), SystemClock::shared(), SystemTimerService::uptime(), log,
                                NativeModelMemoryCoordinator::shared(), ModelAssetAccess::shared(),
                                MemoryPressureSource::system()});
        given.recognitionClient = recognition;
        return given;
    }
    // Makes the controller on `timers` and `clock` and waits until it has loaded the settings.
    void create(Controller::Options given, TimerService& timers, const Clock& clock) {
        controller = Controller::create(processExecutor(), timers, clock, std::move(given));
        ASSERT_TRUE(pumpUntil([&] { return controller->settingsLoaded; }));
    }

    // Stands in for the text, delivery and history step: keeps what it got and ends the session.
    void keepRecognizedText() {
        controller->deliverRecognizedText = [this](Controller::RecognizedDictation dictation) -> Task<void> {
            delivered.push_back(dictation);
            controller->failSession(dictation.generation);
            co_return;
        };
    }

    // Opens the page that records `events` and waits until it has loaded.
    void openPage(const std::vector<std::string>& events) {
        page = std::make_unique<EventPage>(controller, folder.path(), events);
        ASSERT_TRUE(pumpUntil([&] { return !logRecords("interface_ready").empty(); }))
            << "the page never finished loading";
    }
    nlohmann::json received() { return page->received(); }
    void clearReceived() { page->clear(); }

    // Starts a dictation and waits until it listens.
    void listen() {
        controller->toggleRecording();
        ASSERT_TRUE(pumpUntil([&] { return !controller->startingTask; }, std::chrono::seconds(30)));
        ASSERT_EQ(controller->sessionCoordinator().stage(), Stage::listening)
            << "start failed: " << readFile(folder / "logs" / "vell.log");
    }

    fs::path scriptFile = folder / "script.json";
    fs::path pids = folder / "pids";
    fs::path commands = folder / "commands";
    std::shared_ptr<Client> recognition;
    std::vector<Controller::RecognizedDictation> delivered;
    std::unique_ptr<EventPage> page;
};

} // namespace vell::test
