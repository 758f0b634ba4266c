#pragma once

#include "Base/Async/Continuation.hpp"
#include "Base/Async/SerialQueue.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/MemoryPressureSource.hpp"
#include "Base/Uuid.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Recognition/RecognitionWorkerFailure.hpp"
#include "Speech/RecognitionResult.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vell {

class VellSupportLog;

// One running recognition worker for one speech profile and model directory: launched by the
// first exchange, one command and its events at a time, live captions and download progress
// handed to callbacks, its memory footprint and the system's memory pressure watched, and ended
// only by killing it, with the first failure reason kept.
//
// Ownership: always in a shared_ptr (make()); the client holds it, and so does every exchange
// queued on the session's SerialQueue. The sampler thread and the pressure handler hold it weakly.
//
// Threads: the client calls make, activate, park, end and the readers from its own executor;
// exchanges and the quiescent marker run on the session's queue ("com.vell.recognition.ipc"),
// one at a time; the sampler runs on a thread of its own, the pressure handler on the pressure
// source's thread, and end() may come from any of them. One mutex guards the flags; it is never
// held across a callback, pipe I/O or a kill. The callbacks run on the queue and must not block.
class RecognitionProcessSession : public std::enable_shared_from_this<RecognitionProcessSession> {
    struct PrivateTag {};

  public:
    using PartialHandler = std::function<void(const RecognitionResult&)>;
    using ProgressHandler = std::function<void(double)>;
    using Reason = RecognitionWorkerFailure::Case;

    static constexpr const char* queueName = "com.vell.recognition.ipc";
    // A command line must stay below the worker's 32,768-byte limit with its newline.
    static constexpr std::size_t maximumCommandBytes = 32'767;
    static constexpr std::size_t maximumEventBytes = 262'144;
    static constexpr double writeAllowance = 2;
    static constexpr double firstSampleDelay = 0.25;
    static constexpr double sampleInterval = 0.25;

    // Makes the session and starts its two watchdogs; the worker is not launched yet. The
    // lease is released when the worker ends (and again by the client; a second release does
    // nothing). The worker gets /dev/null as standard error and this process's environment.
    static std::shared_ptr<RecognitionProcessSession>
    make(std::shared_ptr<ModelAssetAccess::Lease> assetLease, std::string workerURL,
         std::vector<std::string> arguments, std::string profile, std::filesystem::path directory,
         std::uint64_t footprintLimit, PartialHandler onPartial, ProgressHandler onProgress,
         std::shared_ptr<VellSupportLog> log,
         MemoryPressureSource& pressure = MemoryPressureSource::system());

    RecognitionProcessSession(PrivateTag, std::shared_ptr<ModelAssetAccess::Lease> assetLease,
                              std::string workerURL, std::vector<std::string> arguments, std::string profile,
                              std::filesystem::path directory, PartialHandler onPartial,
                              ProgressHandler onProgress, std::shared_ptr<VellSupportLog> log);
    // Not ended: the watchdogs stop and the worker is killed.
    ~RecognitionProcessSession();
    RecognitionProcessSession(const RecognitionProcessSession&) = delete;
    RecognitionProcessSession& operator=(const RecognitionProcessSession&) = delete;

    const Uuid& id() const noexcept { return id_; }
    double createdAt() const noexcept { return createdAt_; }
    const std::string& profile() const noexcept { return profile_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }
    const std::shared_ptr<ModelAssetAccess::Lease>& assetLease() const noexcept { return assetLease_; }

    // A parked session that has not ended takes a new operation and the callbacks: true. Anything
    // else changes nothing: false.
    bool activate(PartialHandler onPartial, ProgressHandler onProgress);
    // Parks: no operation is accepted and no callback installed.
    void park();

    // Sends `command` and waits on the queue for its terminal event, all within `seconds`. The
    // continuation is finished once, with that event or the error itself; every failure has ended
    // the session first (the reason mapped from the error).
    Continuation<RecognitionWorkerEvent> exchange(RecognitionWorkerCommand command, double seconds);

    // Ends the session: the first reason is kept, even when it comes after the end. With an
    // operation, only while that operation is the accepted one. Only the ending call stops the
    // watchdogs, kills the worker and queues the quiescent marker. Never throws.
    void end(std::optional<Reason> reason, std::optional<Uuid> operation = std::nullopt) noexcept;

    // --- read by the client ---
    Uuid operation() const;
    bool acceptingOperation() const;
    bool prepared() const;
    void setPrepared(bool prepared);
    bool ended() const;
    std::optional<Reason> storedFailure() const;
    std::uint64_t peakFootprint() const;
    // Ended, and every job queued before the end has finished.
    bool quiescent() const;
    // Launched and not yet reaped.
    bool processRunning() const;
    // The launched worker, for observers; none before the first exchange.
    std::shared_ptr<ChildProcess> process() const;

    // The reason an exchange failure ends the session with.
    static Reason reasonFor(const std::exception_ptr& error) noexcept;

  private:
    RecognitionWorkerEvent perform(const RecognitionWorkerCommand& command, double seconds);
    void launch();
    static void sample(std::stop_token stop, std::weak_ptr<RecognitionProcessSession> weak,
                       std::uint64_t limit);
    void logFailure(const RecognitionWorkerCommand& command, const RecognitionWorkerEvent& event);

    const std::shared_ptr<ModelAssetAccess::Lease> assetLease_;
    const Uuid id_ = Uuid::random();
    const double createdAt_;
    const std::string profile_;
    const std::filesystem::path directory_;
    const std::shared_ptr<VellSupportLog> log_;
    ChildProcess::Options processOptions_;

    // Queue only.
    bool spawned_ = false;
    FileDescriptor input_;
    FileDescriptor output_;
    std::optional<WorkerLineReader> reader_;

    mutable std::mutex lock_;
    std::shared_ptr<ChildProcess> process_; // set once, at launch
    bool ended_ = false;
    std::optional<Reason> storedFailure_;
    std::uint64_t peakFootprint_ = 0;
    bool quiescent_ = false;
    bool prepared_ = false;
    MemoryPressureSource::Subscription pressure_;
    Uuid operation_ = Uuid::random();
    bool acceptingOperation_ = true;
    PartialHandler onPartial_;
    ProgressHandler onProgress_;

    // The sampler's thread is set once by make() and joined by the destructor; end() only asks it
    // to stop, through its own stop source.
    std::stop_source samplerStop_;
    std::thread sampler_;
    // Last: drained and joined before the rest goes.
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace vell
