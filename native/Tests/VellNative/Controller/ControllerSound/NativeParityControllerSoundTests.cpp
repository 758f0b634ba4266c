/*
 * Tests the controller's feedback sounds by listening to a real sound server instead of mocking
 * playback. A parec child process records what reaches the test sink, a reader thread turns its
 * bytes into samples, and the test thread polls those samples for loudness while it keeps the main
 * context running. Each test starts the controller on a folder of sounds, begins a recording, and
 * only then triggers feedback, so what is heard belongs to that trigger. Where loudness can't tell
 * one stream from two, the streams listed by pactl are counted instead.
 */
#include "Base/AtomicFile.hpp"
#include "Base/ChildProcess.hpp"
#include "FeedbackSoundSynthesis.hpp"
#include "Sound/SystemSound.hpp"

#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"
// The sound libraries keep such caches too.
#define VELL_MORE_LEAK_SUPPRESSIONS "leak:libcanberra\nleak:libpulse\n"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

namespace vell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = NativeParityController::RecordingFeedbackKind;

// The parec arguments spell this rate out again as text, so both must change together or sample
// counts no longer convert to seconds.
constexpr int rate = 48000;
constexpr double audible = 0.01; // about -40 dBFS
// The tenfold gap below the audible level keeps a faint signal from passing as either heard or
// silent.
constexpr double silent = 0.001;
const fs::path shippedSounds = fs::path(VELL_APP_DIR) / "share" / "sounds";

// Waits (generously) until `condition` holds, iterating the main context meanwhile.
bool waitUntil(const std::function<bool()>& condition, double seconds) {
    // The cast drops fractions of a second, so a limit of 0.5 would become no wait at all.
    return test::pumpUntil(condition, std::chrono::seconds(static_cast<int>(seconds)));
}

// What the test server's null sink plays, recorded from its monitor by parec (16-bit mono,
// 48 kHz); the sink runs in real time, so a sample's index is its time.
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
        // Started in the constructor body, when the pipe, mutex and sample buffer that the thread
        // uses already exist.
        reader_ = std::thread([this] {
            char buffer[4096];
            std::string pending;
            for (;;) {
                const ssize_t n = ::read(parec_.standardOutput(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(n));
                // Taken after the blocking read, so the test thread can still count samples while
                // the pipe is idle.
                std::lock_guard lock(mutex_);
                // A read may end in the middle of a sample: 4095 bytes give 2047 samples, and the
                // odd byte stays in the pending buffer to be joined with the next read.
                const std::size_t whole = pending.size() / 2;
                for (std::size_t i = 0; i < whole; ++i) {
                    std::int16_t sample;
                    std::memcpy(&sample, pending.data() + 2 * i, 2);
                    samples_.push_back(sample);
                }
                pending.erase(0, whole * 2);
            }
        });
        // Sounds are played only once the recording runs, so no start is missed.
        if (!waitUntil([this] { return count() >= rate / 5; }, 20))
            throw std::runtime_error("parec recorded nothing from the test sink's monitor");
    }
    ~MonitorRecording() {
        // Killing the child closes its end of the pipe, which ends the reader's blocking read;
        // joining first would wait forever.
        parec_.kill();
        reader_.join();
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }

    // The loudest 50 ms window (RMS, in units of full scale).
    double loudest() const {
        std::lock_guard lock(mutex_);
        const std::size_t window = rate / 20;
        double best = 0;
        // Windows of 2400 samples advance by 1200, so a short sound that straddles one window's
        // edge falls more fully into the next. With fewer than 2400 samples no window fits and the
        // result is 0.
        for (std::size_t start = 0; start + window <= samples_.size(); start += window / 2) {
            double sum = 0;
            for (std::size_t i = start; i < start + window; ++i)
                sum += static_cast<double>(samples_[i]) * samples_[i];
            best = std::max(best, std::sqrt(sum / window) / 32768);
        }
        return best;
    }

    // Waits until `seconds` more audio have been recorded.
    void record(double seconds) {
        // Counted from the samples already present, so 1.0 second means 48000 further ones. The
        // lock is not held here, since counting takes it and the mutex is not recursive.
        const std::size_t target = count() + static_cast<std::size_t>(seconds * rate);
        if (!waitUntil([&] { return count() >= target; }, seconds + 30))
            throw std::runtime_error("the monitor stopped delivering audio");
    }

  private:
    ChildProcess parec_;
    // Mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    std::thread reader_;
};

// Streams playing on the test server now.
int streamsOnTheServer() {
    ChildProcess pactl({"/usr/bin/pactl", {"list", "sink-inputs", "short"}, std::nullopt, false, true, {}});
    std::string output;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(pactl.standardOutput(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    // The short listing has one line per stream, so newlines count streams and empty output gives
    // 0.
    return static_cast<int>(std::count(output.begin(), output.end(), '\n'));
}

// A steady 440 Hz tone at half of full scale, "<name>.wav" in `folder`.
void writeTone(const fs::path& folder, const std::string& name, double seconds) {
    // At 48000 samples a second, a 15 second tone takes 720000 samples. Its RMS is about 0.35 of
    // full scale, far above the audible threshold.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            std::lround(16384 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate)));
    AtomicFile::write(folder / (name + ".wav"), FeedbackSoundSynthesis::wavFile(samples), 0644);
}

class NativeParityControllerSoundTest : public test::ControllerFixture {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no controller is started
        // without a server.
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "no sound server: run under scripts/test";
    }
    // Stops a sound that outlasts its test. The controller is still null if setup failed before it
    // was started.
    ~NativeParityControllerSoundTest() override {
        if (controller && controller->recordingFeedbackSound) controller->recordingFeedbackSound->stop();
    }
};

TEST_F(NativeParityControllerSoundTest, FeedbackPlaysOnlyTheShippedSoundItsLowerCaseIdentifierNames) {
    auto given = options();
    given.soundsFolder = shippedSounds;
    start(std::move(given));

    // A case with an override identifier plays it directly, as a preview would; one without goes
    // through the error path, which depends on the settings.
    struct Case {
        std::string name;
        bool feedback;
        std::string errorSound;
        std::optional<std::string> overrideID;
        bool heard;
    };
    const std::vector<Case> cases = {
        {"error sound on", true, "glass", std::nullopt, true},
        {"capitalised identifier", true, "Glass", std::nullopt, false},
        {"none", true, "none", std::nullopt, false},
        {"unknown identifier", true, "chime", std::nullopt, false},
        {"feedback off", false, "glass", std::nullopt, false},
        {"preview with feedback off", false, "none", "submarine", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller->settings.soundFeedback = c.feedback;
        controller->settings.recordingErrorSound = c.errorSound;
        // Cleared for each case, so the later null check shows whether this case created a sound,
        // not an earlier one.
        controller->recordingFeedbackSound.reset();
        MonitorRecording recording;
        if (c.overrideID)
            controller->playRecordingFeedback(Kind::error, c.overrideID);
        else
            controller->emitRecordingError("The microphone stopped.");
        if (c.heard) {
            EXPECT_TRUE(waitUntil([&] { return recording.loudest() > audible; }, 20));
            EXPECT_NE(controller->recordingFeedbackSound, nullptr);
        } else {
            // Silence can't be polled for, as it holds from the start; a full second must be
            // recorded before the level means anything.
            recording.record(1.0);
            EXPECT_LT(recording.loudest(), silent);
            EXPECT_EQ(controller->recordingFeedbackSound, nullptr);
        }
        // Let a heard sound end before the next case listens.
        test::pumpFor(1500ms);
    }
}

// Uses long generated tones, so the first is still sounding when the second begins. The files are
// capitalised while the identifiers that select them are lower case.
TEST_F(NativeParityControllerSoundTest, ANewFeedbackSoundStopsThePreviousOne) {
    writeTone(folder.path(), "Glass", 15);
    writeTone(folder.path(), "Tink", 15);
    auto given = options();
    given.soundsFolder = folder.path();
    start(std::move(given));
    controller->settings.soundFeedback = true;
    controller->settings.recordingStartSound = "glass";

    MonitorRecording recording;
    controller->playRecordingFeedback(Kind::start);
    ASSERT_TRUE(waitUntil([&] { return recording.loudest() > audible; }, 20));
    // Holding this reference keeps the first sound's object alive, so its address can't be reused
    // by the second and the comparison below is reliable. It also means that dropping the
    // controller's own reference would not destroy the first sound.
    const std::shared_ptr<SystemSound> first = controller->recordingFeedbackSound;
    controller->playRecordingFeedback(Kind::stop, std::string("tink"));
    EXPECT_NE(controller->recordingFeedbackSound, first);
    EXPECT_TRUE(waitUntil([] { return streamsOnTheServer() == 1; }, 20)) << "the first sound still plays";

    // A sound missing from the folder still stops the one playing, and plays nothing itself.
    controller->settings.recordingCancelSound = "pop";
    controller->playRecordingFeedback(Kind::cancel);
    EXPECT_TRUE(waitUntil([] { return streamsOnTheServer() == 0; }, 20));
}

} // namespace
} // namespace vell
