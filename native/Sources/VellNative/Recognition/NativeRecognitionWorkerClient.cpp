/*
 * Runs speech recognition in a separate worker process and decides who may use it. A reservation
 * waits for its turn, then takes over the parked worker or starts a new one. Commands go to the
 * active session one at a time, and the session is afterwards parked for reuse or retired. A
 * retired worker must be seen gone before the next claim continues, so that two workers do not
 * hold a model at once. The busy flag covers the stretches between suspension points in which
 * another caller must not claim or send.
 */
#include "Recognition/NativeRecognitionWorkerClient.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/Async/BlockingPool.hpp"
#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/Offload.hpp"
#include "Base/Async/Sleep.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/CancellationError.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/RecognitionAudioSpool.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Support/VellSupportLog.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <unistd.h>

namespace vell {

namespace {

using Failure = RecognitionWorkerFailure;

// A negative span counts as 0 and fractions are cut off: 0.0129 seconds gives "12".
std::string wholeMilliseconds(double seconds) {
    return std::to_string(static_cast<long long>(std::floor(std::max(0.0, seconds) * 1000)));
}

} // namespace

// Counts a reservation in progress from its start until it returns, however it returns.
class NativeRecognitionWorkerClient::WaiterCount {
  public:
    // An installation is not counted, because no other purpose gives way to a waiting one. The
    // counter lives in the client, which therefore has to outlive this object; reserve holds a
    // shared pointer declared before it.
    WaiterCount(NativeRecognitionWorkerClient& client, Purpose purpose) : counter_(nullptr) {
        if (purpose == Purpose::foreground) counter_ = &client.foregroundWaiters_;
        if (purpose == Purpose::warmup) counter_ = &client.warmupWaiters_;
        if (counter_) ++*counter_;
    }
    ~WaiterCount() {
        if (counter_) --*counter_;
    }
    WaiterCount(const WaiterCount&) = delete;
    WaiterCount& operator=(const WaiterCount&) = delete;

  private:
    int* counter_;
};

std::string_view NativeRecognitionWorkerClient::name(Purpose purpose) noexcept {
    switch (purpose) {
    case Purpose::foreground:
        return "foreground";
    case Purpose::warmup:
        return "warmup";
    case Purpose::installation:
        return "installation";
    }
    return "foreground";
}

std::shared_ptr<NativeRecognitionWorkerClient>
NativeRecognitionWorkerClient::make(Configuration configuration, Environment environment) {
    return std::make_shared<NativeRecognitionWorkerClient>(PrivateTag{}, std::move(configuration),
                                                           std::move(environment));
}

// The client is built once, on the first call. That call's executor is kept and the argument of
// later calls is ignored, so it must live as long as the client.
const std::shared_ptr<NativeRecognitionWorkerClient>&
NativeRecognitionWorkerClient::shared(Executor& mainExecutor) {
    static const std::shared_ptr<NativeRecognitionWorkerClient> client = [&mainExecutor] {
        Configuration configuration;
        try {
            configuration.workerURL =
                ApplicationFolder::siblingExecutable("VellNativeRecognitionWorker").native();
        } catch (...) {
        }
        // A path that leads nowhere still lets the client be built. The failure then comes when a
        // worker is started, where callers can handle it.
        if (configuration.workerURL.empty()) configuration.workerURL = "/missing/VellNativeRecognitionWorker";
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        // A failed sysconf query gives a value below 1, and the policy then gets 0. Both factors
        // are widened first, so the product is not computed in a narrower long.
        const std::uint64_t physical =
            pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
        configuration.footprintLimit = RecognitionResourcePolicy::workerFootprintLimit(physical);
        configuration.currentPressure = [] {
            return RuntimeMemoryPressure::current(RuntimeMemoryPressure::normal);
        };
        // Clearing leftover audio files touches the disk, so it goes to the blocking pool and does
        // not hold up the first caller.
        BlockingPool::shared().run([] { RecognitionAudioSpool::removeOrphans(); });
        return make(std::move(configuration),
                    Environment{mainExecutor, SystemClock::shared(), SystemTimerService::uptime(),
                                VellSupportLog::shared(), NativeModelMemoryCoordinator::shared(),
                                ModelAssetAccess::shared(), MemoryPressureSource::system()});
    }();
    return client;
}

NativeRecognitionWorkerClient::NativeRecognitionWorkerClient(PrivateTag, Configuration configuration,
                                                             Environment environment)
    : configuration_(std::move(configuration)), executor_(environment.executor), clock_(environment.clock),
      timers_(environment.timers), log_(std::move(environment.log)), coordinator_(environment.coordinator),
      assets_(environment.assets), pressure_(environment.pressure) {}

void NativeRecognitionWorkerClient::record(std::string event,
                                           std::map<std::string, std::string> fields) const {
    if (log_) log_->record(std::move(event), "notice", std::move(fields));
}

std::string NativeRecognitionWorkerClient::runtimeState(const std::string& profile) const {
    // A live active session decides before the parked one and before a remembered failure. While a
    // warmup or an installation holds it, the answer stays "preparing" even if the model is
    // loaded.
    if (active_ && active_->profile() == profile && !active_->storedFailure() && active_->processRunning()) {
        if (purpose_ != Purpose::foreground) return "preparing";
        return active_->prepared() ? "ready" : "preparing";
    }
    // The age test is the one claim uses, so a parked worker too old to be reused is not reported
    // as ready.
    if (idle_ && idle_->profile() == profile && !idle_->storedFailure() && idle_->processRunning() &&
        idle_->prepared() && clock_.uptime() - idle_->createdAt() < configuration_.reuseAgeLimit)
        return "ready";
    if (preparationFailureProfile_ == profile) return "failed";
    return "unloaded";
}

// Blocks its thread, so it is run through offload. The condition is tested before cancellation and
// deadline, so a process that goes during the last pause still counts as gone. False means that
// the time ran out.
bool NativeRecognitionWorkerClient::waitUntilGone(const std::function<bool()>& gone, std::stop_token token) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(exitAllowance);
    for (;;) {
        if (gone()) return true;
        if (token.stop_requested()) throw CancellationError();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(exitPollInterval));
    }
}

Task<void> NativeRecognitionWorkerClient::waitForRetiredProcess() {
    auto self = shared_from_this();
    std::shared_ptr<Session> retired = retired_;
    if (!retired) co_return;
    // Not tied to the caller's cancellation: the wait is bounded and its outcome is shared state.
    auto poll = [retired] {
        // Both conditions are needed: the process may have exited while jobs of the session are
        // still finishing.
        return waitUntilGone([&retired] { return retired->quiescent() && !retired->processRunning(); },
                             std::stop_token{});
    };
    const bool stopped = co_await offload(std::move(poll));
    // The session stays in retired_ and keeps its lease and the speech slot, so the next claim
    // waits for the same worker again.
    if (!stopped) throw Failure(Failure::Case::busy);
    if (retired->assetLease()) retired->assetLease()->release();
    coordinator_.releaseSpeech(retired->id());
    // Another session may have been retired during the wait, and that one must not be forgotten.
    if (retired_ == retired) retired_.reset();
}

void NativeRecognitionWorkerClient::cancelExpiry() {
    if (idleExpiry_) idleExpiry_->cancel();
    idleExpiry_.reset();
}

Task<void> NativeRecognitionWorkerClient::releaseIdle() {
    auto self = shared_from_this();
    // An expiry task that has already woken up compares this value, so changing it makes that task
    // give up.
    idleRevision_ = Uuid::random();
    cancelExpiry();
    // The slot is emptied before the wait, so no reservation can pick up a worker that is being
    // ended.
    std::shared_ptr<Session> idle = std::move(idle_);
    idle_.reset();
    if (!idle) co_return;
    idle->end(std::nullopt);
    retired_ = idle;
    // A worker that does not stop in time is no failure for this caller. It remains in retired_,
    // where the next claim meets it.
    try {
        co_await waitForRetiredProcess();
    } catch (...) {
    }
}

Task<void> NativeRecognitionWorkerClient::retire(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    if (!session) co_return;
    session->end(std::nullopt);
    // During an exchange a reservation may already have preempted this session and retired it.
    // Then the state belongs to someone else and must not be cleared here.
    if (active_ != session) co_return;
    // Cleared before the wait below. A newcomer then sees no active session, gets through
    // admission and waits for the retired worker inside claim.
    active_.reset();
    purpose_.reset();
    busy_ = false;
    const auto stored = session->storedFailure();
    record("recognition_worker_stopped",
           {{"model", session->profile()},
            {"worker_peak_mb", std::to_string(session->peakFootprint() / 1'048'576)},
            {"reason", stored ? std::string(Failure::name(*stored)) : "completed"}});
    retired_ = session;
    try {
        co_await waitForRetiredProcess();
    } catch (...) {
    }
}

void NativeRecognitionWorkerClient::park(const std::shared_ptr<Session>& session) {
    // A session that was preempted in the meantime is no longer active, and parking it would offer
    // an ended worker for reuse.
    if (!session || active_ != session) return;
    session->park();
    active_.reset();
    purpose_.reset();
    idle_ = session;
    cancelExpiry();
    idleRevision_ = Uuid::random();
    const double age = clock_.uptime() - session->createdAt();
    // The worker is kept for the idle timeout or the rest of its reuse age, whichever is shorter.
    // With an age limit of 600 and an idle timeout of 120 seconds, a worker aged 550 gets 50
    // seconds, and one aged 700 gets 0.
    const double delay =
        std::max(0.0, std::min(configuration_.reuseAgeLimit - age, configuration_.idleTimeout));
    // The task holds the client weakly, so a running timer does not keep it alive. The handle is
    // stored below so that cancelExpiry can end the sleep.
    Task<void> expiry = expire(weak_from_this(), idleRevision_, delay, timers_);
    spawn(executor_, expiry);
    idleExpiry_ = std::move(expiry);
}

Task<void> NativeRecognitionWorkerClient::expire(std::weak_ptr<NativeRecognitionWorkerClient> weak,
                                                 Uuid revision, double delay, TimerService& timers) {
    try {
        co_await sleep(timers, delay);
    } catch (const CancellationError&) {
        co_return;
    }
    std::shared_ptr<NativeRecognitionWorkerClient> client = weak.lock();
    // Both tests are needed. A claim empties the idle slot without drawing a new revision, while
    // parking fills it again under a new one. In either case this timer is out of date.
    if (!client || client->idleRevision_ != revision || !client->idle_) co_return;
    co_await client->releaseIdle();
}

// Polls until the purpose may go ahead, then runs claim with the busy flag set. Throws a timeout
// when the wait takes too long, a cancellation, or a busy failure when a dictation meets another
// one.
Task<std::shared_ptr<NativeRecognitionWorkerClient::Session>>
NativeRecognitionWorkerClient::reserve(std::string profile, std::filesystem::path directory,
                                       Session::PartialHandler onPartial, Session::ProgressHandler onProgress,
                                       Purpose purpose, std::optional<double> admissionBudget) {
    auto self = shared_from_this();
    co_await checkCancellation();
    WaiterCount count(*this, purpose);

    const double start = clock_.uptime();
    // Without a budget, a dictation or warmup waits as long as preparing its model may take, plus
    // 5 seconds. An installation without a budget has no deadline.
    std::optional<double> deadline;
    if (admissionBudget)
        deadline = start + *admissionBudget;
    else if (purpose != Purpose::installation)
        deadline = start + RecognitionResourcePolicy::preparationTimeout(profile) + 5;
    bool joinedWarmup = false;

    for (;;) {
        co_await checkCancellation();
        if (deadline && clock_.uptime() >= *deadline) throw BoundedAsyncOperation::Timeout();
        bool wait = false;
        // A copy of its own, because retire clears active_ while this session is still in use.
        if (std::shared_ptr<Session> current = active_) {
            const std::optional<Purpose> holder = purpose_;
            const bool sameModel = current->profile() == profile && current->directory() == directory;
            // Dictation and warmup push an installation aside, and a dictation also pushes aside
            // the warmup of another model. Retiring suspends, so the loop starts over and reads
            // the state afresh.
            if ((purpose != Purpose::installation && holder == Purpose::installation) ||
                (purpose == Purpose::foreground && holder == Purpose::warmup && !sameModel)) {
                current->end(Failure::Case::preempted);
                co_await retire(current);
                continue;
            }
            // This warmup is loading the very model the dictation needs. Waiting for it lets claim
            // take over the parked worker instead of starting again.
            if (purpose == Purpose::foreground && holder == Purpose::warmup) {
                joinedWarmup = true;
                wait = true;
            } else if (purpose != Purpose::foreground) {
                wait = true;
            }
            // A dictation never queues behind another one: the claim below fails with busy.
        } else {
            // Nobody is active, but a claim may be under way. A warmup also lets waiting
            // dictations go first, and an installation lets both go first. The tests look at other
            // purposes only, so a caller does not wait for its own count.
            wait = busy_ || (purpose == Purpose::warmup && foregroundWaiters_ > 0) ||
                   (purpose == Purpose::installation && (foregroundWaiters_ > 0 || warmupWaiters_ > 0));
        }
        if (!wait) break;
        co_await sleep(timers_, admissionPollInterval);
    }

    co_await checkCancellation();
    record("recognition_admission", {{"model", profile},
                                     {"purpose", std::string(name(purpose))},
                                     {"joined_warmup", joinedWarmup ? "true" : "false"},
                                     {"wait_ms", wholeMilliseconds(clock_.uptime() - start)}});
    if (active_ || busy_) throw Failure(Failure::Case::busy);
    // No suspension lies between the test above and this line, so another reservation taking turns
    // on the executor cannot pass the same test.
    busy_ = true;
    purpose_ = purpose;
    std::exception_ptr error;
    try {
        std::shared_ptr<Session> session = co_await claim(
            std::move(profile), std::move(directory), std::move(onPartial), std::move(onProgress), purpose);
        co_return session;
    } catch (...) {
        error = std::current_exception();
    }
    // On success claim has cleared the flag and left the purpose with the session. On failure both
    // are undone here, or later requests would find the client busy for good.
    busy_ = false;
    purpose_.reset();
    std::rethrow_exception(error);
}

Task<std::shared_ptr<NativeRecognitionWorkerClient::Session>>
NativeRecognitionWorkerClient::claim(std::string profile, std::filesystem::path directory,
                                     Session::PartialHandler onPartial, Session::ProgressHandler onProgress,
                                     Purpose purpose) {
    // Comes first because a retired worker may still hold the speech slot, its model lease and its
    // memory, which a new worker would run into.
    co_await waitForRetiredProcess();
    co_await checkCancellation();
    // At critical pressure a dictation is refused before a model is loaded, and the parked worker
    // is ended to give its memory back. Other purposes are not tested here.
    if (purpose == Purpose::foreground && configuration_.currentPressure &&
        configuration_.currentPressure() == RuntimeMemoryPressure::critical) {
        co_await releaseIdle();
        throw Failure(Failure::Case::criticalMemory);
    }
    if (std::shared_ptr<Session> idle = idle_) {
        // The worker leaves the idle slot before it is examined, so its timer can no longer end it
        // halfway through.
        cancelExpiry();
        idle_.reset();
        const bool reusable = purpose != Purpose::installation && idle->profile() == profile &&
                              idle->directory() == directory && idle->processRunning() &&
                              !idle->storedFailure() &&
                              clock_.uptime() - idle->createdAt() < configuration_.reuseAgeLimit;
        // The session itself may still decline. The handlers are therefore passed without being
        // moved, since a fresh worker needs them in that case.
        if (reusable && idle->activate(onPartial, onProgress)) {
            active_ = idle;
            record("recognition_worker_reused", {{"model", profile}});
            busy_ = false;
            co_return idle;
        }
        // The old worker has to be gone before a new one starts. If it does not stop in time, the
        // busy failure ends this claim.
        idle->end(std::nullopt);
        retired_ = idle;
        co_await waitForRetiredProcess();
    }
    std::shared_ptr<Session> session = co_await startWorker(
        std::move(profile), std::move(directory), std::move(onPartial), std::move(onProgress), purpose);
    co_return session;
}

Task<std::shared_ptr<NativeRecognitionWorkerClient::Session>>
NativeRecognitionWorkerClient::startWorker(std::string profile, std::filesystem::path directory,
                                           Session::PartialHandler onPartial,
                                           Session::ProgressHandler onProgress, Purpose purpose) {
    std::shared_ptr<ModelAssetAccess::Lease> lease = assets_.acquire(directory, false);
    std::shared_ptr<Session> session = Session::make(
        std::move(lease), configuration_.workerURL, configuration_.arguments, profile, directory,
        configuration_.footprintLimit, std::move(onPartial), std::move(onProgress), log_, pressure_);

    // The claim lapses once the worker is gone and every job of its queue has finished; its model
    // lease goes with it.
    std::weak_ptr<Session> weak = session;
    // The coordinator keeps this test, so it holds the session weakly; a strong pointer would keep
    // an abandoned session alive. A destroyed session counts as finished.
    auto finished = [weak] {
        std::shared_ptr<Session> s = weak.lock();
        if (!s) return true;
        if (!s->quiescent() || s->processRunning()) return false;
        if (s->assetLease()) s->assetLease()->release();
        return true;
    };
    std::shared_ptr<ChildProcess> cleanup;
    try {
        cleanup = coordinator_.claimSpeech(session->id(), std::move(finished));
    } catch (...) {
        // The session was made before the slot was certain, so it is ended again. The release has
        // no effect when another owner holds the slot.
        session->end(Failure::Case::cancelled);
        coordinator_.releaseSpeech(session->id());
        throw;
    }

    std::exception_ptr error;
    try {
        // The cleanup model must be out of memory before speech loads its own. The wait runs off
        // the executor, and a process that outlives the allowance turns the start into a busy
        // failure.
        if (cleanup && cleanup->isRunning()) {
            WorkerPipeIO::terminate(*cleanup);
            auto wait = [cleanup](std::stop_token token) {
                return waitUntilGone([&cleanup] { return !cleanup->isRunning(); }, std::move(token));
            };
            const bool stopped = co_await offload(std::move(wait));
            if (!stopped) throw Failure(Failure::Case::busy);
        }
        co_await checkCancellation();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // The slot was already claimed, so it is given back here; otherwise the cleanup model
        // would stay locked out until the session's test reports it finished.
        session->end(Failure::Case::cancelled);
        coordinator_.releaseSpeech(session->id());
        std::rethrow_exception(error);
    }
    // From here the active session keeps others out, so the busy flag can go and the first
    // exchange can start.
    active_ = session;
    purpose_ = purpose;
    busy_ = false;
    co_return session;
}

// Names the error's type for the log and leaves its message out. An exception_ptr cannot be
// inspected directly, hence the rethrow.
std::string NativeRecognitionWorkerClient::errorKind(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BoundedAsyncOperation::Timeout&) {
        return "Timeout";
    } catch (const CancellationError&) {
        return "CancellationError";
    } catch (const RecognitionWorkerFailure&) {
        return "RecognitionWorkerFailure";
    } catch (const SpeechEngineError&) {
        return "SpeechEngineError";
    } catch (const ModelAssetAccess::Failure&) {
        return "ModelAssetAccessFailure";
    } catch (...) {
        return "Error";
    }
}

namespace {
// A function with parameters by value, not a coroutine lambda: parameters are kept in the
// coroutine's frame, whereas captures would vanish with the lambda object.
Task<RecognitionWorkerEvent> exchangeOn(std::shared_ptr<RecognitionProcessSession> session,
                                        RecognitionWorkerCommand command, double seconds) {
    RecognitionWorkerEvent event = co_await session->exchange(std::move(command), seconds);
    co_return event;
}
} // namespace

Task<RecognitionWorkerEvent>
NativeRecognitionWorkerClient::exchange(std::shared_ptr<Session> session, Action action,
                                        std::optional<std::vector<std::uint8_t>> samples,
                                        std::optional<std::string> audioPath, double timeout) {
    auto self = shared_from_this();
    // A second command during a running one is turned away, not queued. A session that was parked
    // or retired is refused in the same way.
    if (!session || session != active_ || busy_) throw Failure(Failure::Case::busy);
    busy_ = true;

    const double start = clock_.uptime();
    const bool preparation = action == Action::prepare || action == Action::begin;
    // A new attempt wipes the remembered failure, so runtimeState stops answering "failed" while
    // it runs.
    if (preparation) preparationFailureProfile_.reset();
    // Prepare and final are logged with their duration. Other actions leave this empty and write
    // no stage records.
    std::optional<std::string> stage;
    if (action == Action::prepare) stage = "prepare";
    if (action == Action::final) stage = "final";
    if (stage) record("recognition_stage_started", {{"model", session->profile()}, {"stage", *stage}});

    RecognitionWorkerCommand command(session->operation(), action, session->profile(),
                                     session->directory().native(), std::move(audioPath), std::move(samples));
    double limit = timeout;
    // The preparation override counts for prepare alone, not for begin. Where it does not apply,
    // the general override replaces the caller's timeout if it is set.
    if (action == Action::prepare && configuration_.preparationTimeoutOverride)
        limit = *configuration_.preparationTimeoutOverride;
    else if (configuration_.timeoutOverride)
        limit = *configuration_.timeoutOverride;

    const std::stop_token token = co_await currentStopToken();
    std::exception_ptr error;
    std::optional<RecognitionWorkerEvent> event;
    try {
        // Cancelling the caller ends this operation, which also ends the wait on the pipe.
        std::stop_callback onCancel(token, [session, operation = command.session] {
            session->end(Failure::Case::cancelled, operation);
        });
        auto operation = [session, command, limit] { return exchangeOn(session, command, limit); };
        RecognitionWorkerEvent answer =
            co_await BoundedAsyncOperation::run(limit, std::move(operation), timers_);
        event = std::move(answer);
    } catch (...) {
        error = std::current_exception();
    }
    // An answer can still arrive after the caller was cancelled or the session was preempted. It
    // is discarded, because the worker no longer belongs to this caller.
    if (!error && (token.stop_requested() || active_ != session))
        error = std::make_exception_ptr(CancellationError());

    if (!error) {
        if (preparation) session->setPrepared(true);
        if (stage)
            record("recognition_stage_finished",
                   {{"model", session->profile()},
                    {"stage", *stage},
                    {"duration_ms", wholeMilliseconds(clock_.uptime() - start)}});
        busy_ = false;
        co_return std::move(*event);
    }

    const bool cancelled = isCancellation(error);
    // Being cancelled or preempted says nothing about the model, so the profile is marked as
    // failed for other errors only.
    if (preparation && !cancelled && session->storedFailure() != Failure::Case::preempted)
        preparationFailureProfile_ = session->profile();
    if (stage)
        record("recognition_stage_failed", {{"model", session->profile()},
                                            {"stage", *stage},
                                            {"duration_ms", wholeMilliseconds(clock_.uptime() - start)},
                                            {"error_kind", errorKind(error)}});
    session->end(cancelled ? Failure::Case::cancelled : Failure::Case::unresponsive);
    // Clears the active session and the busy flag if this session still holds them. After a
    // preemption the earlier retire has done so, and this call leaves the new holder's state
    // alone.
    co_await retire(session);
    if (cancelled) std::rethrow_exception(error);
    try {
        // Speech engine errors reach the caller unchanged. Others, such as a timeout, become a
        // worker failure that carries the session's stored reason, or "unresponsive" when none is
        // stored.
        std::rethrow_exception(error);
    } catch (const SpeechEngineError&) {
        throw;
    } catch (...) {
    }
    throw Failure(session->storedFailure().value_or(Failure::Case::unresponsive));
}

} // namespace vell
