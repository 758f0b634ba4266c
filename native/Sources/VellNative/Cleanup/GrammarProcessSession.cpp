/*
 * Carries one worker process from lease to kill: make() takes the lease, start() launches and
 * registers the process, exchange() writes one line and reads one back, and stop() kills. The stop
 * flag and the process pointer share a lock, so that a stop racing the launch is acted on by
 * stop() or by start(). An exchange needs a start that ran to its end.
 */
#include "Cleanup/GrammarProcessSession.hpp"

#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"

#include <algorithm>

namespace vell {

std::shared_ptr<GrammarProcessSession>
GrammarProcessSession::make(std::filesystem::path url, std::vector<std::string> arguments,
                            const std::filesystem::path& asset, std::uint64_t footprintLimit,
                            const ModelAssetAccess& assets, NativeModelMemoryCoordinator& coordinator,
                            MemoryPressureSource& pressure) {
    // Taken first, so that a refusal throws before a session exists.
    auto lease = assets.acquire(asset, false);
    ChildProcess::Options options;
    options.executable = url.native();
    options.arguments = std::move(arguments);
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    // However the process ends, the model file is free again once it is gone.
    options.onTermination = [lease](ChildProcess::Termination) { lease->release(); };
    return std::make_shared<GrammarProcessSession>(PrivateTag{}, std::move(lease), std::move(options),
                                                   footprintLimit, coordinator, pressure);
}

GrammarProcessSession::GrammarProcessSession(PrivateTag, std::shared_ptr<ModelAssetAccess::Lease> lease,
                                             ChildProcess::Options options, std::uint64_t footprintLimit,
                                             NativeModelMemoryCoordinator& coordinator,
                                             MemoryPressureSource& pressure)
    : lease_(std::move(lease)), options_(std::move(options)), footprintLimit_(footprintLimit),
      coordinator_(coordinator), pressure_(pressure) {}

GrammarProcessSession::~GrammarProcessSession() {
    // The monitor was built on `*process`, so it goes while process_ still holds that object.
    monitor_.reset();
    stop();
}

void GrammarProcessSession::start() {
    if (isStopped()) throw CancellationError();
    auto process = std::make_shared<ChildProcess>(options_);
    // Our copies of the child's pipe ends were closed by the launch; these are the parent's ends.
    input_ = process->takeStandardInput();
    output_ = process->takeStandardOutput();
    bool stopped = false;
    {
        // Publishing the process and reading the flag in one hold leaves no gap: an earlier stop()
        // found no process and is caught by the check below, a later one finds the process and
        // kills it itself.
        std::lock_guard guard(lock_);
        process_ = process;
        stopped = stopped_;
    }
    if (stopped) {
        process->kill();
        throw CancellationError();
    }
    // The session owns the monitor and the monitor this callback, so a strong pointer would keep
    // the session alive for ever.
    std::weak_ptr<GrammarProcessSession> weak = weak_from_this();
    monitor_ = std::make_unique<WorkerResourceMonitor>(
        *process, footprintLimit_,
        [weak] {
            if (auto session = weak.lock()) session->stop();
        },
        pressure_);
    if (!coordinator_.registerOptional(process)) {
        stop();
        throw CancellationError();
    }
    WorkerPipeIO::configure(input_.get());
    WorkerPipeIO::configure(output_.get());
    // Set last: exchange() reads an empty reader_ as a start that did not finish.
    reader_.emplace(output_.get());
}

NativeEnhancementResponse GrammarProcessSession::exchange(const NativeEnhancementRequest& request,
                                                          double seconds) {
    if (isStopped() || !reader_) throw CancellationError();
    std::string line = request.encode();
    // Measured before the line break is added: 65,536 bytes pass and go out as 65,537.
    if (line.size() > maximumRequestBytes)
        throw WorkerPipeIO::Failure(WorkerPipeIO::Failure::Case::oversized);
    line.push_back('\n');
    const double now = uptimeNow();
    const double deadline = now + seconds;
    // A worker that does not read holds up the write for 2 s at most: with 30 s in all the write
    // ends at now + 2, with 1 s at now + 1.
    WorkerPipeIO::write(line, input_.get(), std::min(now + writeAllowance, deadline));
    const std::string answer = reader_->readLine(deadline, maximumResponseBytes);
    NativeEnhancementResponse response = NativeEnhancementResponse::decode(answer);
    if (isStopped() || response.version != NativeEnhancementRequest::currentVersion ||
        response.session != id_ || response.request != request.request)
        throw WorkerPipeIO::Failure(WorkerPipeIO::Failure::Case::closed);
    return response;
}

void GrammarProcessSession::stop() noexcept {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(lock_);
        // Never cleared, so a stopped session cannot be started again.
        stopped_ = true;
        process = process_;
    }
    if (process) process->kill();
}

bool GrammarProcessSession::isStopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

bool GrammarProcessSession::isRunning() const {
    const auto process = this->process();
    return process && process->isRunning();
}

bool GrammarProcessSession::waitForExit(double seconds) const {
    const auto process = this->process();
    // A session that never launched counts as exited, so retiring it does not wait.
    return !process || process->waitForExit(uptimeNow() + seconds).has_value();
}

void GrammarProcessSession::releaseLease() noexcept {
    // Without a launch no termination handler runs, and retiring then relies on this call.
    lease_->release();
}

std::shared_ptr<ChildProcess> GrammarProcessSession::process() const {
    std::lock_guard guard(lock_);
    return process_;
}

} // namespace vell
