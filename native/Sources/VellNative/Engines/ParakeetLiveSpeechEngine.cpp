/*
 * Runs live and one-shot recognition by passing each request to a shared worker client, keeping
 * just a session id and an owner id here. A begin records its owner, waits for the worker and
 * publishes the session id at the very end; append and finish throw until that has happened.
 * Cancel swaps both ids, and that is how a begin still waiting learns that it lost. Both final
 * passes try a second time when the first finds no text in audio that has a signal. A nested
 * adapter gives blocking callers the same operations by spawning a task and waiting for its
 * outcome.
 */
#include "Engines/ParakeetLiveSpeechEngine.hpp"

#include "Base/Async/Continuation.hpp"
#include "Base/CancellationError.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"
#include "Speech/SpeechDetectionPolicy.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Support/VellSupportLog.hpp"

#include <cassert>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace vell {

namespace {

using Failure = RecognitionWorkerFailure;

// Rethrowing is how the type behind an exception_ptr is inspected. The pointer must not be null,
// so callers test it first. Any other exception, a cancellation included, gives false and is
// therefore not retried.
bool isEmptyRecognition(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SpeechEngineError& failure) {
        return failure.errorCase() == SpeechEngineErrorCase::emptyRecognition;
    } catch (...) {
        return false;
    }
}

std::string profileID(ParakeetRuntimeProfile profile) {
    return std::string(rawValue(profile));
}

} // namespace

// Runs each operation as a task on the engine's executor and blocks its caller until the task is
// done. A stop request cancels the task; the caller still waits for it to finish, so nothing of
// the operation outlives the call.
class ParakeetLiveSpeechEngine::Blocking final : public LocalSpeechEngine {
  public:
    explicit Blocking(std::shared_ptr<ParakeetLiveSpeechEngine> engine) : engine_(std::move(engine)) {}

    SpeechEngineAvailability availability() override { return engine_->availability(); }

    void beginLiveSession(PartialResultHandler onPartial, std::stop_token stop) override {
        run<void>(
            [engine = engine_, onPartial = std::move(onPartial)] {
                // A new owner id for each blocking begin lets a later begin displace one that is
                // still waiting.
                return engine->beginLiveSession(Uuid::random(), onPartial);
            },
            std::move(stop));
    }

    void appendLiveAudio(const PCM16Audio& chunk, std::stop_token stop) override {
        run<void>([engine = engine_, chunk] { return engine->appendLiveAudio(chunk); }, std::move(stop));
    }

    RecognitionResult finishLiveSession(std::stop_token stop) override {
        // No recording is handed over here, so the first pass and a retry both get an empty
        // optional.
        return run<RecognitionResult>([engine = engine_] { return engine->finishLiveSession(std::nullopt); },
                                      std::move(stop));
    }

    void cancelLiveSession() noexcept override {
        try {
            // The empty stop token can never request a stop, so this cleanup is not cut short.
            // Swallowing errors matters because an exception leaving a noexcept function ends the
            // process.
            run<void>([engine = engine_] { return engine->cancelLiveSession(); }, {});
        } catch (...) {
        }
    }

  private:
    template <typename T> T run(std::function<Task<T>()> start, std::stop_token stop) {
        // On the executor's own thread the task could never run: the caller would wait forever.
        assert(std::this_thread::get_id() != engine_->executorThread_.load());
        // The relay gets its own copy of this continuation, so both copies must share one state
        // for wait() to see the outcome.
        Continuation<T> done;
        Task<void> relay = relayTo<T>(std::move(start), done);
        spawn(engine_->executor_, relay);
        // Registered after the spawn; if a stop was already requested, the callback runs right
        // here in the constructor. It holds its own task handle, and it is unregistered only after
        // wait() has returned.
        std::stop_callback onStop(stop, [relay] { relay.cancel(); });
        return done.wait();
    }

    // Taking `start` by value keeps the callable, and the engine it captures, in the coroutine
    // frame across suspensions.
    template <typename T> static Task<void> relayTo(std::function<Task<T>()> start, Continuation<T> done) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await start();
                done.resume();
            } else {
                T value = co_await start();
                done.resume(std::move(value));
            }
        } catch (...) {
            // Every failure must reach the continuation, or the thread blocked in run() would
            // never wake.
            done.fail(std::current_exception());
        }
    }

    const std::shared_ptr<ParakeetLiveSpeechEngine> engine_;
};

std::shared_ptr<ParakeetLiveSpeechEngine>
ParakeetLiveSpeechEngine::make(std::shared_ptr<NativeRecognitionWorkerClient> worker, Executor& executor,
                               std::shared_ptr<VellSupportLog> log) {
    // The object must be owned by a shared_ptr, because the operations call shared_from_this(),
    // which throws otherwise.
    return std::make_shared<ParakeetLiveSpeechEngine>(PrivateTag{}, std::move(worker), executor,
                                                      std::move(log));
}

ParakeetLiveSpeechEngine::ParakeetLiveSpeechEngine(PrivateTag,
                                                   std::shared_ptr<NativeRecognitionWorkerClient> worker,
                                                   Executor& executor, std::shared_ptr<VellSupportLog> log)
    : worker_(std::move(worker)), executor_(executor), log_(std::move(log)) {}

std::shared_ptr<LocalSpeechEngine> ParakeetLiveSpeechEngine::blocking() {
    return std::make_shared<Blocking>(shared_from_this());
}

SpeechEngineAvailability ParakeetLiveSpeechEngine::availability() const {
    std::error_code error;
    const bool pending = std::filesystem::exists(
        NativeModelLocation::bestQualityDirectory() / NativeModelLocation::validationPendingMarker, error);
    if (!pending && artifactsPresent(profile_)) return SpeechEngineAvailability::ready();
    return SpeechEngineAvailability::unavailable(std::string(notInstalledMessage));
}

Task<void> ParakeetLiveSpeechEngine::beginLiveSession(Uuid owner, PartialHandler onPartial) {
    // Keeps the engine alive across the suspensions below, as a member coroutine holds just a raw
    // `this`.
    auto self = shared_from_this();
    noteExecutorThread();
    // A begin that is still waiting has not set `session_`, so it passes this test; the owner
    // check after the waits settles that race.
    if (session_) throw Failure(Failure::Case::busy);
    // Must precede the first suspension, so that a later begin or cancel overwrites it. If A waits
    // while B begins, A resumes, finds B here and withdraws.
    revision_ = owner;
    std::shared_ptr<RecognitionProcessSession> reserved = co_await worker_->reserve(
        profileID(profile_), NativeModelLocation::bestQualityDirectory(), std::move(onPartial), nullptr,
        NativeRecognitionWorkerClient::Purpose::foreground);
    co_await worker_->exchange(reserved, RecognitionWorkerCommand::Action::begin, std::nullopt, std::nullopt,
                               beginTimeout);
    // Names this begin's own operation, so withdrawing does not cancel that of a newer begin.
    const Uuid operation = reserved->operation();
    const std::stop_token token = co_await currentStopToken();
    if (revision_ != owner || token.stop_requested()) {
        // Another begin or a cancel came while the worker started: this one withdraws.
        co_await worker_->cancel(operation);
        throw CancellationError();
    }
    session_ = operation;
}

Task<void> ParakeetLiveSpeechEngine::appendLiveAudio(PCM16Audio audio) {
    auto self = shared_from_this();
    noteExecutorThread();
    if (!session_) throw SpeechEngineError::unavailable(std::string(notReadyMessage));
    co_await worker_->append(std::move(audio), *session_);
}

Task<RecognitionResult> ParakeetLiveSpeechEngine::finishLiveSession(std::optional<PCM16Audio> finalAudio) {
    auto self = shared_from_this();
    noteExecutorThread();
    if (!session_) throw SpeechEngineError::unavailable(std::string(notReadyMessage));
    // Copied because a cancel may clear or a begin may replace `session_` during the waits below.
    const Uuid used = *session_;
    std::optional<RecognitionResult> result;
    std::exception_ptr error;
    try {
        // The audio is not moved here, since a retry may still need it.
        RecognitionResult answer = co_await worker_->transcribeOnce(
            finalAudio, profileID(profile_), NativeModelLocation::bestQualityDirectory(), used);
        result = std::move(answer);
    } catch (...) {
        // Stored rather than handled in place, because C++ forbids co_await inside a catch block.
        error = std::current_exception();
    }
    if (error && isEmptyRecognition(error)) {
        error = nullptr;
        try {
            // A failed retry is caught too, so that the session is cleared before the error
            // reaches the caller.
            RecognitionResult answer = co_await retryEmpty(std::move(finalAudio));
            result = std::move(answer);
        } catch (...) {
            error = std::current_exception();
        }
    }
    // A session begun while this finish waited is not this finish's to clear.
    if (session_ == used) session_.reset();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

Task<RecognitionResult> ParakeetLiveSpeechEngine::transcribeFinalAudio(std::optional<PCM16Audio> audio) {
    auto self = shared_from_this();
    noteExecutorThread();
    std::optional<RecognitionResult> result;
    std::exception_ptr error;
    try {
        RecognitionResult answer = co_await worker_->transcribeOnce(
            audio, profileID(profile_), NativeModelLocation::bestQualityDirectory(), std::nullopt);
        result = std::move(answer);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && isEmptyRecognition(error)) {
        // With no session to clear, a failed retry goes straight to the caller.
        RecognitionResult answer = co_await retryEmpty(std::move(audio));
        co_return answer;
    }
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

Task<RecognitionResult> ParakeetLiveSpeechEngine::retryEmpty(std::optional<PCM16Audio> audio) {
    co_await checkCancellation();
    // Silence stays empty however often it is recognised.
    if (!SpeechDetectionPolicy::hasSignal(audio)) throw SpeechEngineError::emptyRecognition();
    if (log_) log_->record("recognition_empty_retry", "notice", {{"model", profileID(profile_)}});
    // Passes no session id, even when the empty result came from a live one. Nothing here catches
    // a second empty result, so there is at most one retry.
    RecognitionResult answer = co_await worker_->transcribeOnce(
        std::move(audio), profileID(profile_), NativeModelLocation::bestQualityDirectory(), std::nullopt);
    co_return answer;
}

Task<void> ParakeetLiveSpeechEngine::cancelLiveSession() {
    auto self = shared_from_this();
    noteExecutorThread();
    // The fresh id matches no waiting begin, which then withdraws when it resumes.
    revision_ = Uuid::random();
    // Cleared before the suspension, so appends are refused and a new begin is accepted while the
    // worker is still cancelling.
    const std::optional<Uuid> live = std::exchange(session_, std::nullopt);
    try {
        co_await worker_->cancel(live);
    } catch (...) {
    }
}

} // namespace vell
