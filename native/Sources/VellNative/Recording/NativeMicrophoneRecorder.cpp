/*
 * Records microphone audio through a separate worker process, with commands written to its input
 * as lines and events read from its output. start() builds a Session and a detached thread that
 * launches or reuses the worker and loops in readEvents(), which hands each checked event to
 * acceptChunk(), complete() or fail(). A live Session sits in session_, or in held_ after its
 * start ran out of time on a running worker, and a worker whose capture completed waits in
 * idleConnection_. All three are guarded by lock_. State is changed under that lock, while
 * callbacks, continuations and process termination run after it is released.
 */
#include "Recording/NativeMicrophoneRecorder.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"
#include "Protocols/AudioWorkerCommand.hpp"
#include "Protocols/AudioWorkerEvent.hpp"
#include "Protocols/AudioWorkerEventGuard.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Support/VellSupportLog.hpp"

#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace vell {

using RecorderError = NativeMicrophoneRecorder::RecorderError;
using ErrorCase = NativeMicrophoneRecorder::RecorderErrorCase;

namespace {

const char* message(ErrorCase c) {
    switch (c) {
    case ErrorCase::noInputDevice:
    case ErrorCase::selectedInputUnavailable:
        return "No microphone is available. Check your input device and try again.";
    case ErrorCase::routeUnresponsive:
        return "The microphone stopped responding. Quendle reset audio capture. Check your microphone and "
               "try "
               "recording again.";
    case ErrorCase::captureAlreadyActive:
        return "A recording is already active. Stop it before starting another.";
    case ErrorCase::workerMissing:
        return "Quendle’s audio helper is missing. Reinstall Quendle and try again.";
    case ErrorCase::invalidWorkerResponse:
        return "Quendle could not verify the microphone audio. Try recording again.";
    case ErrorCase::capacityExceeded:
        return "Quendle reached the 30-minute recording limit. Record a shorter dictation.";
    case ErrorCase::processingFailed:
        return "Microphone processing failed. Try recording again.";
    }
    return "Microphone processing failed. Try recording again.";
}

// The unqualified name of an error's type, for errors of other kinds than the recorder's own.
std::string typeName(const std::type_info& type) {
    // __cxa_demangle returns a malloc buffer that the caller must free, and reports success with
    // status 0. On failure the raw name is used. The cut keeps what follows the last "::", so for
    // "a::b::Failure" rfind gives 4, six characters go and "Failure" is left.
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

// Maps each failure the event guard reports to the recorder case of the same name, so that fail()
// can catch it as a RecorderError and take its text, kind and recoverability from there. A value
// outside the enumerators becomes processingFailed.
RecorderError recorderError(AudioWorkerEventGuard::Failure failure) {
    switch (failure) {
    case AudioWorkerEventGuard::Failure::invalidWorkerResponse:
        return RecorderError(ErrorCase::invalidWorkerResponse);
    case AudioWorkerEventGuard::Failure::capacityExceeded:
        return RecorderError(ErrorCase::capacityExceeded);
    case AudioWorkerEventGuard::Failure::selectedInputUnavailable:
        return RecorderError(ErrorCase::selectedInputUnavailable);
    case AudioWorkerEventGuard::Failure::processingFailed:
        return RecorderError(ErrorCase::processingFailed);
    }
    return RecorderError(ErrorCase::processingFailed);
}

// Empties the slot as well as moving from it. A moved-from std::optional still holds a value, so
// without the reset a continuation could be found and resumed a second time, and
// takeInterruptedAudio() would hand out an empty recording on its next call.
template <typename T> std::optional<T> take(std::optional<T>& slot) {
    std::optional<T> taken = std::move(slot);
    slot.reset();
    return taken;
}

} // namespace

RecorderError::RecorderError(Case c) : CaseError(c, message(c)) {}

// A fixed short name for each case, which fail() writes to the support log as error_kind in place
// of the sentence shown to the user.
std::string_view RecorderError::kindText() const noexcept {
    switch (errorCase()) {
    case Case::noInputDevice:
        return "no_input";
    case Case::selectedInputUnavailable:
        return "input_unavailable";
    case Case::routeUnresponsive:
        return "route_unresponsive";
    case Case::captureAlreadyActive:
        return "capture_active";
    case Case::workerMissing:
        return "worker_missing";
    case Case::invalidWorkerResponse:
        return "invalid_response";
    case Case::capacityExceeded:
        return "capacity_exceeded";
    case Case::processingFailed:
        return "processing_failed";
    }
    return "processing_failed";
}

// Covers the cases that concern the input device rather than the helper or its data. fail() stores
// the answer in recoverableFailure_, where it stays until the next accepted start.
bool RecorderError::recoverable() const noexcept {
    return errorCase() == Case::noInputDevice || errorCase() == Case::selectedInputUnavailable ||
           errorCase() == Case::routeUnresponsive;
}

// One worker process. Its process is launched by the capture thread and may be terminated from
// any thread, so the process sits behind a lock of its own; a termination that comes before the
// launch kills the process as soon as it exists.
struct NativeMicrophoneRecorder::Connection {
    // Names this one process. It is sent with each command and is part of what each event is
    // checked against, so events are tied to the process as well as to the capture.
    const Uuid epoch = Uuid::random();
    // Read on the uptimeNow() clock, so interruptForSystemChange() can compare it with its own
    // time limit.
    const double createdAt = uptimeNow();
    // Under the recorder's lock.
    std::unordered_set<Uuid> retiredSessions;
    // Replaced each time the worker is parked, which lets a retention timer tell the parking it
    // was set for from a later one.
    Uuid idleRevision = Uuid::random();
    // Only the thread of the capture that holds the connection touches it.
    std::optional<WorkerLineReader> reader;

    // Both pipe ends and the reader are set up before the process is published in process_, so a
    // writer woken in input() finds a configured pipe. If the constructor throws, process_ stays
    // empty, and it is the caller's fail() that terminates the connection and wakes that writer.
    void launch(ChildProcess::Options options) {
        auto child = std::make_unique<ChildProcess>(std::move(options));
        WorkerPipeIO::configure(child->standardInput());
        WorkerPipeIO::configure(child->standardOutput());
        reader.emplace(child->standardOutput());
        {
            std::lock_guard lock(processLock_);
            process_ = std::move(child);
            // terminate() may have run while there was no process to end. It left only the flag,
            // so the kill has to happen here.
            if (terminated_) process_->kill();
        }
        launchedOrTerminated_.notify_all();
    }

    // False before the launch as well as after a termination. A start that times out before its
    // process exists is therefore not held for a later one.
    bool isRunning() {
        std::lock_guard lock(processLock_);
        return process_ && !terminated_ && process_->isRunning();
    }

    // May be called repeatedly and before the launch. terminated_ is never cleared, so a
    // terminated connection cannot be used again, and the notification releases a writer still
    // waiting in input().
    void terminate() noexcept {
        {
            std::lock_guard lock(processLock_);
            terminated_ = true;
            if (process_) WorkerPipeIO::terminate(*process_);
        }
        launchedOrTerminated_.notify_all();
    }

    // The worker's standard input once it runs; -1 when it was terminated first or did not start
    // before the deadline.
    int input(double deadline) {
        // The deadline is on the uptimeNow() clock while the wait needs a steady_clock time, so
        // only the remaining span is carried over: a deadline of 105.0 at uptime 102.0 means three
        // seconds from now. With a deadline already past, the predicate is still checked, so a
        // running worker's input is returned.
        std::unique_lock lock(processLock_);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::duration<double>(deadline - uptimeNow()));
        launchedOrTerminated_.wait_until(lock, until, [&] { return process_ || terminated_; });
        return process_ && !terminated_ ? process_->standardInput() : -1;
    }

    SerialQueue writeQueue{"com.vell.audio.commands"};

  private:
    std::mutex processLock_;
    std::condition_variable launchedOrTerminated_;
    std::unique_ptr<ChildProcess> process_;
    bool terminated_ = false;
};

// One capture from start() to its end. It is current while session_ or held_ points to it, and
// whoever removes it from there under lock_ is the one that settles its continuations. Timers,
// queued writes and the reader thread may keep the object alive after that, so each of them checks
// for currency before acting.
struct NativeMicrophoneRecorder::Session {
    // The capture as the worker knows it; `id` is the caller's, which a later start that takes
    // over a held worker replaces.
    Uuid wireID;
    // Set once by the first start. A start that takes the session over leaves it as it is, so the
    // capture keeps the age of its first start.
    double startedAt = 0;
    // The requested input, by number and by UID. Both must equal those of a new start before it
    // may take over a held worker.
    std::optional<std::uint32_t> deviceID;
    std::optional<std::string> deviceUID;
    // Under the recorder's lock from here on.
    Uuid id;
    AudioCallback audio;
    LevelCallback level;
    std::shared_ptr<Connection> connection;
    // Counts the chunks taken from the worker, including those dropped while the session was held,
    // and is passed to the event guard as acceptedChunks.
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> pcm;
    // Set while start() waits for the first chunk. It is emptied with take() by whichever of
    // acceptChunk(), complete() and fail() comes first, so it is settled once.
    std::optional<Continuation<void>> starting;
    std::optional<Continuation<std::optional<PCM16Audio>>> stopping;
    // How long the reader may wait for the next line. Its meaning follows the stage: the start
    // timeout, then the stall timeout after each chunk, the stop timeout once a stop is asked for,
    // or the hold time after a start ran out.
    double deadline = 0;
    // Set by the first accepted chunk, not by the confirmed route. From then on failures marked
    // onlyWhileStarting no longer apply.
    bool ready = false;
    bool routeVerified = false;
    std::optional<AudioCaptureRoute> confirmedRoute;
    // Keeps a cancelled start from being held. It also makes start() refuse a session whose
    // cancellation arrived before it was published in session_.
    bool cancelled = false;
    // Lets the audio received so far survive a failure that comes while a stop is pending. Without
    // it such a failure drops the audio.
    bool preserveOnStopFailure = false;
    double lastBufferAt = 0;
    std::optional<double> audioBeganAt;
    std::vector<TimerService::TimerId> watchdogs;
    // Which start the capture answers to: a start that takes over a held worker begins a new one,
    // so a timeout meant for the start that ran out cannot end the start that took it over.
    std::uint64_t attempt = 0;
};

// The recorder must be owned by a shared_ptr, since start(), send() and stop() obtain strong or
// weak pointers to it from itself.
std::shared_ptr<NativeMicrophoneRecorder> NativeMicrophoneRecorder::create(Options options) {
    return std::shared_ptr<NativeMicrophoneRecorder>(new NativeMicrophoneRecorder(std::move(options)));
}

// The backend's own argument goes first on the worker's command line, followed by those from the
// options. The worker path may remain empty when no executable is found. That is not an error
// here; run() reports it as workerMissing when a capture is started.
NativeMicrophoneRecorder::NativeMicrophoneRecorder(Options options)
    : supportLog_(std::move(options.supportLog)),
      workerURL_(options.workerURL ? options.workerURL : executableURL()), workerArguments_([&] {
          std::vector<std::string> arguments{std::string(options.backend.workerArgument())};
          arguments.insert(arguments.end(), options.workerArguments.begin(), options.workerArguments.end());
          return arguments;
      }()),
      startupTimeout_(options.startupTimeout), stopTimeout_(options.stopTimeout),
      idleRetention_(options.idleRetention), stallTimeout_(options.stallTimeout), backend_(options.backend),
      timers_(options.timers ? *options.timers : SystemTimerService::uptime()) {}

NativeMicrophoneRecorder::~NativeMicrophoneRecorder() {
    // A capture keeps the recorder alive, so only a parked worker can be left.
    if (idleConnection_) idleConnection_->terminate();
}

// Looks for the worker beside the application's executable and accepts only a regular file that
// this process may execute. The error_code overload makes a missing file yield nullopt instead of
// an exception.
std::optional<std::filesystem::path> NativeMicrophoneRecorder::executableURL() {
    std::error_code error;
    const std::filesystem::path path = ApplicationFolder::siblingExecutable("VellNativeAudioWorker");
    if (std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
}

void NativeMicrophoneRecorder::log(std::string event, std::string level,
                                   std::map<std::string, std::string> fields) const {
    if (supportLog_) supportLog_->record(std::move(event), std::move(level), std::move(fields));
}

// The answer can be out of date as soon as the lock is released, so it serves only to skip
// needless work. Code that changes the session compares the pointers again under lock_.
bool NativeMicrophoneRecorder::isCurrent(const std::shared_ptr<Session>& session) const {
    std::lock_guard lock(lock_);
    return session_ == session || held_ == session;
}

// Finishes when the first audio chunk has been accepted, not when the worker is up. It throws
// CancellationError on cancellation, captureAlreadyActive when another capture is current, and
// otherwise the error passed to fail(). A failure with captureAlreadyActive leaves the running
// capture untouched.
Task<void> NativeMicrophoneRecorder::start(std::optional<std::uint32_t> deviceID,
                                           std::optional<std::string> deviceUID,
                                           std::optional<double> timeout, Uuid captureID,
                                           AudioCallback onAudioChunk, LevelCallback onLevel) {
    co_await checkCancellation();
    const double seconds = timeout.value_or(startupTimeout_);
    const double now = uptimeNow();
    auto session = std::make_shared<Session>();
    session->id = captureID;
    session->wireID = captureID;
    session->startedAt = now;
    session->lastBufferAt = now;
    session->deadline = now + seconds;
    session->deviceID = deviceID;
    session->deviceUID = std::move(deviceUID);
    session->audio = std::move(onAudioChunk);
    session->level = std::move(onLevel);
    // Address space only: pages become resident as audio arrives, and the recording never moves,
    // so a half-hour capture never holds two copies while the buffer grows.
    session->pcm.reserve(AudioWorkerEventGuard::maximumRecordingBytes);
    Continuation<void> starting;
    const std::shared_ptr<NativeMicrophoneRecorder> self = shared_from_this();
    const std::stop_token token = co_await currentStopToken();
    // The cancellation handler: not only while starting, for as long as start waits.
    const auto cancelling = [self](std::shared_ptr<Session> target) {
        return [self, target] {
            {
                std::lock_guard lock(self->lock_);
                target->cancelled = true;
            }
            self->fail(target, std::make_exception_ptr(CancellationError()), false);
        };
    };
    std::optional<std::stop_callback<decltype(cancelling(session))>> onCancel;
    // A stop_callback runs at once, on this thread, when stop was already requested. It takes
    // lock_, so it has to be created while that lock is not held. The session is not in session_
    // yet, so fail() changes nothing then and the next line throws instead.
    onCancel.emplace(token, cancelling(session));
    if (token.stop_requested()) throw CancellationError();

    bool refused = false, cancelled = false;
    std::uint64_t attempt = 0;
    std::shared_ptr<Connection> dead;
    std::shared_ptr<Session> adopted, released;
    {
        std::lock_guard lock(lock_);
        // session->cancelled is tested under the same lock that publishes the session. A
        // cancellation that came between the check above and this point found nothing to fail, and
        // would be lost without the test.
        if (session_ || session->cancelled) {
            refused = true;
            cancelled = session->cancelled;
        } else {
            // Only an accepted start clears the last failure and the audio kept from an
            // interrupted capture. A refused one leaves both for the caller.
            lastFailure_.reset();
            recoverableFailure_ = false;
            interruptedPCM_.reset();
            interruptedCaptureID_.reset();
            if (held_ && held_->deviceID == session->deviceID && held_->deviceUID == session->deviceUID &&
                held_->connection->isRunning()) {
                // The worker of a start that ran out of time on this input goes on as this capture.
                adopted = std::move(held_);
                adopted->id = session->id;
                // Callbacks, deadline and continuation now belong to the new caller, while the
                // wire ID, connection and chunk count stay, because the worker is still running
                // the capture it was first told to start.
                adopted->audio = std::move(session->audio);
                adopted->level = std::move(session->level);
                adopted->deadline = session->deadline;
                adopted->starting = starting;
                // Raising the attempt makes a timeout that was already under way for the earlier
                // start fail the comparison in fail().
                attempt = ++adopted->attempt;
                session_ = adopted;
            } else {
                // The held worker has another input or is no longer running. It is ended after the
                // lock is released, and this start goes on with a parked or new worker.
                released = std::move(held_);
            }
            held_.reset();
        }
        if (!adopted && !refused) {
            // The parked worker can have exited while it waited, so it is reused only if it still
            // runs. Otherwise it is terminated below and a new connection takes its place.
            if (idleConnection_ && idleConnection_->isRunning()) {
                session->connection = std::move(idleConnection_);
            } else {
                dead = std::move(idleConnection_);
                session->connection = std::make_shared<Connection>();
            }
            idleConnection_.reset();
            session->starting = starting;
            session_ = session;
        }
    }
    if (released) released->connection->terminate();
    if (dead) dead->terminate();
    if (refused) {
        if (cancelled) throw CancellationError();
        throw RecorderError(ErrorCase::captureAlreadyActive);
    }

    if (adopted) {
        // The first handler points at the session object that is now discarded. Replacing it loses
        // no cancellation, since the new callback runs immediately if stop was requested in
        // between.
        onCancel.reset();
        onCancel.emplace(token, cancelling(adopted));
        session = adopted;
    }
    const std::weak_ptr<NativeMicrophoneRecorder> weakSelf = self;
    // The timer holds only a weak pointer, so it does not keep the recorder alive. It is not
    // cancelled by the first chunk: if it fires after that, fail() sees ready and returns. For a
    // new session the attempt is 0, and for a first takeover it is 1.
    const TimerService::TimerId watchdog = timers_.schedule(seconds, [weakSelf, session, attempt] {
        if (const auto recorder = weakSelf.lock())
            recorder->fail(session, std::make_exception_ptr(RecorderError(ErrorCase::routeUnresponsive)),
                           true, attempt);
    });
    {
        std::lock_guard lock(lock_);
        session->watchdogs.push_back(watchdog);
    }
    if (!adopted) {
        // Queued before the capture thread launches the worker, so that a stop asked for
        // meanwhile follows it.
        if (workerURL_) send(session, std::string(AudioWorkerCommand::actionStart));
        // A capture may last half an hour: its reader gets a thread of its own, not a pool thread.
        std::thread([self, session] { self->run(session); }).detach();
    }

    co_await starting;
    // Cancellation can arrive after the first chunk has resumed the continuation but before this
    // coroutine goes on.
    co_await checkCancellation();
}

// Body of the capture's own thread. It launches the worker if the connection has none, then reads
// events until the session ends. The thread holds a strong pointer to the recorder, so members
// stay valid throughout.
void NativeMicrophoneRecorder::run(std::shared_ptr<Session> session) {
    if (!workerURL_) {
        fail(session, std::make_exception_ptr(RecorderError(ErrorCase::workerMissing)), false);
        return;
    }
    if (!isCurrent(session)) return;
    Connection& connection = *session->connection;
    // The reader is created by launch() and stays with the connection, so an existing one means a
    // parked worker is being reused. Its start command was queued by start() in either case.
    if (!connection.reader) {
        try {
            connection.launch({workerURL_->string(), workerArguments_, std::nullopt, true, true, {}});
        } catch (...) {
            fail(session, std::current_exception(), false);
            return;
        }
        log("audio_helper_started", "notice");
    } else {
        log("audio_helper_reused", "notice");
    }
    // The session can be failed or cancelled while the launch is in progress. Its worker must then
    // not be left running.
    if (!isCurrent(session)) {
        connection.terminate();
        return;
    }
    readEvents(session, connection);
}

// Each round copies the session's state under the lock, then reads one line without it, since the
// read can block until the deadline. Meanwhile stop(), a timeout or a takeover may change the
// session, so every result is checked again before it is applied.
void NativeMicrophoneRecorder::readEvents(const std::shared_ptr<Session>& session, Connection& connection) {
    while (isCurrent(session)) {
        AudioWorkerEventGuard::Expectation expectation{connection.epoch, session->wireID, session->deviceID,
                                                       session->deviceUID};
        std::unordered_set<Uuid> retired;
        double deadline;
        {
            std::lock_guard lock(lock_);
            deadline = session->deadline;
            expectation.routeVerified = session->routeVerified;
            expectation.acceptedChunks = session->sequence;
            expectation.recordedBytes = session->pcm.size();
            retired = connection.retiredSessions;
        }
        std::optional<AudioWorkerEvent> event;
        try {
            event = AudioWorkerEvent::decode(connection.reader->readLine(
                deadline, static_cast<std::int64_t>(AudioWorkerEvent::maximumLineBytes)));
        } catch (const WorkerPipeIO::Failure& failure) {
            bool later = false, starting = false;
            std::optional<std::uint64_t> attempt;
            if (failure.errorCase() == WorkerPipeIO::FailureCase::timedOut) {
                std::lock_guard lock(lock_);
                // Set only for a timeout. Other pipe failures, such as a closed pipe, leave it
                // empty, and fail() then applies whichever start the session belongs to, because
                // the worker itself is lost.
                attempt = session->attempt;
                // The deadline moved on meanwhile (a held start, a stop), or the start ran out.
                later = (session_ == session || held_ == session) && session->deadline > uptimeNow();
                starting = session_ == session && !session->ready && !session->stopping;
            }
            // The read used a deadline copied before it began. If stop() or a takeover has since
            // set a later one, the timeout says nothing about the worker, and reading goes on with
            // the new value.
            if (later) continue;
            const auto error = std::make_exception_ptr(RecorderError(ErrorCase::routeUnresponsive));
            // Judged under the lock, acted on after it: a start may have taken the worker over
            // meanwhile, and then the attempt no longer matches and the capture goes on.
            if (!starting) {
                fail(session, error, false, attempt);
                // Still current means fail() found another attempt and did nothing, so the worker
                // has a new caller and must be read on.
                if (isCurrent(session)) continue;
                return;
            }
            // As the start watchdog: the worker may be held, and then it is read on.
            fail(session, error, true, attempt);
            // The loop condition decides what follows. If fail() held the session, reading
            // continues with the hold deadline; if it ended the session, the loop stops.
            continue;
        } catch (...) {
            fail(session, std::current_exception(), false);
            return;
        }
        const auto verdict = AudioWorkerEventGuard::check(*event, expectation, retired);
        using Outcome = AudioWorkerEventGuard::Outcome;
        switch (verdict.outcome) {
        case Outcome::ignore:
            break;
        case Outcome::confirmRoute: {
            // The read and the check ran without the lock, so the session may have ended in the
            // meantime, and a finished one is left unchanged.
            std::lock_guard lock(lock_);
            if (session_ == session || held_ == session) {
                session->routeVerified = true;
                session->confirmedRoute = event->route;
            }
            break;
        }
        case Outcome::acceptChunk:
            acceptChunk(session, std::move(*event->samples), event->level);
            break;
        case Outcome::complete:
            complete(session);
            // complete() may have parked the connection, and another start can take it from there
            // at once. This thread must not touch the reader again, or two threads would read the
            // same pipe.
            return;
        case Outcome::fail:
            // When the worker itself reports a failure with a diagnostic, its stage and status are
            // logged first, as fail() records only the kind of error.
            if (event->kind == AudioWorkerEvent::kindFailed && event->diagnostic) {
                std::map<std::string, std::string> fields{
                    {"backend", std::string(backend_.rawValue())},
                    {"phase", std::string(AudioCaptureDiagnostic::rawValue(event->diagnostic->stage))}};
                if (event->diagnostic->status) fields["status"] = std::to_string(*event->diagnostic->status);
                log("audio_capture_diagnostic", "error", std::move(fields));
            }
            fail(session, std::make_exception_ptr(recorderError(*verdict.failure)), false);
            return;
        }
    }
}

// Adds one chunk to the recording and passes it on. The lock covers the bookkeeping and the
// copying of the callbacks; the callbacks then run on the reader thread without it. The first
// chunk reaches the audio callback before start() is resumed.
void NativeMicrophoneRecorder::acceptChunk(const std::shared_ptr<Session>& session,
                                           std::vector<std::uint8_t> samples, std::optional<double> level) {
    bool accepted = false, first = false;
    std::optional<Continuation<void>> starting;
    AudioCallback audio;
    LevelCallback onLevel;
    {
        std::lock_guard lock(lock_);
        if (held_ == session) {
            // Nobody waits for this capture until a start takes it over: its audio is counted
            // and dropped, and the recording begins with the first chunk after that start.
            session->sequence += 1;
            return;
        }
        // A chunk that fills the recording exactly to the maximum is still accepted. The test also
        // fails when the session is no longer current; the fail() below then finds nothing to end.
        if (session_ == session &&
            session->pcm.size() + samples.size() <= AudioWorkerEventGuard::maximumRecordingBytes) {
            accepted = true;
            session->sequence += 1;
            session->pcm.insert(session->pcm.end(), samples.begin(), samples.end());
            session->lastBufferAt = uptimeNow();
            lastChunkAt_ = session->lastBufferAt;
            // The arrival time marks the end of the chunk, so its length is taken off. Two bytes
            // make one mono sample: 3,200 bytes are 1,600 samples, and the audio began 1,600 /
            // sampleRate seconds before it arrived.
            if (!session->audioBeganAt)
                session->audioBeganAt =
                    session->lastBufferAt - static_cast<double>(samples.size() / 2) / sampleRate;
            // Each chunk allows another stall period. Once a stop is pending its deadline stands,
            // so chunks that still arrive cannot prolong the stop.
            if (!session->stopping) session->deadline = session->lastBufferAt + stallTimeout_;
            if (!session->ready) {
                first = true;
                starting = take(session->starting);
            }
            session->ready = true;
            audio = session->audio;
            onLevel = session->level;
        }
    }
    if (!accepted) {
        fail(session, std::make_exception_ptr(RecorderError(ErrorCase::capacityExceeded)), false);
        return;
    }
    if (audio) audio(PCM16Audio(std::move(samples), sampleRate, 1));
    if (onLevel && level) onLevel(*level);
    if (first) {
        log("audio_helper_ready", "notice", {{"backend", std::string(backend_.rawValue())}});
        if (starting) starting->resume();
    }
}

// Handles the worker's report that the capture ended. The recording goes to a waiting stop(), or
// is kept as interrupted audio, and the worker is parked for the next start.
void NativeMicrophoneRecorder::complete(const std::shared_ptr<Session>& session) {
    std::optional<Continuation<void>> starting;
    std::optional<Continuation<std::optional<PCM16Audio>>> stopping;
    std::optional<PCM16Audio> recording;
    std::shared_ptr<Connection> connection;
    std::vector<TimerService::TimerId> watchdogs;
    Uuid revision;
    bool retire = false;
    bool wasHeld = false;
    {
        std::lock_guard lock(lock_);
        wasHeld = held_ == session;
        if (wasHeld) held_.reset();
    }
    // A held worker that ended its capture by itself is not one to keep.
    if (wasHeld) return session->connection->terminate();
    {
        std::lock_guard lock(lock_);
        // A failure or cancellation got there first and has already settled the continuations.
        if (session_ != session) return;
        session_.reset();
        connection = session->connection;
        // The ID is kept with the connection and passed to the event guard on later captures, so
        // the guard can recognise events that still belong to this one.
        connection->retiredSessions.insert(session->wireID);
        connection->idleRevision = Uuid::random();
        revision = connection->idleRevision;
        idleConnection_ = connection;
        starting = take(session->starting);
        stopping = take(session->stopping);
        watchdogs = std::move(session->watchdogs);
        // A stop gets a recording even when no audio arrived, in which case it is empty. A nullopt
        // from stop() therefore means that there was nothing to stop or that it failed.
        if (stopping) {
            recording.emplace(std::move(session->pcm), sampleRate, 1);
        } else if (!session->pcm.empty()) {
            // A stop nobody asked for: nobody waits for this audio, so it stays for the caller
            // to take, as after an interruption.
            interruptedPCM_ = std::move(session->pcm);
            interruptedCaptureID_ = session->id;
        }
        // The worker has served as many captures as one process may. It is taken out of
        // idleConnection_ under the same lock that parked it, so no start can pick it up before it
        // is terminated.
        if (connection->retiredSessions.size() >= maximumCapturesPerWorker) {
            idleConnection_.reset();
            retire = true;
        }
    }
    for (const auto id : watchdogs)
        timers_.cancel(id);
    // The capture ended before its first chunk, so start() is still waiting and has to be
    // released.
    if (starting) starting->fail(CancellationError());
    if (stopping) stopping->resume(std::move(recording));
    if (retire)
        connection->terminate();
    else
        scheduleRetention(connection, revision);
}

// Ends a parked worker that no start has used within the retention time. These timers are never
// cancelled, so each checks on firing whether its parking still stands.
void NativeMicrophoneRecorder::scheduleRetention(const std::shared_ptr<Connection>& connection,
                                                 Uuid revision) {
    const std::weak_ptr<NativeMicrophoneRecorder> weakSelf = weak_from_this();
    timers_.schedule(idleRetention_, [weakSelf, connection, revision] {
        const auto recorder = weakSelf.lock();
        // The timer holds the connection strongly but the recorder weakly, so it can still end the
        // worker after the recorder is gone.
        if (!recorder) return connection->terminate();
        {
            std::lock_guard lock(recorder->lock_);
            // The pointer alone is not enough. A worker parked with revision A, reused and parked
            // again with B is the same connection, and the timer for A must leave it its full
            // second period.
            if (recorder->idleConnection_ != connection || connection->idleRevision != revision) return;
            recorder->idleConnection_.reset();
        }
        connection->terminate();
    });
}

// Encodes a command and queues it on the connection's serial queue. A failure to encode, a missing
// process and a failed write all end the session as routeUnresponsive; if it has already ended,
// fail() returns without effect.
void NativeMicrophoneRecorder::send(const std::shared_ptr<Session>& session, std::string action) {
    const std::shared_ptr<Connection> connection = session->connection;
    // Decided before action is moved into the command. Only a start names the input device; a stop
    // is identified by the wire ID and the epoch.
    const bool start = action == AudioWorkerCommand::actionStart;
    std::string line;
    try {
        line =
            AudioWorkerCommand(std::move(action), session->wireID, start ? session->deviceID : std::nullopt,
                               start ? session->deviceUID : std::nullopt, connection->epoch)
                .encode();
    } catch (...) {
        fail(session, std::make_exception_ptr(RecorderError(ErrorCase::routeUnresponsive)), false);
        return;
    }
    line.push_back('\n');
    // Commands queue up in the order they were asked for; the first waits for the launch, so a
    // stop never reaches the worker before its start.
    const double launchDeadline = uptimeNow() + startupTimeout_ + commandWriteSeconds;
    connection->writeQueue.dispatch([self = shared_from_this(), session, connection, line = std::move(line),
                                     launchDeadline] {
        try {
            const int input = connection->input(launchDeadline);
            if (input < 0) throw WorkerPipeIO::Failure(WorkerPipeIO::Failure::Case::closed);
            WorkerPipeIO::write(line, input, uptimeNow() + commandWriteSeconds);
        } catch (...) {
            self->fail(session, std::make_exception_ptr(RecorderError(ErrorCase::routeUnresponsive)), false);
        }
    });
}

// Asks the worker to finish and waits until complete() or fail() settles the continuation. It
// returns nullopt at once when no capture is current or another stop is already waiting. With
// preserveInterrupted, audio from a ready capture whose stop fails can normally be fetched with
// takeInterruptedAudio(), unless the worker's response was invalid or the capture was cancelled.
Task<std::optional<PCM16Audio>> NativeMicrophoneRecorder::stop(bool preserveInterrupted) {
    Continuation<std::optional<PCM16Audio>> stopping;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(lock_);
        if (session_ && !session_->stopping) {
            session = session_;
            session->stopping = stopping;
            session->preserveOnStopFailure = preserveInterrupted;
            session->deadline = uptimeNow() + stopTimeout_;
        }
    }
    if (!session) co_return std::nullopt;
    send(session, std::string(AudioWorkerCommand::actionStop));
    const std::weak_ptr<NativeMicrophoneRecorder> weakSelf = weak_from_this();
    // The reader may be blocked on a deadline copied earlier that lies beyond this one, so the
    // stop timeout needs a timer of its own. It gives no attempt and applies even if the capture
    // is not ready yet.
    const TimerService::TimerId watchdog = timers_.schedule(stopTimeout_, [weakSelf, session] {
        if (const auto recorder = weakSelf.lock())
            recorder->fail(session, std::make_exception_ptr(RecorderError(ErrorCase::routeUnresponsive)),
                           false);
    });
    {
        std::lock_guard lock(lock_);
        session->watchdogs.push_back(watchdog);
    }
    std::optional<PCM16Audio> recording;
    // An error thrown by the wait is turned into nullopt. For failures other than a cancellation,
    // the reason is kept in lastFailure_.
    try {
        auto result = co_await stopping;
        recording = std::move(result);
    } catch (...) {
    }
    co_return recording;
}

// The single way a capture ends badly, called from timers, the reader, the write queue and callers
// alike. The first call that removes the session from session_ or held_ wins, and later ones
// return, so each waiter is released once. With onlyWhileStarting the error applies only before
// the first chunk, and a given attempt must match the session's current one.
void NativeMicrophoneRecorder::fail(const std::shared_ptr<Session>& session, std::exception_ptr error,
                                    bool onlyWhileStarting, std::optional<std::uint64_t> attempt) {
    bool cancellation = false;
    std::optional<RecorderError> recorderFailure;
    std::string description;
    std::string kind;
    // The exception is sorted by type before any lock is taken. The catch for RecorderError must
    // come before the general one, or its case would be lost.
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        cancellation = true;
    } catch (const RecorderError& failure) {
        recorderFailure = failure;
        description = failure.what();
        kind = failure.kindText();
    } catch (const std::exception& failure) {
        description = failure.what();
        kind = typeName(typeid(failure));
    } catch (...) {
        description = "Microphone processing failed. Try recording again.";
        kind = "unknown";
    }

    std::optional<Continuation<void>> starting;
    std::optional<Continuation<std::optional<PCM16Audio>>> stopping;
    std::vector<TimerService::TimerId> watchdogs;
    bool hold = false;
    std::shared_ptr<Session> released;
    {
        std::lock_guard lock(lock_);
        if (attempt && session->attempt != *attempt) return;
        if (held_ == session) {
            // A start timeout has already done its work by holding the session, so a second one,
            // from the timer or from the reader, must not end it.
            if (onlyWhileStarting) return;
            held_.reset();
            released = session;
        } else if (session_ != session || (onlyWhileStarting && session->ready)) {
            return;
        }
    }
    if (released) {
        // A held worker that failed or ran out its hold: nobody waits for it.
        released->connection->terminate();
        return;
    }
    {
        std::lock_guard lock(lock_);
        // The lock was released since the first check, so another thread may have ended the
        // session or a chunk may have made it ready.
        if (attempt && session->attempt != *attempt) return;
        if (session_ != session || (onlyWhileStarting && session->ready)) return;
        session_.reset();
        if (cancellation) {
            interruptedPCM_.reset();
            interruptedCaptureID_.reset();
        } else {
            lastFailure_ = description;
            recoverableFailure_ = recorderFailure && recorderFailure->recoverable();
            const bool invalid =
                recorderFailure && recorderFailure->errorCase() == ErrorCase::invalidWorkerResponse;
            // Audio is kept if the capture had begun and either no stop was pending or the stop
            // asked to keep it. After an invalid worker response it is dropped, since the data
            // could not be verified.
            if (session->ready && (!session->stopping || session->preserveOnStopFailure) && !invalid) {
                interruptedPCM_ = std::move(session->pcm);
                interruptedCaptureID_ = session->id;
            }
        }
        starting = take(session->starting);
        stopping = take(session->stopping);
        watchdogs = std::move(session->watchdogs);
        // A start that ran out of time on a worker that is up: a worker starting on a busy
        // machine may be about to deliver, so it stays for the next start of the same input
        // rather than making that start launch another and wait all over again.
        hold = onlyWhileStarting && !cancellation && !session->cancelled && !session->stopping &&
               session->connection && session->connection->isRunning();
        if (hold) {
            // There is room for one held session. An earlier one is displaced and its worker
            // terminated once the lock is released.
            released = std::move(held_);
            held_ = session;
            session->deadline = uptimeNow() + heldStartSeconds;
        }
    }
    if (released) released->connection->terminate();
    if (!cancellation)
        log("audio_helper_failed", "error",
            {{"backend", std::string(backend_.rawValue())}, {"error_kind", kind}});
    for (const auto id : watchdogs)
        timers_.cancel(id);
    if (session->connection && !hold) session->connection->terminate();
    // The caller of start() gets the error even when the worker is held, so the hold shows only in
    // a faster next start. A waiting stop() gets nullopt rather than the error.
    if (starting) starting->fail(error);
    if (stopping) stopping->resume(std::nullopt);
}

// Ends everything: the current capture, the held worker, the parked worker and any audio kept from
// an interruption.
void NativeMicrophoneRecorder::cancel() {
    std::shared_ptr<Session> current;
    {
        std::lock_guard lock(lock_);
        interruptedPCM_.reset();
        interruptedCaptureID_.reset();
        current = session_;
        // Set before fail() runs, so a start timeout that gets there first cannot hold the worker
        // instead of ending it.
        if (current) current->cancelled = true;
    }
    if (current) fail(current, std::make_exception_ptr(CancellationError()), false);
    releaseHeld();
    std::shared_ptr<Connection> idle;
    {
        std::lock_guard lock(lock_);
        idle = std::move(idleConnection_);
        idleConnection_.reset();
    }
    if (idle) idle->terminate();
}

// Ends only the capture with this ID and leaves held and parked workers alone. After a takeover
// the session carries the new caller's ID, so cancelling with the earlier one has no effect on it.
void NativeMicrophoneRecorder::cancel(Uuid captureID) {
    std::shared_ptr<Session> current;
    {
        std::lock_guard lock(lock_);
        if (interruptedCaptureID_ == captureID) {
            interruptedPCM_.reset();
            interruptedCaptureID_.reset();
        }
        if (session_ && session_->id == captureID) {
            current = session_;
            current->cancelled = true;
        }
    }
    if (current) fail(current, std::make_exception_ptr(CancellationError()), false);
}

// Affects only what existed at the given time. With before at 100.0, a capture started at 99.5 is
// ended and one started at 100.2 goes on; the held and the parked worker are judged by the same
// rule. The result is true if such a capture was found.
bool NativeMicrophoneRecorder::interruptForSystemChange(double before) {
    std::shared_ptr<Session> current;
    {
        std::lock_guard lock(lock_);
        if (session_ && session_->startedAt <= before) {
            current = session_;
            // Keeps the audio even when a stop is already waiting, since fail() would otherwise
            // drop it.
            current->preserveOnStopFailure = true;
        }
    }
    if (current) fail(current, std::make_exception_ptr(RecorderError(ErrorCase::routeUnresponsive)), false);
    releaseHeld(before);
    std::shared_ptr<Connection> idle;
    {
        std::lock_guard lock(lock_);
        if (idleConnection_ && idleConnection_->createdAt <= before) {
            idle = std::move(idleConnection_);
            idleConnection_.reset();
        }
    }
    if (idle) idle->terminate();
    return current != nullptr;
}

// Clears held_ under the lock and terminates afterwards. The reader thread of that session then
// finds it no longer current and leaves its loop.
void NativeMicrophoneRecorder::releaseHeld(double before) {
    std::shared_ptr<Session> held;
    {
        std::lock_guard lock(lock_);
        if (held_ && held_->startedAt <= before) {
            held = std::move(held_);
            held_.reset();
        }
    }
    if (held) held->connection->terminate();
}

// Ends the held and the parked worker but not a running capture, whose connection is in neither
// place.
void NativeMicrophoneRecorder::retirePreparedIfIdle() {
    releaseHeld();
    std::shared_ptr<Connection> idle;
    {
        std::lock_guard lock(lock_);
        idle = std::move(idleConnection_);
        idleConnection_.reset();
    }
    if (idle) idle->terminate();
}

// Hands over the kept audio once; a second call returns nullopt. The capture ID is cleared with
// it, so a later cancel() for that ID finds nothing to discard.
std::optional<PCM16Audio> NativeMicrophoneRecorder::takeInterruptedAudio() {
    std::lock_guard lock(lock_);
    interruptedCaptureID_.reset();
    std::optional<std::vector<std::uint8_t>> samples = take(interruptedPCM_);
    if (!samples) return std::nullopt;
    return PCM16Audio(std::move(*samples), sampleRate, 1);
}

// Speaks only of the current capture. It turns false when that ends, even if its audio was kept.
bool NativeMicrophoneRecorder::hasReceivedAudio() const {
    std::lock_guard lock(lock_);
    return session_ && !session_->pcm.empty();
}

std::optional<std::string> NativeMicrophoneRecorder::lastFailure() const {
    std::lock_guard lock(lock_);
    return lastFailure_;
}

bool NativeMicrophoneRecorder::recoverableFailure() const {
    std::lock_guard lock(lock_);
    return recoverableFailure_;
}

// Withheld until the first chunk has been accepted, although the worker may have confirmed the
// route earlier.
std::optional<AudioCaptureRoute> NativeMicrophoneRecorder::confirmedRoute() const {
    std::lock_guard lock(lock_);
    if (!session_ || !session_->ready) return std::nullopt;
    return session_->confirmedRoute;
}

// Before the first chunk this is the time the session was created, so a value alone does not show
// that audio has arrived.
std::optional<double> NativeMicrophoneRecorder::lastBufferAt() const {
    std::lock_guard lock(lock_);
    if (!session_) return std::nullopt;
    return session_->lastBufferAt;
}

// Unlike lastBufferAt(), this outlives the capture and is not cleared by a new start, so it can
// refer to an earlier recording.
std::optional<double> NativeMicrophoneRecorder::lastChunkAt() const {
    std::lock_guard lock(lock_);
    return lastChunkAt_;
}

std::optional<double> NativeMicrophoneRecorder::audioBeganAt() const {
    std::lock_guard lock(lock_);
    if (!session_) return std::nullopt;
    return session_->audioBeganAt;
}

} // namespace vell
