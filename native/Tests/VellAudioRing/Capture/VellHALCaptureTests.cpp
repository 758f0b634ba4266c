#include "Support/PulseTestServer.hpp"
#include "VellAudioRing/VellHALCapture.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

using namespace vell::test;

constexpr std::int32_t kNotAlive = VELL_CAPTURE_NOT_ALIVE, kUnsupported = VELL_CAPTURE_UNSUPPORTED,
                       kChanged = VELL_CAPTURE_CHANGED, kRunning = VELL_CAPTURE_RUNNING;

class VellHALCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(sharedServer().empty()) << missingServerMessage; }

    void TearDown() override {
        if (capture_) {
            EXPECT_EQ(vell_capture_destroy(capture_), 0);
        }
    }

    static std::uint32_t deviceID(const std::string& source) {
        const auto index = sourceIndex(source);
        if (!index) throw std::runtime_error("no source " + source);
        return *index + 1;
    }

    static void writeFifo(const std::string& path, const std::vector<float>& samples) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        const char* bytes = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(float);
        while (left > 0) {
            const ssize_t n = ::write(fd, bytes, left);
            ASSERT_GT(n, 0);
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    // Pops until `count` floats arrived or 10 s passed.
    std::vector<float> popFor(std::size_t count) {
        std::vector<float> out(count);
        std::size_t have = 0;
        const double deadline = vell::uptimeNow() + 10;
        while (have < count && vell::uptimeNow() < deadline) {
            have += vell_capture_pop(capture_, out.data() + have, count - have);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        out.resize(have);
        return out;
    }

    // Polls validation until it reports `status` or 10 s passed.
    std::int32_t validateUntil(std::int32_t status) {
        std::int32_t seen = vell_capture_validate(capture_);
        const double deadline = vell::uptimeNow() + 10;
        while (seen != status && vell::uptimeNow() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = vell_capture_validate(capture_);
        }
        return seen;
    }

    VellCapture* capture_ = nullptr;
    TemporaryFolder fifos_;
};

TEST_F(VellHALCaptureTest, TestMicrophoneSamplesArriveBitForBit) {
    const std::uint32_t id = deviceID("vell_test_mic");
    ASSERT_EQ(vell_capture_create(id, &capture_), 0);
    EXPECT_EQ(vell_capture_sample_rate(capture_), 48000.0);
    EXPECT_EQ(vell_capture_channels(capture_), 1u);
    EXPECT_EQ(vell_capture_stream_count(capture_), 1u);
    EXPECT_EQ(vell_capture_stream(capture_, 0), id);
    EXPECT_EQ(vell_capture_stream(capture_, 1), 0u);
    EXPECT_EQ(vell_capture_validate(capture_), 0);
    EXPECT_EQ(vell_capture_stop(capture_), 0); // not started yet

    // The consumer is told when audio lands in the ring; removed, the callback is not called again.
    std::atomic<int> arrivals{0};
    vell_capture_set_arrival(
        capture_, [](void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }, &arrivals);
    ASSERT_EQ(vell_capture_start(capture_), 0);
    EXPECT_EQ(vell_capture_start(capture_), kRunning);
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.7f + 1e-7f * static_cast<float>(i % 13);
    writeFifo(testMicrophoneFifo(), samples);
    const std::vector<float> got = popFor(samples.size());
    ASSERT_EQ(got.size(), samples.size());
    EXPECT_EQ(std::memcmp(got.data(), samples.data(), samples.size() * sizeof(float)), 0);
    EXPECT_EQ(vell_capture_overflowed(capture_), 0);
    EXPECT_EQ(vell_capture_validate(capture_), 0);
    EXPECT_GT(arrivals.load(), 0);

    EXPECT_EQ(vell_capture_stop(capture_), 0);
    EXPECT_EQ(vell_capture_stop(capture_), 0);
    vell_capture_set_arrival(capture_, nullptr, nullptr);
    const int arrivedBefore = arrivals.load();
    // A second capture on the same input starts from an empty ring.
    ASSERT_EQ(vell_capture_start(capture_), 0);
    writeFifo(testMicrophoneFifo(), {0.25f, -0.25f});
    EXPECT_EQ(popFor(2), (std::vector<float>{0.25f, -0.25f}));
    EXPECT_EQ(arrivals.load(), arrivedBefore);
    EXPECT_EQ(vell_capture_stop(capture_), 0);
}

// 2 and 4 channels: the server's pipe source posts whatever its 4,096-byte block takes, which
// splits frames whose size does not divide it (6 channels) and aborts the server.
TEST_F(VellHALCaptureTest, SeveralChannelsGiveTheirMean) {
    for (const int channels : {2, 4}) {
        const std::string name = uniqueName("multi");
        LoadedModule module("module-pipe-source", pipeSourceArguments(name, "device.description=Multi",
                                                                      fifos_.path(), 44100, channels));
        ASSERT_EQ(vell_capture_create(deviceID(name), &capture_), 0);
        EXPECT_EQ(vell_capture_channels(capture_), static_cast<std::uint32_t>(channels));
        EXPECT_EQ(vell_capture_sample_rate(capture_), 44100.0);
        ASSERT_EQ(vell_capture_start(capture_), 0);
        std::vector<float> interleaved, expected;
        for (int frame = 0; frame < 1000; ++frame) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) {
                const float value = static_cast<float>((frame * 7 + c * 3) % 17) / 17.0f - 0.4f;
                interleaved.push_back(value);
                sum += value;
            }
            expected.push_back(sum / static_cast<float>(channels));
        }
        writeFifo((fifos_.path() / (name + ".fifo")).string(), interleaved);
        EXPECT_EQ(popFor(expected.size()), expected) << channels << " channels";
        EXPECT_EQ(vell_capture_destroy(capture_), 0);
        capture_ = nullptr;
    }
}

TEST_F(VellHALCaptureTest, MissingOrUnsupportedDevicesAreRefusedAtCreate) {
    EXPECT_EQ(vell_capture_create(0, &capture_), kNotAlive);
    EXPECT_EQ(vell_capture_create(100000, &capture_), kNotAlive);
    EXPECT_EQ(capture_, nullptr);
    const std::string slow = uniqueName("slow");
    LoadedModule module("module-pipe-source",
                        pipeSourceArguments(slow, "device.description=Slow", fifos_.path(), 4000, 1));
    EXPECT_EQ(vell_capture_create(deviceID(slow), &capture_), kUnsupported);
    EXPECT_EQ(capture_, nullptr);
}

TEST_F(VellHALCaptureTest, MarkedDirtyRefusesValidateAndStart) {
    ASSERT_EQ(vell_capture_create(deviceID("vell_test_mic"), &capture_), 0);
    vell_capture_mark_dirty(capture_);
    EXPECT_EQ(vell_capture_validate(capture_), kChanged);
    EXPECT_EQ(vell_capture_start(capture_), kChanged);
}

TEST_F(VellHALCaptureTest, SourceSuspendedWhileRunningTurnsDirty) {
    const std::string name = uniqueName("suspend");
    LoadedModule module("module-pipe-source",
                        pipeSourceArguments(name, "device.description=Suspend", fifos_.path()));
    ASSERT_EQ(vell_capture_create(deviceID(name), &capture_), 0);
    ASSERT_EQ(vell_capture_start(capture_), 0);
    pactl({"suspend-source", name, "1"});
    EXPECT_EQ(validateUntil(kChanged), kChanged);
    EXPECT_EQ(vell_capture_start(capture_), kRunning);
    EXPECT_EQ(vell_capture_stop(capture_), 0);
    EXPECT_EQ(vell_capture_start(capture_), kChanged);
}

TEST_F(VellHALCaptureTest, SourceRemovedWhileRunningFailsValidationAndStillStopsAndDestroys) {
    const std::string name = uniqueName("gone");
    auto module = std::make_unique<LoadedModule>(
        "module-pipe-source", pipeSourceArguments(name, "device.description=Gone", fifos_.path()));
    ASSERT_EQ(vell_capture_create(deviceID(name), &capture_), 0);
    ASSERT_EQ(vell_capture_start(capture_), 0);
    module.reset();
    EXPECT_EQ(validateUntil(kChanged), kChanged);
    EXPECT_EQ(vell_capture_stop(capture_), 0);
    EXPECT_EQ(vell_capture_destroy(capture_), 0);
    capture_ = nullptr;
}

TEST_F(VellHALCaptureTest, SourceRemovedWhileRunningCanBeDestroyedAtOnce) {
    const std::string name = uniqueName("gone");
    auto module = std::make_unique<LoadedModule>(
        "module-pipe-source", pipeSourceArguments(name, "device.description=Gone", fifos_.path()));
    ASSERT_EQ(vell_capture_create(deviceID(name), &capture_), 0);
    ASSERT_EQ(vell_capture_start(capture_), 0);
    module.reset();
    EXPECT_NE(validateUntil(kChanged), 0);
    EXPECT_EQ(vell_capture_destroy(capture_), 0);
    capture_ = nullptr;
}

} // namespace
