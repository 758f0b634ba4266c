/*
 * Checks that a WorkerResourceMonitor reports a child process whose memory footprint is over a
 * limit, or whenever memory pressure is critical. The monitor tests start a real allocator child,
 * wait for its ready line and count the callbacks, which arrive on other threads and so use
 * atomics. Pressure comes from a PressureFiles file that starts out idle, which keeps the
 * machine's real load out of the results. The pressure source is declared before the monitor that
 * uses it and therefore outlives it.
 */
#include "AsyncTestSupport.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/WorkerResourceMonitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace vell {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string readFixture(const std::string& name) {
    std::ifstream in(VELL_TEST_SOURCE_DIR "/Fixtures/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real child that allocates and touches `mebibytes`, then waits for its stdin to close.
std::unique_ptr<ChildProcess> startAllocator(int mebibytes) {
    ChildProcess::Options options;
    options.executable = VELL_TEST_BIN_DIR "/VellAsyncTestAllocator";
    options.arguments = {std::to_string(mebibytes)};
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    return std::make_unique<ChildProcess>(std::move(options));
}

// Waits for the child's "ready" line.
bool waitReady(const ChildProcess& child, std::chrono::seconds limit = 20s) {
    pollfd fd{child.standardOutput(), POLLIN, 0};
    // A timeout gives 0 and an error -1, and both count as not ready. If the child exits early,
    // the hang-up wakes the poll and the read below then returns 0.
    if (poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return false;
    char line[6];
    // The line is exactly six bytes with no terminator, so the length is passed to the string
    // explicitly.
    return read(child.standardOutput(), line, sizeof line) == 6 && std::string(line, 6) == "ready\n";
}

// A private pressure source reading files the test writes.
class PressureFiles {
  public:
    PressureFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-pressure-XXXXXX").string();
        // Fatal gtest assertions cannot be used in a constructor, so failing to make the directory
        // ends the whole run.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        write("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 "
              "total=0\n");
    }
    ~PressureFiles() {
        // The file goes first, because rmdir removes only an empty directory.
        std::remove(path().c_str());
        rmdir(dir_.c_str());
    }
    std::string path() const { return dir_ + "/memory"; }
    void write(const std::string& text) {
        const std::string temporary = path() + ".new";
        std::ofstream(temporary) << text;
        // The rename swaps the file in one step, so the source, which reads every 50 ms, sees the
        // old text or the new and never half of it.
        std::rename(temporary.c_str(), path().c_str());
    }
    void critical() {
        write("some avg10=60.00 avg60=30.00 avg300=9.00 total=1\nfull avg10=20.00 avg60=9.00 avg300=2.00 "
              "total=1\n");
    }

  private:
    std::string dir_;
};

TEST(WorkerResourceMonitor, FootprintIsAnonymousResidentPlusSwappedMemory) {
    // The status figures are in kB: 786432 + 262144 = 1048576 kB, which is 1 GiB in bytes.
    EXPECT_EQ(WorkerResourceMonitor::footprintFromStatus(readFixture("status-swapping.txt")),
              (786432u + 262144u) * 1024u);
    EXPECT_EQ(WorkerResourceMonitor::footprintFromStatus(readFixture("status-zombie.txt")), std::nullopt);
    // A status text without a swap line still gives a footprint, here 12 * 1024 = 12288 bytes.
    EXPECT_EQ(WorkerResourceMonitor::footprintFromStatus("RssAnon:\t 12 kB\n"), 12u * 1024u);
}

TEST(WorkerResourceMonitor, ReportsAChildAboveTheLimitOnEveryTickUntilItIsGone) {
    PressureFiles files;
    // The same file is passed as the meminfo path, so the source reads nothing from the real
    // /proc.
    MemoryPressureSource pressure(files.path(), files.path(), 50ms);
    auto child = startAllocator(200);
    std::atomic<int> calls{0};
    std::atomic<double> firstCall{0};
    const auto start = std::chrono::steady_clock::now();
    WorkerResourceMonitor monitor(
        *child, 128 * kMiB,
        [&] {
            if (calls++ == 0) firstCall = test::secondsSince(start);
        },
        pressure);
    ASSERT_TRUE(waitReady(*child));
    const double ready = test::secondsSince(start);
    // Waits at most 500 * 10 ms, about five seconds, and stops at the first report.
    for (int i = 0; i < 500 && calls == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(calls.load(), 0);
    // Ticks come every 250 ms, so the report follows the allocation within about a quarter second;
    // the margin is wide for loaded machines.
    EXPECT_LT(firstCall.load() - ready, 1.0);

    // Not latched: about four calls a second.
    const int before = calls;
    std::this_thread::sleep_for(1s);
    const int perSecond = calls - before;
    // Ticks 250 ms apart make about four calls in this second, and 2 to 6 leaves room for
    // scheduling delays.
    EXPECT_GE(perSecond, 2);
    EXPECT_LE(perSecond, 6);

    // Once the child has exited and been reaped, ticks do nothing.
    child->kill();
    ASSERT_TRUE(child->waitForExit(uptimeNow() + 10).has_value());
    // Longer than one 250 ms tick, so a report already under way can finish before the count is
    // taken.
    std::this_thread::sleep_for(300ms);
    const int afterExit = calls;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(calls.load(), afterExit);
}

TEST(WorkerResourceMonitor, ChildBelowTheLimitIsNeverReported) {
    PressureFiles files;
    MemoryPressureSource pressure(files.path(), files.path(), 50ms);
    auto child = startAllocator(64);
    std::atomic<int> calls{0};
    WorkerResourceMonitor monitor(
        *child, 128 * kMiB, [&] { ++calls; }, pressure);
    ASSERT_TRUE(waitReady(*child));
    const auto footprint = WorkerResourceMonitor::sampleFootprint({child->pid(), child->pidfd()});
    ASSERT_TRUE(footprint.has_value());
    // The footprint has to include the touched 64 MiB, while the process's own overhead must not
    // lift it to the 128 MiB limit.
    EXPECT_GE(*footprint, 64 * kMiB);
    EXPECT_LT(*footprint, 128 * kMiB);
    // Covers about six ticks, so a wrong report would have several chances to show.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST(WorkerResourceMonitor, AChildAlreadyReapedIsNeverSampled) {
    PressureFiles files;
    MemoryPressureSource pressure(files.path(), files.path(), 50ms);
    auto child = startAllocator(1);
    ASSERT_TRUE(waitReady(*child));
    child->takeStandardInput().reset(); // the child exits when its input closes
    ASSERT_TRUE(child->waitForExit(uptimeNow() + 10).has_value());
    // Once a child is reaped the kernel may give its pid to another process, so a sample taken
    // then could measure a stranger.
    EXPECT_EQ(WorkerResourceMonitor::sampleFootprint({child->pid(), child->pidfd()}), std::nullopt);
    std::atomic<int> calls{0};
    WorkerResourceMonitor monitor(
        *child, 0, [&] { ++calls; }, pressure); // any footprint would exceed 0
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(calls.load(), 0);
}

TEST(WorkerResourceMonitor, CriticalPressureReportsWhateverTheFootprint) {
    PressureFiles files;
    MemoryPressureSource pressure(files.path(), files.path(), 50ms);
    auto child = startAllocator(1);
    ASSERT_TRUE(waitReady(*child));
    std::atomic<int> calls{0};
    // No footprint can exceed UINT64_MAX, so each call counted here must come from the pressure
    // source.
    auto monitor = std::make_unique<WorkerResourceMonitor>(
        *child, UINT64_MAX, [&] { ++calls; }, pressure);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(calls.load(), 0);
    files.critical();
    for (int i = 0; i < 500 && calls < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(calls.load(), 2); // reported again while it stays critical

    // Destroying the monitor stops further calls (one already running may finish).
    monitor.reset();
    // Gives a call that was already running time to finish before the count is taken.
    std::this_thread::sleep_for(200ms);
    const int afterDestruction = calls;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls.load(), afterDestruction);
}

TEST(WorkerResourceMonitor, CallbackMayDestroyTheMonitorsOwner) {
    PressureFiles files;
    MemoryPressureSource pressure(files.path(), files.path(), 50ms);
    auto child = startAllocator(200);
    ASSERT_TRUE(waitReady(*child));

    // An owner that, like the worker clients, kills the child and drops its monitor on a report.
    struct Owner {
        std::mutex mutex;
        std::unique_ptr<WorkerResourceMonitor> monitor;
        std::atomic<int> calls{0};
    } owner;
    // Held until the monitor is stored, since the callback may fire as soon as the monitor exists.
    // It then waits at its own lock instead of finding the pointer still empty.
    std::unique_lock lock(owner.mutex);
    owner.monitor = std::make_unique<WorkerResourceMonitor>(
        *child, 128 * kMiB,
        [&owner, &child] {
            ++owner.calls;
            std::unique_ptr<WorkerResourceMonitor> dropped;
            {
                std::lock_guard guard(owner.mutex);
                // Taking the monitor out under the lock lets only one report own it: a second one
                // finds null and drops nothing. The destructor then runs after the mutex is
                // released.
                dropped = std::move(owner.monitor);
            }
            child->kill();
            dropped.reset(); // destroyed on the monitor's own thread
        },
        pressure);
    files.critical(); // both sources may report at once
    lock.unlock();
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(owner.mutex);
            if (!owner.monitor) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard guard(owner.mutex);
    EXPECT_EQ(owner.monitor, nullptr);
    EXPECT_GE(owner.calls.load(), 1);
    // Two allows for one footprint report and one pressure report overlapping. A third would mean
    // that reports went on after the monitor was dropped.
    EXPECT_LE(owner.calls.load(), 2);
}

} // namespace
} // namespace vell
