#pragma once

#include "Base/Async/Continuation.hpp"
#include "Base/Async/SerialQueue.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Uuid.hpp"
#include "Base/VellError.hpp"
#include "Capture/AudioCaptureBackend.hpp"
#include "Protocols/AudioCaptureRoute.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Speech/PCM16Audio.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vell {

class VellSupportLog;

// The application's client of the audio worker: starts the worker, tells it to start and stop
// capturing one input, checks every event line, hands each accepted chunk and level to the caller
// and returns the whole recording (16 kHz mono PCM) at the stop. One capture at a time. After a
// capture completes its worker is parked for `idleRetention` so the next capture skips the launch;
// any failure terminates that capture's worker instead, except a start that runs out of time on a
// worker that is up: that worker is held for `heldStartSeconds`, and the next start on the same
// input takes it over instead of launching another (its first chunk after that start begins the
// recording).
//
// One lock guards the recorder and the current capture; it is never held while calling out
// (callbacks, continuations, logging, killing a process). Continuations are taken out under it and
// resumed outside, so each is resumed once, and exactly one of completion and failure takes
// effect: whichever finds the capture current first. Each capture has one reading thread of its
// own (the worker's only reader), which calls onAudioChunk and onLevel; commands go through the
// connection's SerialQueue; the watchdogs and the retention check run on `timers` (uptime clock).
// Those threads hold the recorder strongly only while a capture runs; the retention check holds
// it weakly. Create it with create().
class NativeMicrophoneRecorder : public std::enable_shared_from_this<NativeMicrophoneRecorder> {
  public:
    enum class RecorderErrorCase {
        noInputDevice,
        selectedInputUnavailable,
        routeUnresponsive,
        captureAlreadyActive,
        workerMissing,
        invalidWorkerResponse,
        capacityExceeded,
        processingFailed,
    };

    class RecorderError : public CaseError<RecorderError, RecorderErrorCase> {
      public:
        using Case = RecorderErrorCase;
        explicit RecorderError(Case c);
        // What the support log records as "error_kind".
        std::string_view kindText() const noexcept;
        // A failure the controller may retry on another route.
        bool recoverable() const noexcept;
    };

    static constexpr double sampleRate = 16'000.0;
    static constexpr double stallSeconds = 3.0;
    static constexpr double commandWriteSeconds = 1.0;
    static constexpr std::size_t maximumCapturesPerWorker = 32;
    // How long the worker of a start that ran out of time waits for the next start.
    static constexpr double heldStartSeconds = 6.0;

    using AudioCallback = std::function<void(const PCM16Audio&)>;
    using LevelCallback = std::function<void(double)>;

    struct Options {
        std::shared_ptr<VellSupportLog> supportLog;     // none: nothing is logged
        std::optional<std::filesystem::path> workerURL; // none: executableURL()
        std::vector<std::string> workerArguments;       // after the backend's argument
        double startupTimeout = 5;
        double stopTimeout = 2;
        double idleRetention = 8;
        // Longest gap between chunks before the capture counts as stalled.
        double stallTimeout = stallSeconds;
        AudioCaptureBackend backend = AudioCaptureBackend::direct;
        TimerService* timers = nullptr; // none: the process's uptime timers
    };

    static std::shared_ptr<NativeMicrophoneRecorder> create(Options options);
    ~NativeMicrophoneRecorder();
    NativeMicrophoneRecorder(const NativeMicrophoneRecorder&) = delete;
    NativeMicrophoneRecorder& operator=(const NativeMicrophoneRecorder&) = delete;

    // The audio worker beside the running executable when it is an executable file.
    static std::optional<std::filesystem::path> executableURL();

    // Returns once the first chunk was accepted. Throws RecorderError, CancellationError, the
    // worker's launch error or the decoding error of an unreadable event line.
    Task<void> start(std::optional<std::uint32_t> deviceID, std::optional<std::string> deviceUID,
                     std::optional<double> timeout, Uuid captureID, AudioCallback onAudioChunk,
                     LevelCallback onLevel = {});
    // The whole recording once the worker confirms the stop; none without a capture, with a stop
    // already pending, or when the capture fails first. Never throws.
    Task<std::optional<PCM16Audio>> stop(bool preserveInterrupted);

    // Drops kept interrupted audio, cancels the capture and terminates the parked and held workers.
    void cancel();
    // The same for one capture only; the parked and held workers stay.
    void cancel(Uuid captureID);
    // Ends a capture begun at or before `before` (uptime) keeping its audio, and terminates a
    // parked worker made at or before it and a held one begun at or before it; true when a
    // capture was ended.
    bool interruptForSystemChange(double before);
    // Terminates the parked and held workers.
    void retirePreparedIfIdle();
    // The audio kept from a capture that failed after audio had arrived, once.
    std::optional<PCM16Audio> takeInterruptedAudio();

    bool hasReceivedAudio() const;
    std::optional<std::string> lastFailure() const;
    bool recoverableFailure() const;
    std::optional<AudioCaptureRoute> confirmedRoute() const;
    std::optional<double> lastBufferAt() const;
    // Uptime when the last chunk of any capture was accepted: where the audio received so far ends.
    std::optional<double> lastChunkAt() const;
    // Uptime at which the audio of the current capture begins: its first chunk's arrival less the
    // chunk's length. None before the first chunk.
    std::optional<double> audioBeganAt() const;
    AudioCaptureBackend backend() const noexcept { return backend_; }
    const std::vector<std::string>& workerArguments() const noexcept { return workerArguments_; }

    struct Connection;
    struct Session;

  private:
    explicit NativeMicrophoneRecorder(Options options);

    void run(std::shared_ptr<Session> session);
    void readEvents(const std::shared_ptr<Session>& session, Connection& connection);
    void acceptChunk(const std::shared_ptr<Session>& session, std::vector<std::uint8_t> samples,
                     std::optional<double> level);
    void complete(const std::shared_ptr<Session>& session);
    void send(const std::shared_ptr<Session>& session, std::string action);
    // With `attempt`, only while the capture still answers to that start.
    void fail(const std::shared_ptr<Session>& session, std::exception_ptr error, bool onlyWhileStarting,
              std::optional<std::uint64_t> attempt = std::nullopt);
    void scheduleRetention(const std::shared_ptr<Connection>& connection, Uuid revision);
    // The current capture, or the held one.
    bool isCurrent(const std::shared_ptr<Session>& session) const;
    // Terminates the held worker (only when its capture began at or before `before`).
    void releaseHeld(double before = std::numeric_limits<double>::infinity());
    void log(std::string event, std::string level, std::map<std::string, std::string> fields = {}) const;

    const std::shared_ptr<VellSupportLog> supportLog_;
    const std::optional<std::filesystem::path> workerURL_;
    const std::vector<std::string> workerArguments_;
    const double startupTimeout_;
    const double stopTimeout_;
    const double idleRetention_;
    const double stallTimeout_;
    const AudioCaptureBackend backend_;
    TimerService& timers_;

    mutable std::mutex lock_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<Connection> idleConnection_;
    std::shared_ptr<Session> held_; // the capture of a start that ran out of time, still running
    std::optional<std::string> lastFailure_;
    bool recoverableFailure_ = false;
    std::optional<double> lastChunkAt_;
    std::optional<std::vector<std::uint8_t>> interruptedPCM_;
    std::optional<Uuid> interruptedCaptureID_;
};

} // namespace vell
