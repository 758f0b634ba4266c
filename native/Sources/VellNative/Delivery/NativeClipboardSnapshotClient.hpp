#pragma once

#include "Base/Async/Task.hpp"
#include "Base/ChildProcess.hpp"
#include "Protocols/ClipboardSnapshot.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vell {

// The child process of one snapshot, shared by the calling task, its cancellation, the memory
// monitor and the thread that reads. `cancelled` is read and written only under the lock, so a
// cancellation that races the launch still kills the new process.
class ClipboardProcessOwner {
  public:
    explicit ClipboardProcessOwner(ChildProcess::Options options) : options_(std::move(options)) {}

    // Launches the process unless the owner is cancelled (then CancellationError). A launch
    // failure is thrown as is; a cancellation that came while the launch ran kills the new process
    // and throws CancellationError.
    ChildProcess& start();
    // Marks the owner cancelled and kills its process if it runs; safe from any thread, any time.
    void cancel() noexcept;
    bool isCancelled() const;

  private:
    ChildProcess::Options options_;
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::unique_ptr<ChildProcess> process_;
};

// The call's and the read's time limits; tests on a loaded machine may widen them.
struct ClipboardSnapshotBounds {
    double operation = 2.0;
    double read = 1.75;
};

// Saves a named pasteboard just before a transcript overwrites it, so the paste can put the
// user's clipboard back. Each call starts one short-lived clipboard worker with the name as its
// only argument, reads the single snapshot line it prints and kills it. It never throws and logs
// nothing (a snapshot can hold passwords): any failure is no snapshot, and the caller then does
// not restore. Bounds: 2 s for the call, 1.75 s to read the line, 3 MiB for the line, 128 MiB of
// worker memory. The blocking part runs on a pool thread; the caller's executor keeps turning,
// which matters when this process itself owns the pasteboard and must answer the worker.
class NativeClipboardSnapshotClient {
  public:
    static constexpr double operationSeconds = ClipboardSnapshotBounds{}.operation;
    static constexpr double readSeconds = ClipboardSnapshotBounds{}.read;
    static constexpr std::uint64_t workerMemoryLimit = 134'217'728;

    using Bounds = ClipboardSnapshotBounds;

    // Without a location, the worker beside the running executable; when that cannot be found,
    // "/missing/VellNativeClipboardWorker", whose launch then fails.
    explicit NativeClipboardSnapshotClient(std::optional<std::filesystem::path> workerURL = std::nullopt,
                                           Bounds bounds = {});

    const std::filesystem::path& workerURL() const noexcept { return workerURL_; }

    // The pasteboard's snapshot, or none. Cancelling the task kills the worker; the worker never
    // outlives the call.
    Task<std::optional<ClipboardSnapshot>> snapshot(std::string name) const;

  private:
    std::filesystem::path workerURL_;
    Bounds bounds_;
};

} // namespace vell
