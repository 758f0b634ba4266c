#pragma once

#include "Base/ChildProcess.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/MemoryPressureSource.hpp"
#include "Base/Uuid.hpp"
#include "Base/WorkerResourceMonitor.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Protocols/NativeEnhancementRequest.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"
#include "Protocols/WorkerLineReader.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vell {

class NativeModelMemoryCoordinator;

// One writing-cleanup worker process: a shared lease on its model file for as long as the process
// lives, the memory watch, and one request and its answer at a time. It is only ever ended by a
// kill; `stopped` says that someone wants it gone, and every step checks it.
//
// Ownership: always in a shared_ptr (make()). The memory monitor holds it weakly; the process's
// termination handler holds only the lease.
//
// Threads: start() and exchange() run on the client's operation thread, one at a time; stop(),
// isStopped(), isRunning() and process() are safe from any thread. The mutex guards `stopped` and
// the process pointer; it is never held across a kill, a wait or pipe I/O.
class GrammarProcessSession : public std::enable_shared_from_this<GrammarProcessSession> {
    struct PrivateTag {};

  public:
    static constexpr std::size_t maximumRequestBytes = 65'536;
    static constexpr std::int64_t maximumResponseBytes = 262'144;
    static constexpr double writeAllowance = 2;

    // Takes the shared lease on `asset` (ModelAssetAccess::Failure when an installation holds it)
    // and prepares the launch; nothing runs yet.
    static std::shared_ptr<GrammarProcessSession>
    make(std::filesystem::path url, std::vector<std::string> arguments, const std::filesystem::path& asset,
         std::uint64_t footprintLimit, const ModelAssetAccess& assets,
         NativeModelMemoryCoordinator& coordinator,
         MemoryPressureSource& pressure = MemoryPressureSource::system());

    GrammarProcessSession(PrivateTag, std::shared_ptr<ModelAssetAccess::Lease> lease,
                          ChildProcess::Options options, std::uint64_t footprintLimit,
                          NativeModelMemoryCoordinator& coordinator, MemoryPressureSource& pressure);
    // Kills a process that still runs.
    ~GrammarProcessSession();
    GrammarProcessSession(const GrammarProcessSession&) = delete;
    GrammarProcessSession& operator=(const GrammarProcessSession&) = delete;

    // Sent as the `session` of every request to this process.
    const Uuid& id() const noexcept { return id_; }

    // Launches the worker, registers it as the optional model process and readies the pipes.
    // CancellationError when the session is stopped before, during or after the launch, or when
    // the coordinator refuses it (the process is killed then); ChildProcess::LaunchError as is.
    void start();

    // Sends one request and reads its answer within `seconds`. CancellationError when stopped or
    // not started; WorkerPipeIO::Failure (oversized above maximumRequestBytes; closed for an
    // answer of another version, session or request, or one that came after a stop); the
    // decoding error of an unreadable answer.
    NativeEnhancementResponse exchange(const NativeEnhancementRequest& request, double seconds);

    // Marks the session stopped and kills its process, if launched. Any thread, any number of times.
    void stop() noexcept;
    bool isStopped() const;
    // Launched and not yet exited.
    bool isRunning() const;
    // Waits on the process's pidfd until it has exited; false when it still runs at the end.
    bool waitForExit(double seconds) const;
    // Early release; the termination handler releases it anyway when the process ends.
    void releaseLease() noexcept;

    // The launched process; none before start().
    std::shared_ptr<ChildProcess> process() const;

  private:
    const Uuid id_ = Uuid::random();
    const std::shared_ptr<ModelAssetAccess::Lease> lease_;
    ChildProcess::Options options_;
    const std::uint64_t footprintLimit_;
    NativeModelMemoryCoordinator& coordinator_;
    MemoryPressureSource& pressure_;

    mutable std::mutex lock_;
    bool stopped_ = false;
    std::shared_ptr<ChildProcess> process_;

    // Operation thread only.
    FileDescriptor input_;
    FileDescriptor output_;
    std::optional<WorkerLineReader> reader_;
    std::unique_ptr<WorkerResourceMonitor> monitor_;
};

} // namespace vell
