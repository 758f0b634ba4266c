/*
 * Turns prepare and correct calls into requests to a worker process, and failures into answers
 * with an outcome. Both go through perform(), which puts body() on the queue; body() decides
 * whether the call may go ahead, and exchangeSteps() finds or starts the session and talks to it.
 * The session, prepared path, ready flag and invalid path are shared with other threads under
 * statusLock_, but only jobs on the queue replace or clear the session. A correct reaches the
 * worker only after a prepare for the same model path has set ready_.
 */
#include "Cleanup/NativeGrammarWorkerClient.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/Continuation.hpp"
#include "Base/CancellationError.hpp"
#include "Base/UnicodeText.hpp"
#include "Cleanup/GrammarOperationCancellation.hpp"
#include "Cleanup/GrammarProcessSession.hpp"
#include "Cleanup/GrammarSafetyContract.hpp"
#include "Models/GrammarModelDownload.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <stop_token>
#include <utility>

namespace vell {

namespace {

using Outcome = GrammarCorrectionOutcome;

constexpr std::uint64_t gibibyte = 1ull << 30;

// Awaited by a task that nobody forwards a cancellation to: a cancelled caller still gets the
// operation's own answer, which says what the cancellation did.
Task<NativeEnhancementResponse> answerOf(Continuation<NativeEnhancementResponse> completion) {
    NativeEnhancementResponse response = co_await completion;
    co_return response;
}

struct CancelOperation {
    std::shared_ptr<GrammarOperationCancellation> cancellation;
    void operator()() noexcept { cancellation->cancel(); }
};

// access() alone would accept a directory too, where X means permission to search, hence the test
// for a regular file.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

NativeGrammarWorkerClient::NativeGrammarWorkerClient()
    : NativeGrammarWorkerClient(Configuration(), Environment()) {}

// An unset or null field falls back to its default. Objects handed in through `environment` are
// kept by reference, so they must outlive the client.
NativeGrammarWorkerClient::NativeGrammarWorkerClient(Configuration configuration, Environment environment)
    : workerURL_(configuration.workerURL ? std::move(configuration.workerURL) : defaultWorkerURL()),
      arguments_(std::move(configuration.arguments)), timeoutOverride_(configuration.timeoutOverride),
      footprintLimit_(configuration.footprintLimit
                          ? *configuration.footprintLimit
                          : defaultFootprintLimit(RecognitionResourcePolicy::physicalMemory())),
      requireInstallation_(configuration.requireInstallation),
      modelLocation_(configuration.modelLocation ? std::move(configuration.modelLocation)
                                                 : ModelLocation([](const NativeGrammarModel& model) {
                                                       return NativeModelLocation::grammarModelURL(model);
                                                   })),
      hasInstallationReceipt_(
          configuration.hasInstallationReceipt
              ? std::move(configuration.hasInstallationReceipt)
              : ReceiptCheck([](const NativeGrammarModel& model, const std::filesystem::path& file) {
                    return GrammarModelDownload::hasInstallationReceipt(model, file);
                })),
      coordinator_(environment.coordinator ? *environment.coordinator
                                           : NativeModelMemoryCoordinator::shared()),
      assets_(environment.assets ? *environment.assets : ModelAssetAccess::shared()),
      pressure_(environment.pressure ? *environment.pressure : MemoryPressureSource::system()),
      timers_(environment.timers ? *environment.timers : SystemTimerService::uptime()),
      releaseSpeechIdle_(std::move(environment.releaseSpeechIdle)) {}

NativeGrammarWorkerClient::~NativeGrammarWorkerClient() {
    // Only a kill, no wait: it cuts short a read in flight, so the queue, destroyed next, need not
    // sit out that request's time-out.
    if (auto session = currentSession()) session->stop();
}

std::optional<std::filesystem::path> NativeGrammarWorkerClient::defaultWorkerURL() {
    try {
        auto url = ApplicationFolder::siblingExecutable("VellNativeEnhancementWorker");
        if (isExecutableFile(url)) return url;
    } catch (const std::exception&) {
        // No readable /proc/self/exe: no worker, and every prepare answers unavailable.
    }
    return std::nullopt;
}

// With 8 GiB of memory the limit is 2 GiB; at 12 GiB a quarter would be 3 GiB as well, so the two
// rules meet without a jump.
std::uint64_t NativeGrammarWorkerClient::defaultFootprintLimit(std::optional<std::uint64_t> physicalMemory) {
    if (physicalMemory && *physicalMemory < 12 * gibibyte) return *physicalMemory / 4;
    return 3 * gibibyte;
}

NativeGrammarWorkerClient::ReleaseSpeechIdle
NativeGrammarWorkerClient::releasingIdleWorker(std::shared_ptr<NativeRecognitionWorkerClient> recognition) {
    // The returned function shares ownership, so the recognition client lives at least as long as
    // the function does. `recognition` must not be null.
    return [recognition = std::move(recognition)] { return recognition->releaseIdle(); };
}

NativeEnhancementResponse NativeGrammarWorkerClient::synthesized(std::string text,
                                                                 GrammarCorrectionOutcome outcome) {
    return NativeEnhancementResponse(std::move(text), outcome, NativeEnhancementRequest::currentVersion,
                                     std::nullopt, std::nullopt);
}

Task<NativeEnhancementResponse> NativeGrammarWorkerClient::prepare(NativeGrammarModel model) {
    // Comes before perform() because body() asks the coordinator early on whether an optional
    // model is allowed, and a parked speech worker could still be holding the memory.
    if (releaseSpeechIdle_) {
        try {
            Task<void> release = releaseSpeechIdle_();
            co_await release;
        } catch (...) {
            // Nothing released: the coordinator then says whether the memory is free.
        }
    }
    NativeEnhancementResponse response =
        co_await perform(std::string(), std::move(model), {}, Command::prepare, prepareTimeout);
    co_return response;
}

Task<NativeEnhancementResponse> NativeGrammarWorkerClient::correct(std::string text, NativeGrammarModel model,
                                                                   std::vector<std::string> vocabulary,
                                                                   bool enabled) {
    std::string trimmed = UnicodeText::trimmed(text);
    // Off is decided before eligibility, so a disabled call answers `off` even for a text that is
    // too short. Either way the caller gets the trimmed text back.
    if (!enabled) co_return synthesized(std::move(trimmed), Outcome::off);
    if (const auto refusal = GrammarSafetyContract::eligibility(trimmed))
        co_return synthesized(std::move(trimmed), *refusal);
    if (vocabulary.size() > maximumVocabularyEntries) vocabulary.resize(maximumVocabularyEntries);
    NativeEnhancementResponse response = co_await perform(
        std::move(trimmed), std::move(model), std::move(vocabulary), Command::correct, correctTimeout);
    co_return response;
}

Task<NativeEnhancementResponse> NativeGrammarWorkerClient::perform(std::string text, NativeGrammarModel model,
                                                                   std::vector<std::string> vocabulary,
                                                                   Command command, double timeout) {
    auto cancellation = std::make_shared<GrammarOperationCancellation>();
    const std::stop_token token = co_await currentStopToken();
    // Runs at once when the caller is already cancelled.
    const std::stop_callback<CancelOperation> onCancel(token, CancelOperation{cancellation});

    Continuation<NativeEnhancementResponse> completion;
    queue_.dispatch([this, completion, cancellation, text = std::move(text), model = std::move(model),
                     vocabulary = std::move(vocabulary), command, timeout] {
        // Made up front so that there is an answer whatever body() throws: the continuation has to
        // be resumed on every path, or the caller would wait for ever.
        NativeEnhancementResponse response = synthesized(text, Outcome::failed);
        try {
            response = body(text, model, vocabulary, command, timeout, *cancellation);
        } catch (...) {
            // A model location or receipt check that threw: nothing was started.
        }
        completion.resume(std::move(response));
    });
    Task<NativeEnhancementResponse> answer = answerOf(completion);
    Executor& executor = co_await currentExecutor();
    spawn(executor, answer);
    NativeEnhancementResponse response = co_await answer;
    co_return response;
}

NativeEnhancementResponse NativeGrammarWorkerClient::body(const std::string& text,
                                                          const NativeGrammarModel& model,
                                                          const std::vector<std::string>& vocabulary,
                                                          Command command, double timeout,
                                                          GrammarOperationCancellation& cancellation) {
    // Outside the try below on purpose of effect: a throw here goes to perform() and leaves the
    // current worker running.
    const std::filesystem::path modelURL = modelLocation_(model);
    // A call cancelled while it waited in the queue ends here. It has bound no session yet, so a
    // prepared worker survives for the next call.
    if (cancellation.isCancelled()) return synthesized(text, Outcome::unavailable);
    if (!coordinator_.allowsOptionalModel()) return synthesized(text, Outcome::unavailable);
    // A missing receipt is recorded as an invalid model, and a worker prepared earlier is left
    // alone.
    if (requireInstallation_ && !(hasInstallationReceipt_ && hasInstallationReceipt_(model, modelURL))) {
        std::lock_guard guard(statusLock_);
        invalidModelPath_ = modelURL.native();
        return synthesized(text, Outcome::unavailable);
    }

    Outcome outcome = Outcome::failed;
    try {
        return exchangeSteps(text, model, modelURL, vocabulary, command, timeout, cancellation);
    } catch (const WorkerPipeIO::Failure& failure) {
        // Only a pipe time-out has an outcome of its own; a cancellation, a refused lease or a
        // failed launch stays `failed`.
        if (failure.errorCase() == WorkerPipeIO::Failure::Case::timedOut) outcome = Outcome::timedOut;
    } catch (...) {
    }
    // After a broken exchange the pipe may still hold a late or partial answer, so the worker is
    // not used again.
    if (auto session = currentSession()) session->stop();
    try {
        retireLocked();
    } catch (...) {
        // Still dying after 2 s: the session stays, stopped, for the next operation to retire.
    }
    return synthesized(text, outcome);
}

NativeEnhancementResponse
NativeGrammarWorkerClient::exchangeSteps(const std::string& text, const NativeGrammarModel& model,
                                         const std::filesystem::path& modelURL,
                                         const std::vector<std::string>& vocabulary, Command command,
                                         double timeout, GrammarOperationCancellation& cancellation) {
    const std::string path = modelURL.native();
    if (command == Command::prepare) {
        // A worker ready for this very file is kept, and no request is sent. In every other case
        // the old session has to be gone before a new one starts, even if it runs well with
        // another model.
        if (isReadyFor(path)) return synthesized(std::string(), Outcome::unchanged);
        retireLocked();
    }

    std::shared_ptr<GrammarProcessSession> session = currentSession();
    // For a prepare the retire above has left no session, so only a correct enters this branch. If
    // the worker is not ready for this path, the correct is refused and the worker kept.
    if (session && !session->isStopped()) {
        if (command == Command::correct && !isReadyFor(path)) return synthesized(text, Outcome::unavailable);
    } else {
        // Clears away a session that was stopped from outside, by the memory monitor for instance.
        // This throws if the process outlives the allowance, and then no second worker is started
        // beside it.
        retireLocked();
        // A correct never starts a worker: that would put a model load on the dictation's path.
        if (command == Command::correct || !workerURL_) return synthesized(text, Outcome::unavailable);

        session = GrammarProcessSession::make(*workerURL_, arguments_, modelURL, footprintLimit_, assets_,
                                              coordinator_, pressure_);
        {
            std::lock_guard guard(statusLock_);
            // Published before the file check and the launch, so that shutdown() and the
            // destructor can already stop it.
            session_ = session;
            ready_ = false;
        }
        // Bound this early so that a cancellation during the file check marks the session stopped;
        // start() then throws instead of launching.
        cancellation.bind(session);
        if (requireInstallation_) {
            try {
                // Runs after make() has taken the lease on the file. The callback gives a
                // cancelled or stopped call a way out of the check.
                model.verifyFile(modelURL, [&] {
                    if (cancellation.isCancelled() || session->isStopped()) throw CancellationError();
                });
            } catch (const CancellationError&) {
                // A cancelled check says nothing about the file, so the path is not recorded as
                // invalid.
                throw;
            } catch (...) {
                std::lock_guard guard(statusLock_);
                invalidModelPath_ = path;
                throw;
            }
            std::lock_guard guard(statusLock_);
            invalidModelPath_.reset();
        }
        session->start();
    }

    // A correct reuses a session that it has not bound so far. For a new session this repeats the
    // binding above, and bind() stops the session again if the cancellation has come in between.
    cancellation.bind(session);
    if (cancellation.isCancelled() || session->isStopped()) return synthesized(text, Outcome::failed);
    // The fresh request id and the session id are what exchange() compares with the answer, so a
    // reply to another request is not taken for this one.
    const NativeEnhancementRequest request(text, path, vocabulary, command,
                                           NativeEnhancementRequest::currentVersion, session->id(),
                                           Uuid::random());
    NativeEnhancementResponse answer = session->exchange(request, timeoutOverride_.value_or(timeout));
    // A cancellation can land just after the answer was read. Without this check a prepare would
    // mark a killed worker as ready.
    if (cancellation.isCancelled() || session->isStopped()) return synthesized(text, Outcome::failed);

    if (command == Command::prepare) {
        // Anything but `unchanged` means that the model is not ready for use, so the worker goes
        // and only the outcome is passed on.
        if (answer.outcome != Outcome::unchanged) {
            retireLocked();
            return synthesized(std::string(), answer.outcome);
        }
        // Locked only after the retire above is out of the way: retireLocked() takes the same
        // mutex, which is not recursive.
        std::lock_guard guard(statusLock_);
        preparedPath_ = path;
        ready_ = true;
    }
    // A worker that itself reports one of these two is replaced by the next prepare; after other
    // outcomes it stays for the next correct.
    if (answer.outcome == Outcome::timedOut || answer.outcome == Outcome::failed) retireLocked();
    // An empty answer would wipe out the dictation, so the trimmed input takes its place and the
    // outcome is kept.
    if (answer.text.empty() && command == Command::correct) return synthesized(text, answer.outcome);
    return answer;
}

// "Locked" here means running on the queue. statusLock_ must be free, since this takes it itself.
// If the process is still there after 2 s this throws, with session_ left in place and stopped, so
// a later call can try again.
void NativeGrammarWorkerClient::retireLocked() {
    const std::shared_ptr<GrammarProcessSession> session = currentSession();
    if (!session) return;
    session->stop();
    if (!session->waitForExit(retireAllowance))
        throw WorkerPipeIO::Failure(WorkerPipeIO::Failure::Case::timedOut);
    // Only once the exit is seen: until then the process may still be using the model file.
    session->releaseLease();
    std::lock_guard guard(statusLock_);
    if (session_ == session) {
        session_.reset();
        preparedPath_.reset();
        ready_ = false;
    }
}

Task<void> NativeGrammarWorkerClient::shutdown() {
    std::shared_ptr<GrammarProcessSession> taken;
    {
        std::lock_guard guard(statusLock_);
        // Cleared together with reading the session, so isReady() turns false before the kill.
        ready_ = false;
        taken = session_;
    }
    // At once, not behind the queue: the operation in flight then fails fast.
    if (taken) taken->stop();
    try {
        auto retire = [this, taken] { return retireBehindOperations(taken); };
        co_await BoundedAsyncOperation::run(shutdownAllowance, std::move(retire), timers_);
    } catch (...) {
        // Over the bound or cancelled: the retire still runs on the queue.
    }
}

Task<void> NativeGrammarWorkerClient::retireBehindOperations(std::shared_ptr<GrammarProcessSession> taken) {
    Continuation<void> done;
    queue_.dispatch([this, taken, done] {
        // By its turn an operation queued earlier may have retired `taken` and started another
        // worker, which this comparison leaves alone. If both are null, retireLocked() returns at
        // once.
        if (currentSession() == taken) {
            try {
                retireLocked();
            } catch (...) {
            }
        }
        // Reached after a failed retire too; otherwise shutdown() would wait out its whole bound.
        done.resume();
    });
    co_await done;
}

// The caller holds statusLock_. ready_ alone is not enough, because a worker can exit or be
// stopped by the monitor without anyone clearing the flag. Without a path, any prepared model will
// do.
bool NativeGrammarWorkerClient::isReadyLocked(const std::optional<std::string>& path) const {
    return ready_ && session_ && session_->isRunning() && !session_->isStopped() &&
           (!path || preparedPath_ == path);
}

bool NativeGrammarWorkerClient::isReady() const {
    std::lock_guard guard(statusLock_);
    return isReadyLocked(std::nullopt);
}

bool NativeGrammarWorkerClient::isReady(const NativeGrammarModel& model) const {
    return isReadyFor(modelLocation_(model).native());
}

bool NativeGrammarWorkerClient::isReadyFor(const std::string& path) const {
    std::lock_guard guard(statusLock_);
    return isReadyLocked(path);
}

std::optional<std::string> NativeGrammarWorkerClient::invalidModelPath() const {
    std::lock_guard guard(statusLock_);
    return invalidModelPath_;
}

bool NativeGrammarWorkerClient::isInvalidModel(const NativeGrammarModel& model) const {
    std::lock_guard guard(statusLock_);
    if (!invalidModelPath_) return false;
    try {
        // The location function runs with statusLock_ held, so it must not call back into methods
        // of this client that take the lock.
        return *invalidModelPath_ == modelLocation_(model).native();
    } catch (...) {
        // A location that cannot be resolved matches no recorded path.
        return false;
    }
}

std::optional<int> NativeGrammarWorkerClient::workerProcessID() const {
    // The session is kept until it is retired, so the process behind this id may already have
    // exited.
    const auto session = currentSession();
    const auto process = session ? session->process() : nullptr;
    if (!process) return std::nullopt;
    return process->pid();
}

// Hands out a shared copy, so that callers can stop or wait on the session without the mutex, and
// it stays alive even if it is retired meanwhile.
std::shared_ptr<GrammarProcessSession> NativeGrammarWorkerClient::currentSession() const {
    std::lock_guard guard(statusLock_);
    return session_;
}

} // namespace vell
