/*
 * Drives one child process with line-based commands on its standard input and turns the events it
 * answers with into a result, a callback or an exception. exchange() queues perform(), which
 * spawns the child on first use, writes the command and reads until an event settles it. Failed
 * exchanges, the footprint sampler and the memory pressure handler all meet in end(), where
 * whichever call sets ended_ first does the teardown. The pipes and the reader are used without
 * the lock, since jobs on the serial queue are their only users; state shared between threads is
 * guarded by lock_.
 */
#include "Recognition/RecognitionProcessSession.hpp"

#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Base/WorkerResourceMonitor.hpp"
#include "Protocols/RecognitionFailureKind.hpp"
#include "Protocols/RecognitionWorkerContract.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Support/VellSupportLog.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace vell {

std::shared_ptr<RecognitionProcessSession>
RecognitionProcessSession::make(std::shared_ptr<ModelAssetAccess::Lease> assetLease, std::string workerURL,
                                std::vector<std::string> arguments, std::string profile,
                                std::filesystem::path directory, std::uint64_t footprintLimit,
                                PartialHandler onPartial, ProgressHandler onProgress,
                                std::shared_ptr<VellSupportLog> log, MemoryPressureSource& pressure) {
    auto session = std::make_shared<RecognitionProcessSession>(
        PrivateTag{}, std::move(assetLease), std::move(workerURL), std::move(arguments), std::move(profile),
        std::move(directory), std::move(onPartial), std::move(onProgress), std::move(log));
    // The session stores the subscription, so a strong pointer in its handler would form a cycle
    // and the session would never be destroyed.
    const std::weak_ptr<RecognitionProcessSession> weak = session;
    auto subscription = pressure.onCritical([weak] {
        if (const auto strong = weak.lock()) strong->end(Reason::criticalMemory);
    });
    {
        // The handler may already run on another thread, and end() moves pressure_ out under this
        // same lock.
        std::lock_guard guard(session->lock_);
        session->pressure_ = std::move(subscription);
    }
    session->sampler_ = std::thread(sample, session->samplerStop_.get_token(), weak, footprintLimit);
    return session;
}

RecognitionProcessSession::RecognitionProcessSession(
    PrivateTag, std::shared_ptr<ModelAssetAccess::Lease> assetLease, std::string workerURL,
    std::vector<std::string> arguments, std::string profile, std::filesystem::path directory,
    PartialHandler onPartial, ProgressHandler onProgress, std::shared_ptr<VellSupportLog> log)
    : assetLease_(std::move(assetLease)), createdAt_(uptimeNow()), profile_(std::move(profile)),
      directory_(std::move(directory)), log_(std::move(log)), onPartial_(std::move(onPartial)),
      onProgress_(std::move(onProgress)), queue_(std::make_unique<SerialQueue>(queueName)) {
    processOptions_.executable = std::move(workerURL);
    processOptions_.arguments = std::move(arguments);
    processOptions_.pipeStandardInput = true;
    processOptions_.pipeStandardOutput = true;
    // The worker's end releases the model folder, whoever ends it.
    processOptions_.onTermination = [lease = assetLease_](ChildProcess::Termination) {
        if (lease) lease->release();
    };
}

RecognitionProcessSession::~RecognitionProcessSession() {
    MemoryPressureSource::Subscription pressure;
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(lock_);
        pressure = std::move(pressure_);
        process = process_;
    }
    samplerStop_.request_stop();
    if (sampler_.joinable()) {
        // The sampler takes a strong reference in each round, and if that is the last one, this
        // destructor runs on the sampler's own thread, which cannot join itself. Detaching is
        // enough: once the round ends, the thread uses only its stop token, the weak pointer and
        // its locals, and the stop request makes it return.
        if (sampler_.get_id() == std::this_thread::get_id())
            sampler_.detach();
        else
            sampler_.join();
    }
    if (process) WorkerPipeIO::terminate(*process);
}

bool RecognitionProcessSession::activate(PartialHandler onPartial, ProgressHandler onProgress) {
    std::lock_guard guard(lock_);
    // A new session already accepts its first operation, so activate() returns false until park()
    // has been called.
    if (ended_ || acceptingOperation_) return false;
    // A fresh id turns a late end() meant for the previous operation into a no-op.
    operation_ = Uuid::random();
    acceptingOperation_ = true;
    onPartial_ = std::move(onPartial);
    onProgress_ = std::move(onProgress);
    return true;
}

void RecognitionProcessSession::park() {
    // Locals are destroyed in reverse order, so declaring these before the guard makes them
    // outlive it.
    PartialHandler partial;
    ProgressHandler progress;
    std::lock_guard guard(lock_);
    acceptingOperation_ = false;
    // Released after the lock: a callback's captures may do work when destroyed.
    partial = std::exchange(onPartial_, nullptr);
    progress = std::exchange(onProgress_, nullptr);
}

Continuation<RecognitionWorkerEvent> RecognitionProcessSession::exchange(RecognitionWorkerCommand command,
                                                                         double seconds) {
    Continuation<RecognitionWorkerEvent> completion;
    // The job owns a strong reference, so the session cannot be destroyed while the exchange is
    // queued or running.
    queue_->dispatch([self = shared_from_this(), command = std::move(command), seconds, completion] {
        std::exception_ptr error;
        try {
            completion.resume(self->perform(command, seconds));
        } catch (...) {
            error = std::current_exception();
        }
        // Handed over after the catch block, so the waiter holds the last reference to the
        // exception object.
        if (error) {
            // Comes before fail(), so a waiter woken by the error already finds ended() true and a
            // reason stored.
            self->end(reasonFor(error));
            completion.fail(std::move(error));
        }
    });
    return completion;
}

RecognitionWorkerEvent RecognitionProcessSession::perform(const RecognitionWorkerCommand& command,
                                                          double seconds) {
    {
        std::lock_guard guard(lock_);
        // Stops an exchange that was queued before end() but gets its turn after it; no child is
        // spawned for it.
        if (ended_) throw CancellationError();
    }
    if (!spawned_) launch();
    // An absolute deadline, taken after the wait in the queue and any launch. Partial and progress
    // events do not extend it, because every read below gets the same value.
    const double deadline = uptimeNow() + seconds;

    std::string line = command.encode();
    // Measured before the newline is added: 32,767 bytes pass and go out as 32,768, while 32,768
    // are refused.
    if (line.size() > maximumCommandBytes) throw RecognitionWorkerFailure(Reason::protocolViolation);
    line.push_back('\n');
    // The write gets at most two seconds and never more than the exchange has left: with `seconds`
    // at 30 it may take 2, with `seconds` at 1 only 1.
    WorkerPipeIO::write(line, input_.get(), std::min(uptimeNow() + writeAllowance, deadline));

    for (;;) {
        const RecognitionWorkerEvent event = RecognitionWorkerEvent::decode(
            reader_->readLine(deadline, static_cast<std::int64_t>(maximumEventBytes)));
        if (event.version != RecognitionWorkerEvent::currentVersion || event.session != command.session)
            throw RecognitionWorkerFailure(Reason::protocolViolation);
        // Copied under the lock and called without it, so a callback may call park() or end()
        // without deadlocking on the mutex. A copy taken just before park() can still be called
        // once afterwards.
        PartialHandler partialHandler;
        ProgressHandler progressHandler;
        {
            std::lock_guard guard(lock_);
            if (ended_) throw CancellationError();
            partialHandler = onPartial_;
            progressHandler = onProgress_;
        }
        using Disposition = RecognitionWorkerContract::EventVerdict::Disposition;
        const auto verdict = RecognitionWorkerContract::judge(command, event);
        // Inside this switch `continue` reads the next event, while `break` leaves the switch and
        // reaches the throw below it.
        switch (verdict.disposition) {
        case Disposition::partial:
            if (partialHandler) partialHandler(*verdict.partial);
            continue;
        case Disposition::skipped:
            continue;
        case Disposition::progress:
            if (progressHandler) progressHandler(verdict.progress);
            continue;
        case Disposition::terminal:
            return event;
        case Disposition::failed:
            logFailure(command, event);
            // Thrown rather than returned, so a failure reported by the worker also passes through
            // the catch in exchange() and ends the session.
            throw *verdict.failure;
        case Disposition::violation:
            break;
        }
        throw RecognitionWorkerFailure(Reason::protocolViolation);
    }
}

void RecognitionProcessSession::launch() {
    auto process = std::make_shared<ChildProcess>(processOptions_);
    spawned_ = true;
    input_ = process->takeStandardInput();
    output_ = process->takeStandardOutput();
    WorkerPipeIO::configure(input_.get());
    WorkerPipeIO::configure(output_.get());
    reader_.emplace(output_.get());
    // end() may have run after the check in perform(), when process_ was still null and there was
    // nothing to kill. Publishing the process and reading ended_ under one lock closes that gap:
    // either end() sees the process, or this method sees the flag and kills the child itself.
    bool ended = false;
    {
        std::lock_guard guard(lock_);
        process_ = process;
        ended = ended_;
    }
    if (ended) {
        WorkerPipeIO::terminate(*process);
        throw CancellationError();
    }
}

void RecognitionProcessSession::logFailure(const RecognitionWorkerCommand& command,
                                           const RecognitionWorkerEvent& event) {
    if (!log_) return;
    // Text that is not a known kind is logged as "unknown", so arbitrary strings from the worker
    // do not reach the log.
    const std::string reason = event.failureKind && RecognitionFailureKind::isKnown(*event.failureKind)
                                   ? *event.failureKind
                                   : std::string("unknown");
    log_->record(
        "recognition_request_failed", "notice",
        {{"model", command.profile}, {"phase", std::string(rawValue(command.action))}, {"reason", reason}});
}

void RecognitionProcessSession::end(std::optional<Reason> reason, std::optional<Uuid> operation) noexcept {
    MemoryPressureSource::Subscription pressure;
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(lock_);
        // The order of these checks matters. A stale operation returns before it can leave a
        // reason, and the reason is stored before the ended_ test so that a late one still counts.
        // After a memoryLimit end, the exchange broken by the kill may report crashed, but
        // memoryLimit stays.
        if (operation && (!acceptingOperation_ || operation_ != *operation)) return;
        if (reason && !storedFailure_) storedFailure_ = reason;
        if (ended_) return;
        ended_ = true;
        pressure = std::move(pressure_);
        process = process_;
    }
    samplerStop_.request_stop();
    // Dropped here, after the lock is released, rather than inside the block above.
    pressure = MemoryPressureSource::Subscription();
    if (process) WorkerPipeIO::terminate(*process);
    try {
        // The queue runs its jobs in order, so this marker runs after all the jobs queued ahead of
        // it. The weak pointer keeps the marker from prolonging the session's life.
        queue_->dispatch([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                std::lock_guard guard(self->lock_);
                self->quiescent_ = true;
            }
        });
    } catch (...) {
        // Only when memory runs out: the session then never reads as quiescent.
    }
}

void RecognitionProcessSession::sample(std::stop_token stop, std::weak_ptr<RecognitionProcessSession> weak,
                                       std::uint64_t limit) {
    std::mutex sleepMutex;
    std::condition_variable_any sleeper;
    double wait = firstSampleDelay;
    for (;;) {
        {
            std::unique_lock sleeping(sleepMutex);
            // The predicate is constantly false, so a spurious wakeup does not shorten the wait
            // and wait_for itself returns false. stop_requested() is what tells a stop from a
            // timeout; a stop wakes the sleeper at once.
            if (sleeper.wait_for(sleeping, stop, std::chrono::duration<double>(wait), [] { return false; }) ||
                stop.stop_requested())
                return;
        }
        wait = sampleInterval;
        // Locked only after the sleep and for one round, so a sleeping sampler does not keep the
        // session alive.
        const auto self = weak.lock();
        if (!self) return;
        const auto process = self->process();
        if (!process) continue;
        const auto footprint = WorkerResourceMonitor::sampleFootprint({process->pid(), process->pidfd()});
        if (!footprint) continue;
        {
            std::lock_guard guard(self->lock_);
            self->peakFootprint_ = std::max(self->peakFootprint_, *footprint);
        }
        // Outside the block above because end() takes the same non-recursive mutex. A footprint
        // exactly at the limit is allowed.
        if (*footprint > limit) self->end(Reason::memoryLimit);
    }
}

RecognitionProcessSession::Reason
RecognitionProcessSession::reasonFor(const std::exception_ptr& error) noexcept {
    // Rethrowing is how the type behind an exception_ptr is found. A RecognitionWorkerFailure
    // keeps its own case; the other types are mapped, for example a pipe timeout to unresponsive.
    try {
        std::rethrow_exception(error);
    } catch (const RecognitionWorkerFailure& failure) {
        return failure.errorCase();
    } catch (const SpeechEngineError&) {
        return Reason::recognitionFailed;
    } catch (const JsonDecodingError&) {
        return Reason::protocolViolation;
    } catch (const WorkerPipeIO::Failure& failure) {
        switch (failure.errorCase()) {
        case WorkerPipeIO::FailureCase::timedOut:
            return Reason::unresponsive;
        case WorkerPipeIO::FailureCase::closed:
            return Reason::crashed;
        case WorkerPipeIO::FailureCase::oversized:
            return Reason::protocolViolation;
        }
    } catch (...) {
    }
    // Reached by exceptions of any other type and by a pipe failure that matches no case above.
    return Reason::crashed;
}

Uuid RecognitionProcessSession::operation() const {
    std::lock_guard guard(lock_);
    return operation_;
}

bool RecognitionProcessSession::acceptingOperation() const {
    std::lock_guard guard(lock_);
    return acceptingOperation_;
}

bool RecognitionProcessSession::prepared() const {
    std::lock_guard guard(lock_);
    return prepared_;
}

void RecognitionProcessSession::setPrepared(bool prepared) {
    std::lock_guard guard(lock_);
    prepared_ = prepared;
}

bool RecognitionProcessSession::ended() const {
    std::lock_guard guard(lock_);
    return ended_;
}

std::optional<RecognitionProcessSession::Reason> RecognitionProcessSession::storedFailure() const {
    std::lock_guard guard(lock_);
    return storedFailure_;
}

std::uint64_t RecognitionProcessSession::peakFootprint() const {
    std::lock_guard guard(lock_);
    return peakFootprint_;
}

bool RecognitionProcessSession::quiescent() const {
    std::lock_guard guard(lock_);
    return quiescent_;
}

bool RecognitionProcessSession::processRunning() const {
    const auto running = process();
    // The shared_ptr copy keeps the process object valid while it is queried without the lock.
    return running && running->isRunning();
}

std::shared_ptr<ChildProcess> RecognitionProcessSession::process() const {
    std::lock_guard guard(lock_);
    return process_;
}

} // namespace vell
