#pragma once

#include "Base/Async/SerialQueue.hpp"
#include "Base/Uuid.hpp"
#include "Capture/ContinuousPCMResampler.hpp"
#include "Protocols/AudioCaptureDiagnostic.hpp"
#include "Protocols/AudioWorkerCommand.hpp"
#include "VellNativeAudioWorker/CaptureInput.hpp"
#include "VellNativeAudioWorker/NativeAudioDeviceCatalog.hpp"
#include "VellPlatform/PulseAudio/PulseConnection.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The capture service of one application connection: runs its commands one at a time, keeps the
// opened input between captures so the next one starts without reopening the device, and while a
// capture runs drains the input's ring into "audio" events of 16 kHz mono PCM.
//
// Every field lives on `control`: handle() runs a command there and waits for it. The drain runs
// there too, woken by the input when audio arrived (one wake for a burst) rather than by a timer
// that mostly finds the ring empty: the sound server delivers ten to twenty blocks a second, and
// ticking every 10 ms costs several wakes of two threads each time. When nothing arrives for
// `idleTickSeconds` a tick of the queue's own runs anyway, so a device that went silent because
// it went away is still validated and reported; that wait outlasts the server's 0.1 s blocks by
// more than their jitter, so it does not race the next block and wake the queue twice for it.
// Ticks carry the generation of the capture they belong to, so one queued for a stopped capture
// never drains. Capture inputs' own threads only fill their rings and post the wake.
//
// Failures end the process through `exit`, always called on `control` after the last line was
// written; the worker passes _exit, so nothing is destroyed under a running job. Protocol faults
// and unwritable events give status 2, capture failures status 1 (after a "failed" event).
class AudioService {
  public:
    static constexpr double validationIntervalSeconds = 0.1;
    // Longest time between two ticks while audio does not arrive.
    static constexpr double idleTickSeconds = validationIntervalSeconds + 0.025;
    static constexpr std::size_t popFloats = 4'096;
    static constexpr int maximumPopsPerTick = 96;
    static constexpr double outputSampleRate = 16'000.0;

    using Exit = std::function<void(int status)>;

    // `direct` picks the backend's inputs; `exit` must not return.
    AudioService(bool direct, int output, Exit exit);
    ~AudioService();
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    // Runs the command on `control` and returns once it was handled (unless it ended the process).
    void handle(const AudioWorkerCommand& command);

    // Level of a block of captured floats: squares in single precision summed in double.
    static double level(std::span<const float> samples) noexcept;

  private:
    struct Gate;

    void run(const AudioWorkerCommand& command);
    void prepareOrStart(const AudioWorkerCommand& command, bool start);
    void stop(const AudioWorkerCommand& command);
    void release(bool shutdown);
    [[noreturn]] void failCommand(std::exception_ptr error);
    void drain(bool validate);
    void emit(std::string_view kind, std::optional<std::vector<std::uint8_t>> samples = std::nullopt,
              std::optional<double> level = std::nullopt,
              std::optional<std::string_view> failure = std::nullopt,
              std::optional<AudioCaptureDiagnostic> diagnostic = std::nullopt);
    void startTicks();
    void tick(std::uint64_t generation);
    void armIdleTick();
    void stopTicks();
    [[noreturn]] void end(int status);

    bool direct_;
    int output_;
    Exit exit_;
    PulseConnection connection_;
    NativeAudioDeviceCatalog catalog_;
    std::shared_ptr<Gate> gate_;

    // On control only.
    std::optional<Uuid> epoch_;
    std::optional<Uuid> session_;
    std::unique_ptr<CaptureInput> prepared_;
    bool ticking_ = false;
    std::uint64_t tickGeneration_ = 0;
    std::optional<SerialQueue::TimedJobId> idleTick_;
    ContinuousPCMResampler resampler_{48'000.0, outputSampleRate};
    bool ready_ = false;
    std::uint64_t sequence_ = 0;
    double lastLevelAt_ = 0;
    double lastValidationAt_ = 0;
    bool reused_ = false;

    // Last, so it is destroyed first: jobs still queued run while everything above exists.
    SerialQueue control_;
};

} // namespace vell
