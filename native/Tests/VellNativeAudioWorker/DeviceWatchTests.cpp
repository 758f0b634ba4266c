#include "Base/Async/ManualTimerService.hpp"
#include "Capture/AudioDeviceSnapshot.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Support/PulseTestServer.hpp"
#include "VellNativeAudioWorker/DeviceWatch.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace vell {
namespace {

using namespace vell::test;

// Complete lines from a descriptor, waiting at most a given real time for the next one.
class LineCollector {
  public:
    // Adds non-blocking mode to the flags already set, so a read can't hang past the deadline. The
    // descriptor is borrowed and never closed here.
    explicit LineCollector(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

    // Serves buffered text first: if one read brings two lines, the second call returns without
    // waiting, and a partial line is kept for later. The result is empty on timeout, end of file
    // and read error alike.
    std::optional<std::string> next(double seconds) {
        const double deadline = uptimeNow() + seconds;
        for (;;) {
            if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const double left = deadline - uptimeNow();
            if (left < 0) return std::nullopt;
            pollfd descriptor{fd_, POLLIN, 0};
            // Adding 1 makes up for the truncation to whole milliseconds: with 0.0004 s left the
            // wait is 1 ms, not 0, which would spin. A timeout or interruption goes back to the
            // deadline check.
            if (::poll(&descriptor, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

bool lists(const AudioDeviceSnapshot& snapshot, const std::string& uid) {
    return std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                       [&](const AudioInputDevice& device) { return device.uid == uid; });
}

class DeviceWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(sharedServer().empty()) << missingServerMessage;
        int fds[2];
        // Close-on-exec keeps both ends out of programs started by the tests, such as pactl. A
        // child holding the read end would keep the pipe open and hide the write failure one test
        // needs.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_ = fds[0];
        write_ = fds[1];
        WorkerPipeIO::configure(write_); // as the worker does: non-blocking, no SIGPIPE
        lines_.emplace(read_);
        std::filesystem::create_directories(lids_.path() / "LID0");
        setLid("open");
    }

    // The watch goes first because it may still write to write_. gtest also calls this after a
    // failed SetUp, when both descriptors can still be -1.
    void TearDown() override {
        watch_.reset();
        if (read_ >= 0) ::close(read_);
        ::close(write_);
    }

    void setLid(const std::string& state) {
        std::ofstream(lids_.path() / "LID0" / "state") << "state:      " << state << "\n";
    }

    // Called by each test, not by SetUp, so a test can load sources before the first line is
    // written. The exit callback records the status, where a real worker would end.
    void startWatch() {
        watch_ = std::make_unique<DeviceWatch>(
            catalog_, connection_, write_, timers_, [this] { return timers_.now(); },
            [this](int status) { exitStatus_ = status; });
        watch_->start();
    }

    // Moves the manual clock and waits until the work it caused has run.
    void advance(double seconds) {
        timers_.advance(seconds);
        watch_->revision();
    }

    // Real time passes while the server's events arrive.
    std::uint64_t waitForRevision(std::uint64_t revision) {
        // Gives up after 10 s and returns the last value seen, so the caller's comparison reports
        // it. A revision that overshoots is returned too and fails the same comparison.
        const double deadline = uptimeNow() + 10;
        std::uint64_t seen = watch_->revision();
        while (seen < revision && uptimeNow() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen = watch_->revision();
        }
        return seen;
    }

    AudioDeviceSnapshot line() {
        const auto text = lines_->next(5);
        if (!text) throw std::runtime_error("no line");
        return AudioDeviceSnapshot::decode(*text);
    }
    // Waits 50 ms of real time. A line that does turn up is consumed.
    bool noLine() { return !lines_->next(0.05); }

    std::unique_ptr<LoadedModule> loadSource(const std::string& name, const std::string& properties) {
        return std::make_unique<LoadedModule>("module-pipe-source",
                                              pipeSourceArguments(name, properties, fifos_.path()));
    }

    // Order matters here: catalog_ is built from connection_ and lids_, so both must be declared
    // before it.
    TemporaryFolder fifos_, lids_;
    int read_ = -1, write_ = -1;
    std::optional<LineCollector> lines_;
    ManualTimerService timers_;
    PulseConnection connection_;
    NativeAudioDeviceCatalog catalog_{connection_, lids_.path()};
    // Stays -1 until the watch asks to exit, which tells "not asked" from status 0.
    std::atomic<int> exitStatus_{-1};
    std::unique_ptr<DeviceWatch> watch_;
};

TEST_F(DeviceWatchTest, FirstLineCarriesRevisionOneAndHeartbeatsKeepIt) {
    startWatch();
    const AudioDeviceSnapshot first = line();
    EXPECT_EQ(first.protocolVersion, 2);
    EXPECT_EQ(first.revision, 1u);
    EXPECT_TRUE(lists(first, "vell_test_mic"));
    advance(4.9);
    EXPECT_TRUE(noLine());
    // 4.9 + 0.1 reaches the first heartbeat at 5 s; the next advance reaches the second at 10 s.
    advance(0.1);
    EXPECT_EQ(line().revision, 1u);
    advance(5);
    const AudioDeviceSnapshot third = line();
    EXPECT_EQ(third.revision, 1u);
    EXPECT_EQ(third.devices, first.devices);
    EXPECT_TRUE(noLine());
}

TEST_F(DeviceWatchTest, BurstOfLoadsCountsEachAndPublishesOnceAfterTheLastWhileHeartbeatsGoOn) {
    startWatch();
    EXPECT_EQ(line().revision, 1u);
    // Binary fractions, so the manual clock lands exactly on the heartbeat.
    advance(4.75);
    const std::string a = uniqueName("burst_a"), b = uniqueName("burst_b"), c = uniqueName("burst_c");
    auto moduleA = loadSource(a, "device.description=BurstA");
    // The event must be taken in while the clock stands at 4.75, otherwise its 0.3 s delay would
    // start from a later time.
    EXPECT_EQ(waitForRevision(2), 2u);
    advance(0.125);
    auto moduleB = loadSource(b, "device.description=BurstB");
    EXPECT_EQ(waitForRevision(3), 3u);
    advance(0.125); // the heartbeat at 5 s: the list differs from the last line, so +1
    const AudioDeviceSnapshot heartbeat = line();
    EXPECT_EQ(heartbeat.revision, 4u);
    EXPECT_TRUE(lists(heartbeat, a) && lists(heartbeat, b));
    advance(0.125);
    auto moduleC = loadSource(c, "device.description=BurstC");
    EXPECT_EQ(waitForRevision(5), 5u);
    // The third load came at 5.125, so its line is due at 5.425. This step ends at 5.405, past the
    // 5.175 that the second load would have given, and the next one at 5.435.
    advance(0.28);
    EXPECT_TRUE(noLine()); // the debounce was re-armed by the last load
    advance(0.03);
    const AudioDeviceSnapshot forced = line();
    EXPECT_EQ(forced.revision, 5u);
    EXPECT_TRUE(lists(forced, a) && lists(forced, b) && lists(forced, c));
    advance(0.5);
    EXPECT_TRUE(noLine());
    EXPECT_EQ(watch_->revision(), 5u);
}

TEST_F(DeviceWatchTest, ForcedPublishOverAnUnchangedListDoesNotRaiseTheRevision) {
    startWatch();
    const AudioDeviceSnapshot first = line();
    const std::string name = uniqueName("brief");
    auto module = loadSource(name, "device.description=Brief");
    EXPECT_EQ(waitForRevision(2), 2u);
    // Load and unload count one each, yet the list ends as it began. The line is still written,
    // with revision 3.
    module.reset();
    EXPECT_EQ(waitForRevision(3), 3u);
    advance(0.3);
    const AudioDeviceSnapshot forced = line();
    EXPECT_EQ(forced.revision, 3u);
    EXPECT_EQ(forced.devices, first.devices);
    advance(5); // heartbeat: same list, same revision
    EXPECT_EQ(line().revision, 3u);
}

TEST_F(DeviceWatchTest, VolumeAndMuteChangesCountNothing) {
    startWatch();
    EXPECT_EQ(line().revision, 1u);
    pactl({"set-source-volume", "vell_test_mic", "50%"});
    pactl({"set-source-mute", "vell_test_mic", "1"});
    pactl({"set-source-mute", "vell_test_mic", "0"});
    pactl({"set-source-volume", "vell_test_mic", "100%"});
    // There is no revision to wait for, so real time is allowed for an unwanted event to arrive.
    // Moving the clock 0.3 s afterwards would bring out a line it had scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(watch_->revision(), 1u);
    advance(0.3);
    EXPECT_TRUE(noLine());
}

TEST_F(DeviceWatchTest, DefaultSourceChangeCounts) {
    DefaultSourceRestorer restorer;
    startWatch();
    EXPECT_EQ(line().revision, 1u);
    pactl({"set-default-source", "vell_test_sink.monitor"});
    EXPECT_EQ(waitForRevision(2), 2u);
    advance(0.3);
    const AudioDeviceSnapshot forced = line();
    EXPECT_EQ(forced.revision, 2u);
    ASSERT_FALSE(forced.devices.empty());
    EXPECT_EQ(forced.devices[0].uid, "vell_test_sink.monitor");
}

TEST_F(DeviceWatchTest, ListChangeWithoutNotificationIsWrittenByTheNextHeartbeat) {
    const std::string name = uniqueName("laptop");
    auto module = loadSource(name, R"(device.description="Laptop Mic" device.form_factor=internal)");
    startWatch();
    const AudioDeviceSnapshot first = line();
    EXPECT_EQ(first.revision, 1u);
    setLid("closed"); // the server says nothing about a lid
    advance(5);
    const AudioDeviceSnapshot heartbeat = line();
    EXPECT_EQ(heartbeat.revision, 2u);
    for (const AudioInputDevice& device : heartbeat.devices)
        if (device.uid == name) {
            EXPECT_EQ(device.available, false);
        }
    // The loop above checks nothing if the source is missing, so its presence is tested
    // separately.
    EXPECT_TRUE(lists(heartbeat, name));
}

TEST_F(DeviceWatchTest, WriteFailureEndsWithStatusZero) {
    startWatch();
    line();
    ::close(read_);
    // Keeps TearDown from closing the same descriptor number twice.
    read_ = -1;
    // The heartbeat writes to a pipe that has no reader left, which must lead to the exit callback
    // with status 0.
    advance(5);
    EXPECT_EQ(exitStatus_.load(), 0);
}

TEST(DeviceWatchProcessTest, WorkerWritesAtOnceBeatsEveryFiveSecondsSeesHotPlugAndEndsWhenTheReaderGoes) {
    ASSERT_FALSE(sharedServer().empty()) << missingServerMessage;
    ChildProcess worker({std::string(VELL_APP_DIR) + "/bin/VellNativeAudioWorker",
                         {"--watch-devices"},
                         std::nullopt,
                         false,
                         true,
                         {}});
    LineCollector lines(worker.standardOutput());
    const auto read = [&](double seconds) {
        const auto text = lines.next(seconds);
        if (!text) throw std::runtime_error("no line");
        return AudioDeviceSnapshot::decode(*text);
    };
    const double started = uptimeNow();
    const AudioDeviceSnapshot first = read(3);
    EXPECT_LT(uptimeNow() - started, 3.0);
    EXPECT_EQ(first.revision, 1u);
    const double firstAt = uptimeNow();
    EXPECT_EQ(read(8).revision, 1u);
    const double interval = uptimeNow() - firstAt;
    // The bounds around the 5 s heartbeat are wide because both ends of the interval are arrival
    // times in a separate process's output.
    EXPECT_GT(interval, 3.5);
    EXPECT_LT(interval, 7.5);

    TemporaryFolder fifos;
    const std::string name = uniqueName("plugged");
    {
        LoadedModule module("module-pipe-source",
                            pipeSourceArguments(name, "device.description=Plugged", fifos.path()));
        const AudioDeviceSnapshot plugged = read(3); // 300 ms after the notification
        EXPECT_GT(plugged.revision, 1u);
        EXPECT_TRUE(lists(plugged, name));
    }
    // Taking the descriptor out and closing it leaves the worker without a reader. Its next write
    // fails, be it the line for the module just unloaded or a heartbeat at most 5 s away, so 10 s
    // is enough to see it exit. The collector must not be used after this.
    FileDescriptor output = worker.takeStandardOutput();
    output.reset();
    const auto end = worker.waitForExit(uptimeNow() + 10);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->reason, ChildProcess::Termination::Reason::exit);
    EXPECT_EQ(end->status, 0);
}

} // namespace
} // namespace vell
