#include "Support/PulseTestServer.hpp"
#include "VellAudioRing/VellHALCapture.h"
#include "VellNativeAudioWorker/DirectCaptureInput.hpp"
#include "VellNativeAudioWorker/EngineCaptureInput.hpp"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace vell;
using namespace vell::test;
using Stage = AudioCaptureDiagnostic::Stage;

enum class Backend { direct, engine };

std::unique_ptr<CaptureInput> makeInput(Backend backend, std::uint32_t id, const std::string& uid) {
    if (backend == Backend::direct) return std::make_unique<DirectCaptureInput>(id, uid);
    return std::make_unique<EngineCaptureInput>(id, uid);
}

std::uint32_t deviceID(const std::string& source) {
    const auto index = sourceIndex(source);
    if (!index) throw std::runtime_error("no source " + source);
    return *index + 1;
}

void writeFifo(const std::string& path, const std::vector<float>& samples) {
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
std::vector<float> popFor(CaptureInput& input, std::size_t count) {
    std::vector<float> out(count);
    std::size_t have = 0;
    const double deadline = uptimeNow() + 10;
    while (have < count && uptimeNow() < deadline) {
        have += input.pop(out.data() + have, count - have);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.resize(have);
    return out;
}

// The diagnostic of the failure `action` throws; nothing when it throws none.
std::optional<AudioCaptureDiagnostic> failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CaptureInputFailure& failure) {
        return failure.diagnostic;
    }
    return std::nullopt;
}

// Polls validation for up to 10 s until it fails.
std::optional<AudioCaptureDiagnostic> validationFailure(CaptureInput& input) {
    const double deadline = uptimeNow() + 10;
    for (;;) {
        auto failure = failureOf([&] { input.validate(); });
        if (failure || uptimeNow() > deadline) return failure;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class CaptureInputTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override { ASSERT_FALSE(sharedServer().empty()) << missingServerMessage; }

    std::string fifo(const std::string& name) const { return (fifos_.path() / (name + ".fifo")).string(); }

    TemporaryFolder fifos_;
};

INSTANTIATE_TEST_SUITE_P(Backends, CaptureInputTest, ::testing::Values(Backend::direct, Backend::engine),
                         [](const auto& info) {
                             return info.param == Backend::direct ? "direct" : "engine";
                         });

TEST_P(CaptureInputTest, TestMicrophoneRouteAndSamplesUnchanged) {
    const std::uint32_t id = deviceID("vell_test_mic");
    auto input = makeInput(GetParam(), id, "vell_test_mic");
    EXPECT_EQ(input->route(), AudioCaptureRoute(id, "vell_test_mic", 48000, 1));
    input->start();
    std::vector<float> samples;
    for (int i = 0; i < 12000; ++i)
        samples.push_back(static_cast<float>(i % 101) / 100.0f - 0.5f);
    writeFifo(testMicrophoneFifo(), samples);
    EXPECT_EQ(popFor(*input, samples.size()), samples);
    EXPECT_FALSE(input->overflowed());
    input->stop();
    input->invalidate();
    EXPECT_NO_THROW(input->invalidate());
}

// 2 and 4 channels: the server's pipe source splits frames whose size does not divide its
// 4,096-byte block (6 channels) and aborts the server.
TEST_P(CaptureInputTest, SeveralChannelsGiveTheirMean) {
    for (const int channels : {2, 4}) {
        const std::string name = uniqueName("multi");
        // A layout the engine's ALSA path uses as it is: another one would be remixed by the
        // server on the way.
        auto arguments =
            pipeSourceArguments(name, "device.description=Multi", fifos_.path(), 44100, channels);
        arguments.push_back(channels == 2 ? "channel_map=front-left,front-right"
                                          : "channel_map=front-left,front-right,rear-left,rear-right");
        LoadedModule module("module-pipe-source", arguments);
        auto input = makeInput(GetParam(), deviceID(name), name);
        EXPECT_EQ(input->route().channels, static_cast<std::uint32_t>(channels));
        EXPECT_EQ(input->route().sampleRate, 44100.0);
        input->start();
        std::vector<float> interleaved, expected;
        for (int frame = 0; frame < 3000; ++frame) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) {
                const float value = static_cast<float>((frame * 7 + c * 3) % 17) / 17.0f - 0.4f;
                interleaved.push_back(value);
                sum += value;
            }
            expected.push_back(sum / static_cast<float>(channels));
        }
        writeFifo(fifo(name), interleaved);
        EXPECT_EQ(popFor(*input, expected.size()), expected) << channels << " channels";
    }
}

TEST_P(CaptureInputTest, VolumeAndMuteChangesKeepTheInputValid) {
    const std::string name = uniqueName("volume");
    LoadedModule module("module-pipe-source",
                        pipeSourceArguments(name, "device.description=Volume", fifos_.path()));
    auto input = makeInput(GetParam(), deviceID(name), name);
    input->start();
    pactl({"set-source-volume", name, "40%"});
    pactl({"set-source-mute", name, "1"});
    pactl({"set-source-mute", name, "0"});
    // Let the server's change events reach the listener before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NO_THROW(input->validate());
    input->stop();
    input->start();
    EXPECT_NO_THROW(input->validate());
    pactl({"set-source-volume", name, "100%"});
    writeFifo(fifo(name), {0.5f, -0.5f});
    EXPECT_EQ(popFor(*input, 2), (std::vector<float>{0.5f, -0.5f}));
}

TEST_P(CaptureInputTest, UnloadedSourceFailsValidationWithoutStatus) {
    const std::string name = uniqueName("gone");
    auto module = std::make_unique<LoadedModule>(
        "module-pipe-source", pipeSourceArguments(name, "device.description=Gone", fifos_.path()));
    auto input = makeInput(GetParam(), deviceID(name), name);
    input->start();
    module.reset();
    const Stage stage = GetParam() == Backend::direct ? Stage::directValidate : Stage::engineValidate;
    EXPECT_EQ(validationFailure(*input), AudioCaptureDiagnostic(stage, std::nullopt));
    EXPECT_NO_THROW(input->stop());
    EXPECT_NO_THROW(input->invalidate());
    EXPECT_NO_THROW(input->invalidate());
}

TEST_P(CaptureInputTest, UnsupportedOrMissingDevicesAreRefusedAtCreation) {
    const bool direct = GetParam() == Backend::direct;
    const std::string slow = uniqueName("slow");
    LoadedModule module("module-pipe-source",
                        pipeSourceArguments(slow, "device.description=Slow", fifos_.path(), 4000, 1));
    EXPECT_EQ(failureOf([&] { makeInput(GetParam(), deviceID(slow), slow); }),
              direct ? AudioCaptureDiagnostic(Stage::directPrepare, VELL_CAPTURE_UNSUPPORTED)
                     : AudioCaptureDiagnostic(Stage::engineFormat, std::nullopt));
    // An identifier whose source has another name.
    const std::uint32_t mic = deviceID("vell_test_mic");
    EXPECT_EQ(failureOf([&] { makeInput(GetParam(), mic, slow); }),
              direct ? AudioCaptureDiagnostic(Stage::directValidate, std::nullopt)
                     : AudioCaptureDiagnostic(Stage::engineBind, std::nullopt));
}

TEST(EngineCaptureInputTest, UIDsThatCouldChangeTheDeviceTextAreRefused) {
    ASSERT_FALSE(sharedServer().empty()) << missingServerMessage;
    const std::uint32_t mic = deviceID("vell_test_mic");
    for (const std::string uid : {"vell_test_mic'", "vell_test_mic' CARD=x", "", "mic}", "a b", "a\"b"})
        EXPECT_EQ(failureOf([&] { EngineCaptureInput(mic, uid); }),
                  AudioCaptureDiagnostic(Stage::engineBind, std::nullopt))
            << uid;
}

TEST(DirectCaptureInputTest, SuspendedSourceFailsValidationAsChanged) {
    ASSERT_FALSE(sharedServer().empty()) << missingServerMessage;
    TemporaryFolder fifos;
    const std::string name = uniqueName("suspend");
    LoadedModule module("module-pipe-source",
                        pipeSourceArguments(name, "device.description=Suspend", fifos.path()));
    DirectCaptureInput input(deviceID(name), name);
    input.start();
    pactl({"suspend-source", name, "1"});
    EXPECT_EQ(validationFailure(input), AudioCaptureDiagnostic(Stage::directValidate, VELL_CAPTURE_CHANGED));
    pactl({"suspend-source", name, "0"});
    EXPECT_NO_THROW(input.stop());
}

} // namespace
