/*
 * Lets tests drive the client one step at a time while its workers run as real child processes. A
 * test writes a script, makes a client from it and starts tasks, which move on only while one of
 * the turning helpers runs the executor. The workers leave their traces in files of the test's own
 * folder, and the counting and listing helpers read them back from there. The clock is manual, but
 * the helpers wait in real time, because processes and pipes do not follow it. A script has to be
 * written before the worker that should play it is launched.
 */
#pragma once

// The recognition client's operations against real worker processes: ScriptedRecognitionWorker
// (plays a script and records every command it got) or the worker's own loop on scripted runtimes
// (ScriptedRuntimeRecognitionWorker), with a manual executor the test turns.

#include "Base/Async/Async.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Base64.hpp"
#include "Base/Clock.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Support/VellSupportLog.hpp"

#include "VellNativeRecognitionWorker/RecognitionWorkerTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace vell::test {

namespace fs = std::filesystem;
using Client = NativeRecognitionWorkerClient;
using Purpose = Client::Purpose;
using Reason = RecognitionWorkerFailure::Case;
using SessionPtr = std::shared_ptr<RecognitionProcessSession>;

inline constexpr const char* kParakeet = "parakeet-tdt-0.6b-v2";
inline constexpr const char* kWhisper = "whisper-small";
inline const std::string kScripted = std::string(VELL_TEST_BIN_DIR) + "/ScriptedRecognitionWorker";
inline const std::string kRuntimePeer = std::string(VELL_TEST_BIN_DIR) + "/ScriptedRuntimeRecognitionWorker";

// An answer line of ScriptedRecognitionWorker for the command it just read.
inline std::string reply(const std::string& kind, const nlohmann::json& extra = nlohmann::json::object()) {
    // The fixed fields are set after the copy, so they win over fields of the same name in the
    // extra ones. The braces around session and request are placeholders that stay in the script
    // as text, since the identifiers are not known when it is written.
    nlohmann::json line = extra;
    line["version"] = 1;
    line["session"] = "{session}";
    line["request"] = "{request}";
    line["kind"] = kind;
    return line.dump();
}
// One step answers one command with one line: the inner braces make a list with a single reply.
inline nlohmann::json step(const std::string& kind, const nlohmann::json& extra = nlohmann::json::object()) {
    return {{"lines", {reply(kind, extra)}}};
}
// Takes a command and gives no answer. As a last step it keeps a worker alive, and as an earlier
// one it leaves the client waiting until a limit, a cancel or a preemption ends it.
inline nlohmann::json stallStep() {
    return {{"lines", nlohmann::json::array()}, {"then", "stall"}};
}

// Audio that is not silent: a saw tooth, 16 kHz mono.
inline PCM16Audio tone(std::size_t bytes) {
    // Even bytes are 0 and odd ones count from 0 to 63. Read as little-endian 16-bit samples this
    // gives 0, 256, 512 and so on up to 16,128, then 0 again after 64 samples. An odd byte count
    // ends in half a sample, which a test uses on purpose.
    std::vector<std::uint8_t> samples(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        samples[i] = static_cast<std::uint8_t>(i % 2 ? (i / 2) % 64 : 0);
    return PCM16Audio(std::move(samples), 16'000, 1);
}
inline PCM16Audio silence(std::size_t bytes) {
    return PCM16Audio(std::vector<std::uint8_t>(bytes, 0), 16'000, 1);
}

// A data folder for the whole test process: the model folders are computed once per process.
inline const fs::path& dataHome() {
    static TemporaryFolder folder;
    // The static makes the variable be set once, at the first call. That has to come before the
    // model folders are first asked for, as a later change would no longer reach them.
    static const bool set = [] {
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        return true;
    }();
    (void)set;
    return folder.path();
}

// Everything a client is wired to lives in the fixture, which outlasts the local variables of a
// test body. Each test gets a new folder, so logs, scripts and spools do not mix between tests,
// though they do add up within one.
class OperationsTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    std::shared_ptr<VellSupportLog> log = VellSupportLog::create(folder / "logs");
    ManualExecutor executor;
    // Begins at the current uptime and then stands still until a test advances it, which makes
    // logged durations predictable.
    ManualClock clock{uptimeNow()};
    NativeModelMemoryCoordinator coordinator;
    ModelAssetAccess assets;
    fs::path pids = folder / "pids";
    fs::path commands = folder / "commands";
    fs::path runtime = folder / "runtime";

    void SetUp() override {
        // Comes first so that the data folder is in place before the test touches a model path.
        dataHome();
        // Spools go to the private runtime folder, so a test can see that none stays behind.
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }

    // What the next ScriptedRecognitionWorker launched plays; each step reads one command.
    fs::path script(const std::vector<nlohmann::json>& steps) {
        // The path is the same at each call, so a second call changes what an existing client's
        // next worker plays, without a new client. Tests use this to give a restarted worker other
        // answers.
        const fs::path path = folder / "script.json";
        writeFile(
            path,
            nlohmann::json{{"steps", steps}, {"pidLog", pids.native()}, {"commandLog", commands.native()}}
                .dump());
        return path;
    }

    std::shared_ptr<Client> client(const std::vector<nlohmann::json>& steps,
                                   TimerService& timers = SystemTimerService::uptime(),
                                   Client::Configuration::DownloadFiles download = nullptr) {
        const fs::path path = script(steps);
        Client::Configuration configuration;
        configuration.workerURL = kScripted;
        configuration.arguments = {path.native()};
        // Fixed at normal, so the memory state of the machine running the tests cannot change what
        // the client admits or keeps.
        configuration.currentPressure = [] { return RuntimeMemoryPressure::normal; };
        configuration.downloadFiles = std::move(download);
        return make(std::move(configuration), timers);
    }

    // A client whose workers are the worker's own loop on scripted runtimes playing `runtimeScript`.
    std::shared_ptr<Client> runtimeClient(const nlohmann::json& runtimeScript) {
        const fs::path path = folder / "runtime.json";
        writeFile(path, runtimeScript.dump());
        Client::Configuration configuration;
        // The configuration takes a program and its arguments but is given no environment here.
        // Going through env sets the script variable for the child alone and then runs the worker.
        configuration.workerURL = "/usr/bin/env";
        configuration.arguments = {"VELL_SCRIPTED_RECOGNITION_RUNTIME=" + path.native(), kRuntimePeer};
        configuration.currentPressure = [] { return RuntimeMemoryPressure::normal; };
        return make(std::move(configuration), SystemTimerService::uptime());
    }

    std::shared_ptr<Client> make(Client::Configuration configuration, TimerService& timers) {
        return Client::make(std::move(configuration),
                            Client::Environment{executor, clock, timers, log, coordinator, assets,
                                                MemoryPressureSource::system()});
    }

    // Turns the executor until `task` is done (real time for pool threads and pipes).
    template <typename T> void finish(const Task<T>& task, double seconds = 60) {
        const auto give = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!task.isDone() && std::chrono::steady_clock::now() < give) {
            if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(task.isDone());
    }
    // Uses up the whole time even when nothing is left to run. It serves to show that something
    // does not happen, or to let late work settle.
    void turn(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until)
            if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Turns the executor until `done` holds or 30 s have passed.
    template <typename F> bool turnUntil(F done) {
        const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < give)
            if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Asks once more after the loop, so a condition that came true during the last sleep still
        // counts.
        return done();
    }
    // For tasks that should succeed: a failure is rethrown from result() and fails the test. Tasks
    // that should fail go through started() and finish(), so that the error can be looked at.
    template <typename T> T await(Task<T> task) {
        spawn(executor, task);
        finish(task);
        return task.result();
    }
    // Returns without waiting, which allows two tasks to overlap or a task to be cancelled midway.
    template <typename T> Task<T> started(Task<T> task) {
        spawn(executor, task);
        return task;
    }

    // Without the expected failure type the test is marked as failed here. The value returned
    // after that only satisfies the signature.
    template <typename T> Reason failureOf(const Task<T>& task) {
        try {
            task.result();
        } catch (const RecognitionWorkerFailure& failure) {
            return failure.errorCase();
        } catch (const std::exception& other) {
            ADD_FAILURE() << "not a RecognitionWorkerFailure: " << other.what();
            return Reason::recognitionFailed;
        }
        ADD_FAILURE() << "no failure";
        return Reason::recognitionFailed;
    }
    // Reports no failure itself. Another error or a success comes back as a text that matches no
    // expected message, so the caller's comparison fails and shows what happened.
    template <typename T> std::string speechErrorOf(const Task<T>& task) {
        try {
            task.result();
        } catch (const SpeechEngineError& error) {
            return error.what();
        } catch (const std::exception& other) {
            return std::string("other: ") + other.what();
        }
        return "no failure";
    }

    // The support log's records, in order.
    std::vector<nlohmann::json> records() {
        log->ensureDirectory();
        std::vector<nlohmann::json> lines;
        std::ifstream in(folder / "logs" / "vell.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    std::vector<nlohmann::json> records(const std::string& event) {
        std::vector<nlohmann::json> kept;
        // A record without an "event" field reads as an empty name and is passed over instead of
        // throwing.
        for (auto& record : records())
            if (record.value("event", "") == event) kept.push_back(record);
        return kept;
    }
    long count(const std::string& event) { return static_cast<long>(records(event).size()); }

    // Each worker process adds a line to this file when it starts, so the lines count launches,
    // not workers still running.
    long starts() const { return lines(pids); }
    // A file that does not exist yet counts as 0 lines, so tests can poll it before the first
    // worker has written.
    static long lines(const fs::path& path) {
        std::ifstream in(path);
        long n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
    // The commands the scripted workers got, in order.
    std::vector<nlohmann::json> received() const {
        std::vector<nlohmann::json> list;
        std::ifstream in(commands);
        for (std::string line; std::getline(in, line);)
            list.push_back(nlohmann::json::parse(line));
        return list;
    }
    // A command without an "action" stays in the list as an empty string, so the positions match
    // those of received().
    std::vector<std::string> actions() const {
        std::vector<std::string> list;
        for (const auto& command : received())
            list.push_back(command.value("action", ""));
        return list;
    }
    // Spool folders in the private runtime folder (other programs keep their own things there).
    bool spoolsLeft() const {
        for (const auto& entry : fs::directory_iterator(runtime))
            if (entry.path().filename().native().starts_with("vell-recognition-")) return true;
        return false;
    }
};

} // namespace vell::test
