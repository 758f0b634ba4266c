#include "Delivery/NativeClipboardSnapshotClient.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/Offload.hpp"
#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"
#include "Base/WorkerResourceMonitor.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <stop_token>

namespace vell {

ChildProcess& ClipboardProcessOwner::start() {
    {
        std::lock_guard guard(lock_);
        if (cancelled_) throw CancellationError();
    }
    auto process = std::make_unique<ChildProcess>(options_);
    std::lock_guard guard(lock_);
    if (cancelled_) {
        process->kill();
        throw CancellationError(); // the destructor reaps it
    }
    process_ = std::move(process);
    return *process_;
}

void ClipboardProcessOwner::cancel() noexcept {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    if (process_) process_->kill();
}

bool ClipboardProcessOwner::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

namespace {

std::filesystem::path defaultWorkerURL() {
    try {
        return ApplicationFolder::siblingExecutable("VellNativeClipboardWorker");
    } catch (...) {
        return "/missing/VellNativeClipboardWorker";
    }
}

// The blocking exchange, on a pool thread. Every exit cancels the owner, which kills the worker.
ClipboardSnapshot exchange(const std::shared_ptr<ClipboardProcessOwner>& owner, double readSeconds) {
    struct CancelOnExit {
        const std::shared_ptr<ClipboardProcessOwner>& owner;
        ~CancelOnExit() { owner->cancel(); }
    } cancelOnExit{owner};

    ChildProcess& process = owner->start();
    // The monitor holds the owner, so its action stays valid while a call of it may still run.
    std::optional<WorkerResourceMonitor> monitor;
    monitor.emplace(process, NativeClipboardSnapshotClient::workerMemoryLimit, [owner] { owner->cancel(); });
    // ChildProcess keeps no copy of the pipe's write end, so the worker's exit ends the stream.
    const FileDescriptor output = process.takeStandardOutput();
    WorkerPipeIO::configure(output.get());
    WorkerLineReader reader(output.get());
    const std::string line = reader.readLine(uptimeNow() + readSeconds,
                                             static_cast<std::int64_t>(ClipboardSnapshot::maximumWireBytes));
    ClipboardSnapshot snapshot = ClipboardSnapshot::decode(line);
    if (!snapshot.isWithinBudget()) throw WorkerPipeIO::Failure(WorkerPipeIO::Failure::Case::oversized);
    monitor.reset();
    return snapshot;
}

} // namespace

NativeClipboardSnapshotClient::NativeClipboardSnapshotClient(std::optional<std::filesystem::path> workerURL,
                                                             Bounds bounds)
    : workerURL_(workerURL ? std::move(*workerURL) : defaultWorkerURL()), bounds_(bounds) {}

Task<std::optional<ClipboardSnapshot>> NativeClipboardSnapshotClient::snapshot(std::string name) const {
    ChildProcess::Options options;
    options.executable = workerURL_.string();
    options.arguments = {std::move(name)};
    options.pipeStandardOutput = true;
    const auto owner = std::make_shared<ClipboardProcessOwner>(std::move(options));
    const Bounds bounds = bounds_;

    const std::stop_token caller = co_await currentStopToken();
    // Runs at once when the task is already cancelled.
    const std::stop_callback onCancel(caller, [owner] { owner->cancel(); });

    std::optional<ClipboardSnapshot> result;
    try {
        auto operation = [owner, read = bounds.read]() -> Task<ClipboardSnapshot> {
            auto blocking = [owner, read] { return exchange(owner, read); };
            ClipboardSnapshot snapshot = co_await offload(std::move(blocking));
            co_return snapshot;
        };
        ClipboardSnapshot snapshot =
            co_await BoundedAsyncOperation::run(bounds.operation, std::move(operation));
        result = std::move(snapshot);
    } catch (...) {
        // Every failure is the same to the caller: nothing to restore.
    }
    owner->cancel();
    co_return result;
}

} // namespace vell
