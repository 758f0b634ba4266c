// The client's public operations: each reserves the worker or finds the one already reserved for
// its caller, runs its commands through exchange(), and leaves the worker active, parked or retired.

#include "Recognition/NativeRecognitionWorkerClient.hpp"

#include "Base/Async/Offload.hpp"
#include "Base/CancellationError.hpp"
#include "Models/PinnedParakeetV2.hpp"
#include "Models/PinnedSpeechDownload.hpp"
#include "Models/PinnedWhisper.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Recognition/RecognitionAudioSpool.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Support/VellSupportLog.hpp"

#include <algorithm>
#include <cmath>

namespace vell {

namespace {

using Failure = RecognitionWorkerFailure;

// Only finalPass asks this, to decide whether an unprepared worker needs its own prepare command
// before the final one. The match is exact, so every other profile string takes the direct path.
bool isWhisper(const std::string& profile) {
    return profile == "whisper-large-v3-turbo" || profile == "whisper-small";
}

} // namespace

// Looks only at the active worker, so the identifier of a parked or retired one finds nothing. The
// returned shared pointer keeps the session object alive while the caller is suspended, even if
// the client drops it meanwhile.
std::shared_ptr<NativeRecognitionWorkerClient::Session>
NativeRecognitionWorkerClient::activeFor(const Uuid& session) const {
    if (active_ && active_->operation() == session) return active_;
    return nullptr;
}

Task<Uuid> NativeRecognitionWorkerClient::prepare(std::string profile, std::filesystem::path directory) {
    // A member coroutine holds only a raw `this`, so this reference keeps the client alive across
    // the suspensions below. The other operations do the same.
    auto self = shared_from_this();
    std::shared_ptr<Session> session =
        co_await reserve(profile, std::move(directory), nullptr, nullptr, Purpose::foreground);
    // A reserved worker may already have its model loaded, through a joined warm-up or a parked
    // worker. If the command fails, exchange() has already retired the worker, so the exception
    // leaves nothing for the caller to clean up.
    if (!session->prepared()) {
        co_await exchange(session, Action::prepare, std::nullopt, std::nullopt,
                          RecognitionResourcePolicy::preparationTimeout(profile));
    }
    co_return session->operation();
}

Task<void> NativeRecognitionWorkerClient::prewarm(std::string profile, std::filesystem::path directory) {
    auto self = shared_from_this();
    co_await checkCancellation();
    // Both profile and directory must match, since the same profile loaded from another directory
    // is a different model to the client.
    if (idle_ && idle_->profile() == profile && idle_->directory() == directory &&
        runtimeState(profile) == "ready")
        co_return;
    // Unlike prepare() and validate(), a warm-up passes an explicit admission budget, 30 s by
    // default.
    std::shared_ptr<Session> session = co_await reserve(profile, std::move(directory), nullptr, nullptr,
                                                        Purpose::warmup, configuration_.admissionTimeout);
    if (!session->prepared()) {
        // A failed command has already retired the worker.
        co_await exchange(session, Action::prepare, std::nullopt, std::nullopt,
                          RecognitionResourcePolicy::preparationTimeout(profile));
    }
    // The token is read by hand rather than through checkCancellation(), because the worker is
    // still active here. Throwing at once would leave it reserved with no caller to park or retire
    // it.
    const std::stop_token token = co_await currentStopToken();
    if (token.stop_requested()) {
        co_await retire(session);
        throw CancellationError();
    }
    park(session);
}

Task<void> NativeRecognitionWorkerClient::append(PCM16Audio audio, Uuid session) {
    auto self = shared_from_this();
    // The whole chunk is checked before the first slice goes out, so refused audio never reaches
    // the worker in part. The worker stays active in that case.
    RecognitionResourcePolicy::validatePCM(audio);
    std::shared_ptr<Session> worker = activeFor(session);
    if (!worker) throw CancellationError();
    const std::vector<std::uint8_t>& bytes = audio.samples;
    // With the 16,384-byte limit, 40,000 bytes go out as 16,384, 16,384 and 7,232.
    for (std::size_t offset = 0; offset < bytes.size();
         offset += RecognitionResourcePolicy::maximumChunkBytes) {
        const std::size_t end = std::min(bytes.size(), offset + RecognitionResourcePolicy::maximumChunkBytes);
        std::vector<std::uint8_t> slice(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
        // Each slice is awaited before the next is sent, which keeps the audio in order. The 10 s
        // timeout applies per slice, not to the whole call.
        co_await exchange(worker, Action::append, std::move(slice), std::nullopt, appendTimeout);
    }
}

Task<void> NativeRecognitionWorkerClient::cancel(std::optional<Uuid> session) {
    auto self = shared_from_this();
    // A missing or outdated identifier is a normal return, so callers such as transcribeOnce() can
    // cancel without first checking that they still own a worker.
    if (!session) co_return;
    std::shared_ptr<Session> worker = activeFor(*session);
    if (!worker) co_return;
    co_await retire(worker);
}

Task<RecognitionResult> NativeRecognitionWorkerClient::transcribeOnce(std::optional<PCM16Audio> audio,
                                                                      std::string profile,
                                                                      std::filesystem::path directory,
                                                                      std::optional<Uuid> session) {
    auto self = shared_from_this();
    // Without audio the dictation cannot finish, so its worker is given up before the error is
    // raised.
    if (!audio) {
        co_await cancel(session);
        throw SpeechEngineError::unrecognized(std::string(noAudioMessage));
    }
    // C++ forbids co_await inside a catch handler. The exception is therefore carried out of the
    // handler, the worker is retired, and only then is it rethrown. finalPass() and validate() use
    // the same pattern.
    std::exception_ptr refused;
    try {
        RecognitionResourcePolicy::validatePCM(*audio);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        co_await cancel(session);
        std::rethrow_exception(refused);
    }

    std::shared_ptr<Session> worker;
    // With an identifier, the worker's own profile counts and the `profile` and `directory`
    // arguments go unused. If that worker is no longer active, the dictation counts as cancelled
    // and no new one is reserved.
    if (session) {
        worker = activeFor(*session);
        if (!worker) throw CancellationError();
    } else {
        worker =
            co_await reserve(std::move(profile), std::move(directory), nullptr, nullptr, Purpose::foreground);
    }
    RecognitionResult result = co_await finalPass(std::move(worker), std::move(*audio));
    co_return result;
}

Task<RecognitionResult> NativeRecognitionWorkerClient::finalPass(std::shared_ptr<Session> session,
                                                                 PCM16Audio audio) {
    // Taken before the samples are moved into the closure below, because finalTimeout() needs the
    // size afterwards.
    const std::uint64_t bytes = audio.samples.size();
    // Up to 57.6 MB: written on a pool thread, never on the executor.
    std::shared_ptr<RecognitionAudioSpool> spool;
    std::exception_ptr error;
    try {
        auto write = [samples = std::move(audio.samples)] {
            return std::make_shared<RecognitionAudioSpool>(samples);
        };
        spool = co_await offload(std::move(write));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        co_await retire(session);
        std::rethrow_exception(error);
    }
    std::optional<RecognitionWorkerEvent> event;
    try {
        // A worker that transcribeOnce() reserved itself may not have loaded its model yet. For
        // these profiles the load runs as a separate command with its own timeout, so it does not
        // use up the time allowed for the final pass.
        if (isWhisper(session->profile()) && !session->prepared()) {
            co_await exchange(session, Action::prepare, std::nullopt, std::nullopt,
                              RecognitionResourcePolicy::preparationTimeout(session->profile()));
        }
        // The worker receives a path rather than bytes, so the spool must be held until the answer
        // has arrived.
        RecognitionWorkerEvent answer =
            co_await exchange(session, Action::final, std::nullopt, spool->url().native(),
                              RecognitionResourcePolicy::finalTimeout(bytes));
        // A cancellation that arrived while the worker was answering discards the text and takes
        // the failure path below, which retires the worker.
        co_await checkCancellation();
        if (!answer.text || answer.text->empty())
            throw SpeechEngineError::unrecognized(std::string(emptyTextMessage));
        event = std::move(answer);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Releases the spool before the wait for the worker's process, not after it.
        spool.reset();
        co_await retire(session);
        std::rethrow_exception(error);
    }
    park(session);
    spool.reset();
    co_return RecognitionResult(*event->text, true, std::nullopt, std::nullopt,
                                event->milliseconds.value_or(0), 0);
}

Task<void> NativeRecognitionWorkerClient::validate(std::string profile, std::filesystem::path directory) {
    auto self = shared_from_this();
    for (;;) {
        co_await checkCancellation();
        // Both arguments are copied, not moved, because another round of the loop may need them
        // again.
        std::shared_ptr<Session> session =
            co_await reserve(profile, directory, nullptr, nullptr, Purpose::installation, std::nullopt);
        // Started after admission, so the logged duration leaves out the wait for the worker. A
        // repeated round starts its own measurement.
        const double start = clock_.uptime();
        record("speech_model_validation_started", {{"model", profile}});
        std::exception_ptr error;
        try {
            co_await exchange(session, Action::validate, std::nullopt, std::nullopt,
                              RecognitionResourcePolicy::installationValidationTimeout);
        } catch (...) {
            error = std::current_exception();
        }
        // The worker exits after answering: the loaded model is not kept.
        co_await retire(session);
        if (!error) {
            // Clamped at zero, then cut to whole milliseconds: 1.2345 s is logged as 1234.
            const double elapsed = std::max(0.0, clock_.uptime() - start);
            record("speech_model_validation_completed",
                   {{"model", profile},
                    {"duration_ms", std::to_string(static_cast<long long>(std::floor(elapsed * 1000)))}});
            co_return;
        }
        // Cancellation is tested before preemption, so a cancelled validation ends here instead of
        // queuing for the worker again.
        const std::stop_token token = co_await currentStopToken();
        if (token.stop_requested()) throw CancellationError();
        // The local pointer keeps the retired session readable. Only preemption leads to another
        // round; any other failure goes to the caller.
        if (session->storedFailure() == Failure::Case::preempted) continue;
        std::rethrow_exception(error);
    }
}

Task<std::filesystem::path> NativeRecognitionWorkerClient::install(std::string profile,
                                                                   std::filesystem::path directory,
                                                                   std::function<void(double)> onProgress,
                                                                   std::function<Task<void>()> onValidation) {
    auto self = shared_from_this();
    std::vector<PinnedModelFile> files;
    std::optional<std::string> baseURL;
    if (profile == "parakeet-tdt-0.6b-v2") {
        files = PinnedParakeetV2::files();
        baseURL = PinnedParakeetV2::baseURL();
    } else {
        files = PinnedWhisper::files(profile);
    }

    // The closure runs on a pool thread and owns what it needs, including a reference to the
    // client. `profile` and `directory` are copied because validation uses them afterwards.
    auto download = [self, profile, files = std::move(files), baseURL, directory,
                     onProgress = std::move(onProgress)](std::stop_token token) {
        auto progress = [&onProgress](double fraction) {
            if (onProgress) onProgress(fraction);
        };
        auto recordDestination = [&self, &profile](const std::string& host) {
            self->record("speech_model_download_destination", {{"model", profile}, {"host", host}});
        };
        if (self->configuration_.downloadFiles)
            return self->configuration_.downloadFiles(files, baseURL, directory, progress, recordDestination,
                                                      std::move(token));
        return PinnedSpeechDownload::install(files, baseURL, directory, progress, recordDestination,
                                             std::move(token));
    };
    // No worker is reserved during the download, so dictations can use it meanwhile. A failed
    // download throws here, before `onValidation` or any validation.
    co_await offload(std::move(download));
    co_await checkCancellation();
    if (onValidation) co_await onValidation();
    co_await validate(profile, directory);
    co_return directory;
}

} // namespace vell
