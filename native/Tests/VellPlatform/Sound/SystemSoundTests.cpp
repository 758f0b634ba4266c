#include "Support/PulseTestServer.hpp"
#include "VellPlatform/Sound/SystemSound.hpp"

#include "Base/AtomicFile.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "FeedbackSoundSynthesis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

namespace vell {
namespace {

using namespace std::chrono_literals;

constexpr int rate = 48000;
const std::filesystem::path shippedSounds = std::filesystem::path(VELL_APP_DIR) / "share" / "sounds";

// Everything the shared test server's null sink plays, recorded from its monitor by parec as
// 16-bit mono samples at 48 kHz. The sink runs in real time, so a sample's index is its time.
class MonitorRecording {
  public:
    MonitorRecording()
        : parec_({"/usr/bin/parec",
                  {"--device=vell_test_sink.monitor", "--raw", "--format=s16le", "--rate=48000",
                   "--channels=1", "--latency-msec=20"},
                  std::nullopt,
                  false,
                  true,
                  {}}) {
        reader_ = std::thread([this] {
            char buffer[4096];
            std::string pending;
            for (;;) {
                const ssize_t n = ::read(parec_.standardOutput(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(n));
                std::lock_guard lock(mutex_);
                const std::size_t whole = pending.size() / 2;
                for (std::size_t i = 0; i < whole; ++i) {
                    std::int16_t sample;
                    std::memcpy(&sample, pending.data() + 2 * i, 2);
                    samples_.push_back(sample);
                }
                pending.erase(0, whole * 2);
            }
        });
        // The sound is played only once the recording runs, so its start is never missed.
        if (!waitUntil([this] { return count() >= rate / 5; }, 20))
            throw std::runtime_error("parec recorded nothing from the test sink's monitor");
    }
    ~MonitorRecording() {
        parec_.kill();
        reader_.join();
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }

    // The loudest 50 ms window from `from` on (RMS, in units of full scale).
    double loudest(std::size_t from = 0) const {
        std::lock_guard lock(mutex_);
        const std::size_t window = rate / 20;
        double best = 0;
        for (std::size_t start = from; start + window <= samples_.size(); start += window / 2) {
            double sum = 0;
            for (std::size_t i = start; i < start + window; ++i)
                sum += static_cast<double>(samples_[i]) * samples_[i];
            best = std::max(best, std::sqrt(sum / window) / 32768);
        }
        return best;
    }

    // Waits (generously) until `condition` holds; false when it never did.
    static bool waitUntil(const std::function<bool()>& condition, double seconds) {
        const double deadline = uptimeNow() + seconds;
        while (uptimeNow() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }
    // Waits until `seconds` more of audio have been recorded.
    void record(double seconds) {
        const std::size_t target = count() + static_cast<std::size_t>(seconds * rate);
        if (!waitUntil([&] { return count() >= target; }, seconds + 30))
            throw std::runtime_error("the monitor stopped delivering audio");
    }

  private:
    ChildProcess parec_;
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    std::thread reader_;
};

constexpr double audible = 0.01; // about -40 dBFS
constexpr double silent = 0.001;

// A steady 440 Hz tone at half of full scale, "<name>.wav" in `folder`.
void writeTone(const std::filesystem::path& folder, const std::string& name, double seconds) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            std::lround(16384 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate)));
    AtomicFile::write(folder / (name + ".wav"), FeedbackSoundSynthesis::wavFile(samples), 0644);
}

int streamsOnTheServer() {
    std::istringstream lines(test::pactl({"list", "sink-inputs", "short"}));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ++count;
    return count;
}

class SystemSoundTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(test::sharedServer().empty()) << test::missingServerMessage; }
};

TEST_F(SystemSoundTest, EveryShippedSoundIsAShortCleanMonoWave) {
    for (const std::string name : {"Glass", "Tink", "Pop", "Ping", "Submarine"}) {
        SCOPED_TRACE(name);
        const std::string bytes = AtomicFile::read(shippedSounds / (name + ".wav"), 1 << 20);
        ASSERT_GT(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        std::uint16_t format, channels, bits;
        std::memcpy(&format, bytes.data() + 20, 2);
        std::memcpy(&channels, bytes.data() + 22, 2);
        std::memcpy(&bits, bytes.data() + 34, 2);
        EXPECT_EQ(format, 1);
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(bits, 16);
        std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
        std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
        const double seconds = static_cast<double>(samples.size()) / rate;
        EXPECT_GT(seconds, 0.05);
        EXPECT_LT(seconds, 2.0);
        int peak = 0;
        for (const std::int16_t sample : samples)
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        EXPECT_GT(peak, 8000);  // clearly audible
        EXPECT_LT(peak, 32000); // never clips
        // Starts and ends at rest, so neither end clicks.
        EXPECT_LT(std::abs(samples.front()), 500);
        EXPECT_LT(std::abs(samples.back()), 50);
    }
}

TEST_F(SystemSoundTest, EveryShippedSoundIsHeardOnTheSink) {
    for (const std::string name : {"Glass", "Tink", "Pop", "Ping", "Submarine"}) {
        SCOPED_TRACE(name);
        auto sound = SystemSound::named(name, shippedSounds);
        ASSERT_NE(sound, nullptr);
        MonitorRecording recording;
        sound->setVolume(0.35);
        sound->play();
        EXPECT_TRUE(MonitorRecording::waitUntil([&] { return recording.loudest() > audible; }, 20));
    }
}

TEST_F(SystemSoundTest, OnlyAnExactNameFindsASound) {
    test::TemporaryFolder folder;
    writeTone(folder.path(), "Tone", 0.1);
    std::filesystem::create_directory(folder.path() / "Folder.wav");
    std::filesystem::create_directory(folder.path() / "inner");
    writeTone(folder.path() / "inner", "Hidden", 0.1);
    EXPECT_NE(SystemSound::named("Tone", folder.path()), nullptr);
    EXPECT_NE(SystemSound::named("Glass", shippedSounds), nullptr);
    for (const std::string name :
         {"glass", "GLASS", "Glass.wav", "none", "", "Missing", "./Glass", "../sounds/Glass"})
        EXPECT_EQ(SystemSound::named(name, shippedSounds), nullptr) << name;
    for (const std::string name : {"tone", "Folder", "inner/Hidden", "inner"})
        EXPECT_EQ(SystemSound::named(name, folder.path()), nullptr) << name;
    EXPECT_EQ(SystemSound::named("Glass", folder.path() / "absent"), nullptr);
}

TEST_F(SystemSoundTest, StopSilencesALongSound) {
    test::TemporaryFolder folder;
    writeTone(folder.path(), "Long", 15);
    auto sound = SystemSound::named("Long", folder.path());
    ASSERT_NE(sound, nullptr);
    MonitorRecording recording;
    sound->play();
    ASSERT_TRUE(MonitorRecording::waitUntil([&] { return recording.loudest() > audible; }, 20));
    sound->stop();
    // Whatever the sink had already taken drains within a second; then nothing is left.
    recording.record(1.0);
    const std::size_t after = recording.count();
    recording.record(1.0);
    EXPECT_LT(recording.loudest(after), silent);
    EXPECT_EQ(streamsOnTheServer(), 0);
}

TEST_F(SystemSoundTest, PlayingAgainReplacesThePreviousPlaying) {
    test::TemporaryFolder folder;
    writeTone(folder.path(), "Long", 15);
    auto sound = SystemSound::named("Long", folder.path());
    ASSERT_NE(sound, nullptr);
    MonitorRecording recording;
    sound->play();
    sound->play();
    sound->play();
    ASSERT_TRUE(MonitorRecording::waitUntil([&] { return recording.loudest() > audible; }, 20));
    recording.record(0.5);
    EXPECT_EQ(streamsOnTheServer(), 1);
    sound->stop();
    EXPECT_TRUE(MonitorRecording::waitUntil([] { return streamsOnTheServer() == 0; }, 20));
}

TEST_F(SystemSoundTest, AQuieterVolumeRecordsQuieter) {
    test::TemporaryFolder folder;
    writeTone(folder.path(), "Tone", 1);
    auto sound = SystemSound::named("Tone", folder.path());
    ASSERT_NE(sound, nullptr);

    // The loudest stretch of one playing at `volume`.
    const auto levelAt = [&](double volume) {
        MonitorRecording recording;
        sound->setVolume(volume);
        sound->play();
        recording.record(2.0);
        return recording.loudest();
    };
    const double full = levelAt(1.0);
    const double quieter = levelAt(0.35);
    ASSERT_GT(full, 0.2); // half of full scale is about 0.35 RMS
    EXPECT_NEAR(quieter / full, 0.35, 0.03);
    EXPECT_LT(levelAt(0.0), silent);
}

} // namespace
} // namespace vell
