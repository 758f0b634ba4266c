/*
 * Checks the observer that keeps a device watcher process running, feeds its snapshots to the
 * cache, calls back on changes and starts a new watcher when one fails. It works from construction
 * until stop() or the end of its scope, off the test's thread, so the tests poll for results with
 * TaskDriver::until(). Tests against the sound server use the real worker and find its process
 * through /proc. Others use a shell script with fixed output, or no worker at all.
 */
#include "Recording/NativeAudioDeviceObserver.hpp"
#include "Support/PulseTestServer.hpp"
#include "VellNative/Recording/MicrophoneRecorderScripted/RecorderTestSupport.hpp"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace vell {
namespace {

using namespace vell::test;

const std::filesystem::path kWorker = std::filesystem::path(VELL_APP_DIR) / "bin/VellNativeAudioWorker";

// Live device watchers started by this test process.
std::set<pid_t> watchers() {
    std::set<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat, command;
        try {
            stat = readText(entry.path() / "stat");
            command = readText(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        // The command name stands in parentheses and may contain spaces or parentheses itself, so
        // parsing begins after the last one. In "41 (sh) S 40" that leaves "S 40": the state and
        // the parent's pid.
        const auto close = stat.rfind(')');
        // readText() yields empty text for a file it cannot open, so a process that has ended
        // meanwhile is dropped here.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // A killed watcher stays in /proc as a zombie until it is reaped and must not count as
        // live. The parent check leaves out watchers of other test processes.
        if (parent == ::getpid() && state != 'Z' && command.find("--watch-devices") != std::string::npos)
            pids.insert(std::stoi(name));
    }
    return pids;
}

bool lists(const std::vector<AudioInputDevice>& devices, const std::string& uid) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const AudioInputDevice& d) { return d.uid == uid; });
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `word` must not be empty, or
// the position would never advance.
std::size_t countOf(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size())
        ++count;
    return count;
}

// An observer refers to cache_, log_ and changes_, so the tests keep it as a local that ends
// before the fixture does.
class NativeAudioDeviceObserverTest : public ::testing::Test {
  protected:
    // ScriptedAudioWorker: a stand-in watcher that notes each start and runs `body`.
    std::filesystem::path scripted(const std::string& body) {
        // The path is the same on each call, so a second script replaces the first; the observer
        // running the first must be gone by then. The list of starts is kept.
        const auto path = folder_.path() / "ScriptedAudioWorker";
        std::ofstream script(path);
        script << "#!/bin/sh\necho $$ >> '" << (folder_.path() / "starts").string() << "'\n" << body << "\n";
        script.close();
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::size_t starts() const {
        std::ifstream in(folder_.path() / "starts");
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

    RecorderFolder folder_;
    std::shared_ptr<VellSupportLog> log_ = VellSupportLog::create(folder_.path() / "logs");
    AudioDeviceSnapshotCache cache_;
    // Atomic because the observer's callback does not run on the test's thread.
    std::atomic<int> changes_ = 0;
};

// Each pause follows from the one before, beginning at 0. Three failures give 1, 2, 4; the
// delivery resets to 1; the failures after it double up to 32, and the next step, 64, is capped at
// 60.
TEST_F(NativeAudioDeviceObserverTest, PauseStartsAtOneSecondAndDoublesOnlyWhileWatchersDeliverNothing) {
    double pause = 0;
    std::vector<double> pauses;
    for (const bool delivered :
         {false, false, false, true, false, false, false, false, false, false, false, false})
        pauses.push_back(pause = NativeAudioDeviceObserver::nextPause(pause, delivered));
    EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST_F(NativeAudioDeviceObserverTest, AStateCancelledBeforeAttachRefusesTheProcessAndKillsTheAttachedOne) {
    for (const bool cancelFirst : {true, false}) {
        NativeAudioDeviceObserver::State state;
        auto process = std::make_shared<ChildProcess>(
            ChildProcess::Options{"/bin/sleep", {"30"}, std::nullopt, false, false, {}});
        if (cancelFirst) {
            state.cancel();
            EXPECT_FALSE(state.attach(process));
            EXPECT_TRUE(process->isRunning()) << "refused, not touched: its maker kills it";
        } else {
            EXPECT_TRUE(state.attach(process));
            state.cancel();
            // The child would sleep for 30 s, so an exit within 10 s shows that cancel() killed
            // it.
            EXPECT_TRUE(process->waitForExit(uptimeNow() + 10));
        }
    }
}

TEST_F(NativeAudioDeviceObserverTest, TheWatcherReportsSourcesAddedAndRemoved) {
    ASSERT_FALSE(sharedServer().empty()) << missingServerMessage;
    NativeAudioDeviceObserver observer(
        cache_, [this] { ++changes_; }, log_, [] { return kWorker; });
    TaskDriver driver;
    // Waiting here keeps the initial report apart from the one the new source causes.
    ASSERT_TRUE(driver.until([&] { return changes_ >= 1; })) << "the first snapshot reports";
    const std::string name = uniqueName("observed");
    auto module =
        std::make_unique<LoadedModule>("module-null-source", std::vector<std::string>{"source_name=" + name});
    // The watcher fills the cache before it calls back, so each wait is for both.
    ASSERT_TRUE(driver.until([&] { return lists(cache_.snapshot(), name) && changes_ >= 2; }))
        << "the added source is listed and reported";
    // Read afresh, since the wait above also accepts more than two reports.
    const int afterAdding = changes_;
    module.reset();
    ASSERT_TRUE(driver.until([&] { return !lists(cache_.snapshot(), name) && changes_ > afterAdding; }))
        << "the removed source is dropped and reported";
    EXPECT_EQ(countOf(logText(*log_), "device_watch_failed"), 0u);
}

TEST_F(NativeAudioDeviceObserverTest, AKilledWatcherIsLoggedOnceAndReplacedByOneWhoseFirstSnapshotReports) {
    ASSERT_FALSE(sharedServer().empty()) << missingServerMessage;
    NativeAudioDeviceObserver observer(
        cache_, [this] { ++changes_; }, log_, [] { return kWorker; });
    TaskDriver driver;
    ASSERT_TRUE(driver.until([&] { return changes_ >= 1 && watchers().size() == 1; }));
    const pid_t first = *watchers().begin();
    const int before = changes_;
    ::kill(first, SIGKILL);
    // The set is empty during the pause before the restart. Waiting for a different pid and a
    // further report proves that the new watcher also delivered.
    ASSERT_TRUE(driver.until([&] {
        const auto now = watchers();
        return now.size() == 1 && *now.begin() != first && changes_ > before;
    }));
    EXPECT_EQ(countOf(logText(*log_), "device_watch_failed"), 1u);
    EXPECT_NE(logText(*log_).find(R"("fields":{"reason":"discovery_unavailable"})"), std::string::npos);
}

TEST_F(NativeAudioDeviceObserverTest, MalformedSnapshotsRestartTheWatcherAndAStopKillsTheRunningOne) {
    // The script stays alive after its bad line, so the restart comes from the malformed text and
    // not from the process ending.
    auto worker = scripted("echo 'not a snapshot'\nexec sleep 60");
    {
        NativeAudioDeviceObserver observer(
            cache_, [this] { ++changes_; }, log_, [worker] { return worker; });
        TaskDriver driver;
        ASSERT_TRUE(driver.until([&] { return starts() >= 2; }, 10)) << "restarted after a pause";
    }
    EXPECT_GE(countOf(logText(*log_), "device_watch_failed"), 1u);

    // One valid snapshot, then silence: the observer is left waiting for a next line. `exec` lets
    // sleep keep the shell's pid, so the noted pid is that of the process to be killed.
    auto quiet = scripted(R"(echo '{"protocolVersion":2,"revision":1,"devices":[]}'
exec sleep 60)");
    const std::size_t before = starts();
    std::string pid;
    double stopping = 0;
    {
        NativeAudioDeviceObserver observer(
            cache_, [this] { ++changes_; }, log_, [quiet] { return quiet; });
        TaskDriver driver;
        // No valid snapshot has reached this cache before, so freshness shows that the quiet
        // watcher's line was read.
        ASSERT_TRUE(driver.until([&] { return starts() > before && cache_.isFresh(); }, 10));
        std::ifstream in(folder_.path() / "starts");
        for (std::string line; std::getline(in, line);)
            pid = line;
        // Taken just before the scope ends, so the time measured below is that of the observer's
        // destructor.
        stopping = uptimeNow();
    }
    EXPECT_LT(uptimeNow() - stopping, 5.0) << "the stop did not wait out the read";
    // A process killed but not reaped would still have its /proc entry.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the running watcher was killed and reaped";
}

TEST_F(NativeAudioDeviceObserverTest, AMissingWorkerEndsTheObserverSilently) {
    NativeAudioDeviceObserver observer(
        cache_, [this] { ++changes_; }, log_, [] { return std::nullopt; });
    // Leaves the observer time to ask for a worker and find none before the explicit stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    observer.stop();
    EXPECT_EQ(changes_, 0);
    EXPECT_EQ(countOf(logText(*log_), "device_watch_failed"), 0u);
}

} // namespace
} // namespace vell
