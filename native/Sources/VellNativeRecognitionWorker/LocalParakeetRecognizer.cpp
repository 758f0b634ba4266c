/*
 * Turns 16-bit PCM into text with a local Parakeet model, in one final pass over a whole recording
 * or in repeated caption passes over a stream. Both get their models from models(). On the live
 * path, appendLiveAudio() fills captionAudio_, and runCaptionPass() copies a window of it, decodes
 * the copy unlocked and commits only if sessionRevision_ still has the value it started with. A
 * session ends in a fixed order: take its state under the mutex, release the mutex, end the
 * thread, clean up the recognizer.
 */
#include "VellNativeRecognitionWorker/LocalParakeetRecognizer.hpp"

#include "Base/CancellationError.hpp"
#include "Base/UnicodeText.hpp"
#include "Models/PinnedParakeetV2.hpp"
#include "Speech/ShortUtteranceQualityGate.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Text/VellTranscriptPipeline.hpp"
#include "VellNativeRecognitionWorker/WorkerDiagnostics.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <utility>

namespace vell {
namespace {

// Cancellation is polled, so a stop request takes effect at the next call of this, not in the
// middle of a decode.
void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// Runs `action` when the scope ends, however it ends.
template <typename Action> class ScopeExit {
  public:
    // The action runs inside a destructor, so it must not throw: that would end the process.
    // Copying is deleted because a copy would run the action a second time.
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    Action action_;
};

// Reads a little-endian sample: bytes 0x34 0x12 give 0x1234 = 4,660, and 0xFF 0xFF give -1. The
// index counts samples, not bytes, and the caller keeps index * 2 + 1 inside the buffer.
std::int16_t sampleAt(const std::uint8_t* bytes, std::size_t index) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[index * 2]) |
                                     static_cast<std::uint16_t>(bytes[index * 2 + 1] << 8));
}

// Frames of silence for `seconds` at `rate`: rounded half away from zero, never negative; absent
// when the count cannot be a frame count at all.
std::optional<std::uint64_t> silenceFrames(double rate, double seconds) {
    // For example, 0.35 s at 16,000 Hz gives 5,600 frames.
    const double frames = std::round(rate * seconds);
    // NaN is tested first because both comparisons below are false for it, and converting it to an
    // integer is undefined.
    if (std::isnan(frames)) return std::nullopt;
    if (frames <= 0) return 0;
    // Also refuses infinity, and keeps the conversion below within range.
    if (frames > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    return static_cast<std::uint64_t>(frames);
}

// A new error equal to one thrown elsewhere, so that no exception object crosses threads.
SpeechEngineError rebuiltError(SpeechEngineErrorCase errorCase, const std::string& message) {
    // Cases whose factory takes no message drop the text. The last case leaves the switch, so the
    // function returns a value on every path.
    switch (errorCase) {
    case SpeechEngineErrorCase::unavailable:
        return SpeechEngineError::unavailable(message);
    case SpeechEngineErrorCase::unrecognized:
        return SpeechEngineError::unrecognized(message);
    case SpeechEngineErrorCase::emptyRecognition:
        return SpeechEngineError::emptyRecognition();
    case SpeechEngineErrorCase::noSpeech:
        return SpeechEngineError::noSpeech();
    case SpeechEngineErrorCase::speechDetectionUnavailable:
        break;
    }
    return SpeechEngineError::speechDetectionUnavailable();
}

// A failure of the model load as the callers that waited on it see it: an engine error rebuilt,
// anything else as a runtime error.
std::function<void()> copyModelLoadFailure(const std::exception_ptr& failure) {
    // Rethrowing is the way to learn the stored exception's type. The engine error is caught first
    // so that its case is kept. Each returned function holds its own copy of the text, so it does
    // not depend on the original exception any more.
    try {
        std::rethrow_exception(failure);
    } catch (const SpeechEngineError& error) {
        return [errorCase = error.errorCase(), message = std::string(error.what())] {
            throw rebuiltError(errorCase, message);
        };
    } catch (const std::exception& error) {
        return [message = std::string(error.what())] { throw SpeechRuntimeError(message); };
    } catch (...) {
        return [] { throw SpeechRuntimeError("The Parakeet model set could not be loaded."); };
    }
}

std::string trimmed(std::string_view text) {
    return UnicodeText::trimmed(text, UnicodeText::TrimSet::whitespaceAndNewlines);
}

} // namespace

std::shared_ptr<LocalParakeetRecognizer>
LocalParakeetRecognizer::make(ParakeetRuntimeProfile profile, std::filesystem::path directory,
                              std::shared_ptr<LocalSpeechDetector> speechDetector,
                              std::shared_ptr<ParakeetRuntime> runtime, std::vector<PinnedModelFile> files) {
    // make_shared needs a public constructor, which is why a private tag type guards it instead of
    // private access. Shared ownership matters: beginLiveSession() calls weak_from_this(), and
    // without an owning shared_ptr the caption thread would find nothing to run passes on.
    return std::make_shared<LocalParakeetRecognizer>(PrivateTag{}, profile, std::move(directory),
                                                     std::move(speechDetector), std::move(runtime),
                                                     std::move(files));
}

LocalParakeetRecognizer::LocalParakeetRecognizer(PrivateTag, ParakeetRuntimeProfile profile,
                                                 std::filesystem::path directory,
                                                 std::shared_ptr<LocalSpeechDetector> speechDetector,
                                                 std::shared_ptr<ParakeetRuntime> runtime,
                                                 std::vector<PinnedModelFile> files)
    : profile_(profile), modelDirectory_(std::move(directory)), speechDetector_(std::move(speechDetector)),
      runtime_(std::move(runtime)), files_(std::move(files)) {}

LocalParakeetRecognizer::~LocalParakeetRecognizer() {
    // The caption thread may hold the last reference during a pass; it cannot join itself.
    if (updateTask_.joinable()) {
        updateTask_.request_stop();
        // In the detached case the loop touches nothing of this object afterwards: it is static,
        // holds a weak reference, and returns at its next look at the stop token requested above.
        if (updateTask_.get_id() == std::this_thread::get_id())
            updateTask_.detach();
        else
            updateTask_.join();
    }
    // Comes after the join, so that a pass on the caption thread is no longer using the
    // recognizer.
    if (manager_) manager_->cleanUp();
}

std::vector<PinnedModelFile> LocalParakeetRecognizer::defaultFiles() {
    return PinnedParakeetV2::files();
}

SpeechEngineAvailability LocalParakeetRecognizer::availability() {
    if (runtime_->hasModelSet(modelDirectory_, variant)) return SpeechEngineAvailability::ready();
    return SpeechEngineAvailability::unavailable(std::string(downloadFirstMessage));
}

std::shared_ptr<const ParakeetModelSet> LocalParakeetRecognizer::models(std::stop_token stop) {
    // Runs before the shared load is consulted, so a file that fails verification stops the call
    // even when the model set is already in memory.
    for (const PinnedModelFile& file : files_)
        file.verify(modelDirectory_, stop);

    // loadModels() takes no stop token, so a caller's cancellation does not reach into the load
    // itself, which other callers may be waiting for.
    return modelLoad_.get(stop, copyModelLoadFailure, [this] { return loadModels(); });
}

std::shared_ptr<const ParakeetModelSet> LocalParakeetRecognizer::loadModels() {
    return loadModelSet(*runtime_, modelDirectory_);
}

std::shared_ptr<const ParakeetModelSet>
LocalParakeetRecognizer::loadModelSet(ParakeetRuntime& runtime, const std::filesystem::path& directory) {
    // Checked before loading so that a folder without a model set gives the download message and
    // not an error from the runtime.
    if (!runtime.hasModelSet(directory, variant))
        throw SpeechEngineError::unavailable(std::string(downloadFirstMessage));
    auto models = runtime.loadModelSet(directory, variant);
    // A null set becomes an error here, so callers can use the result without a null check.
    if (!models) throw SpeechRuntimeError("The Parakeet runtime gave no model set.");
    return models;
}

RecognitionResult LocalParakeetRecognizer::finalPass(const std::optional<PCM16Audio>& audio,
                                                     std::stop_token stop) {
    {
        // Test and set share one lock hold, so two calls arriving together cannot both pass. The
        // refusal is thrown before the scope guard below exists; otherwise a refused call would
        // clear the flag of the pass that is running.
        std::lock_guard guard(mutex_);
        if (finalPassRunning_) throw SpeechEngineError::unavailable(std::string(passRunningMessage));
        finalPassRunning_ = true;
    }
    ScopeExit passEnds([this] {
        std::lock_guard guard(mutex_);
        finalPassRunning_ = false;
    });
    // Placed after the guard, so a cancelled call also gives the flag back.
    checkCancellation(stop);

    std::optional<MonoBuffer> buffer;
    // One second of 16 kHz mono becomes 5,600 + 16,000 + 16,000 = 37,600 samples. Absent audio and
    // audio that makeMonoBuffer() refuses end in the same error below.
    if (audio) buffer = makeMonoBuffer(*audio, leadingSilenceSeconds, trailingSilenceSeconds);
    if (!buffer) throw SpeechEngineError::unrecognized(std::string(notEnoughAudioMessage));

    // The pass's own recognizer: the live session's is never used here.
    const std::shared_ptr<ParakeetRecognizer> recognizer = runtime_->makeRecognizer();
    if (!recognizer) throw SpeechRuntimeError("The Parakeet runtime gave no recognizer.");
    // Guards run in reverse order of declaration: the recognizer is cleaned up first and the
    // running flag cleared after it, so the next pass cannot start before this one has released
    // its recognizer.
    ScopeExit recognizerEnds([&recognizer] { recognizer->cleanUp(); });
    recognizer->loadModels(models(stop));

    // Sized by the layer count, which is read after the models are loaded, as in
    // beginLiveSession().
    ParakeetDecoderState state = runtime_->makeDecoderState(recognizer->decoderLayerCount());
    // Monotonic: a wall-clock step must not make the decode look longer or negative.
    const auto start = std::chrono::steady_clock::now();
    ParakeetDecodeResult result = recognizer->decode(buffer->samples, buffer->sampleRate, state);

    // Length of the recording itself, without the added silence: 320,000 bytes of 16 kHz mono are
    // 10.0 s and still qualify for the retry. makeMonoBuffer() has already refused a zero rate or
    // channel count, so the divisions are defined.
    const double duration = static_cast<double>(audio->samples.size()) /
                            (2.0 * static_cast<double>(audio->channels)) / audio->sampleRate;
    if (trimmed(result.text).empty() && duration <= shortRecordingSeconds) {
        // Short recordings sometimes come back empty with the lead; try once without it.
        if (auto unpadded = makeMonoBuffer(*audio, 0, trailingSilenceSeconds)) {
            checkCancellation(stop);
            // The retry gets a new decoder state, so it does not start from the one used for the
            // first decode.
            ParakeetDecoderState retryState = runtime_->makeDecoderState(recognizer->decoderLayerCount());
            ParakeetDecodeResult retry =
                recognizer->decode(unpadded->samples, unpadded->sampleRate, retryState);
            WorkerDiagnostics::record(
                "recognition_short_retry",
                {{"model", std::string(modelName)},
                 {"duration_ms", std::to_string(static_cast<std::int64_t>(duration * 1000.0))},
                 {"status", trimmed(retry.text).empty() ? "empty" : "recognized"}});
            // Taken even when the retry is empty too; the checks below then report the empty
            // result.
            result = std::move(retry);
        }
    }
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t milliseconds = std::max<std::int64_t>(0, static_cast<std::int64_t>(elapsed));

    const std::string text = trimmed(result.text);
    // Taken from the recording, not from the padded buffer, so the quality gate does not count the
    // added silence.
    const std::vector<float> samples = monoSamples(*audio);
    // The checks go from the most specific failure on: no text at all has its own error case,
    // while text that is not deliverable or fails the quality gate is reported as unrecognized
    // with its own message.
    if (text.empty()) throw SpeechEngineError::emptyRecognition();
    if (!VellTranscriptPipeline::isDeliverableText(text)) {
        const double ms = static_cast<double>(samples.size()) / audio->sampleRate * 1000.0;
        WorkerDiagnostics::record("recognition_empty",
                                  {{"model", std::string(modelName)},
                                   {"duration_ms", std::to_string(static_cast<std::int64_t>(ms))}});
        throw SpeechEngineError::unrecognized(std::string(notDeliverableMessage));
    }
    if (ShortUtteranceQualityGate::shouldReject(text, samples, audio->sampleRate))
        throw SpeechEngineError::unrecognized(std::string(ShortUtteranceQualityGate::rejectionMessage));
    // Vocabulary correction is not applied in this pass: its outcome is off, and it carries the
    // same text.
    return RecognitionResult(text, true, text, VocabularyCorrection{text, VocabularyCorrectionOutcome::off},
                             milliseconds, 0);
}

void LocalParakeetRecognizer::beginLiveSession(PartialResultHandler onPartial, std::stop_token stop) {
    // Drawn and stored before the slow load. A later start or clearSession() stores another value,
    // which the check after the load detects.
    const Uuid revision = Uuid::random();
    {
        std::lock_guard guard(mutex_);
        sessionRevision_ = revision;
    }
    const std::shared_ptr<ParakeetRecognizer> recognizer = runtime_->makeRecognizer();
    if (!recognizer) throw SpeechRuntimeError("The Parakeet runtime gave no recognizer.");
    int layerCount = 0;
    // Until the recognizer is stored in manager_, no session teardown can reach it, so a failed
    // load has to clean it up here.
    try {
        recognizer->loadModels(models(stop));
        layerCount = recognizer->decoderLayerCount();
    } catch (...) {
        recognizer->cleanUp();
        throw;
    }

    std::jthread previousLoop;
    std::shared_ptr<ParakeetRecognizer> previousManager;
    {
        std::lock_guard guard(mutex_);
        // The last point at which this start can be dropped. The test and the installation below
        // share one lock hold, so another start cannot slip in between.
        if (sessionRevision_ != revision || stop.stop_requested()) {
            // Superseded while loading: this start leaves no trace.
            recognizer->cleanUp();
            throw CancellationError();
        }
        // Moved out before updateTask_ is assigned again. Assigning over a running jthread would
        // join it while the mutex is held, and its pass may be waiting for that mutex: a deadlock.
        previousLoop = std::move(updateTask_);
        previousManager = std::move(manager_);
        manager_ = recognizer;
        decoderLayerCount_ = layerCount;
        onPartial_ = std::move(onPartial);
        // Everything from here to the agreement engine belongs to one session's timeline, where
        // sample 0 is the first live sample, so it is reset together.
        lastPartialText_.clear();
        captionAudio_.clear();
        trimmedCaptionSamples_ = 0;
        lastCaptionPassSample_ = 0;
        captionPassRunning_ = false;
        wordAgreement_.reset();
        // The thread may start at once, but its pass needs the mutex and so sees the session only
        // when it is complete. The jthread supplies its own stop token as the loop's first
        // argument.
        updateTask_ = std::jthread(captionLoop, weak_from_this());
    }
    // A session this one replaced is ended here, outside the lock its loop may be waiting for.
    endSession(std::move(previousLoop), std::move(previousManager));
}

void LocalParakeetRecognizer::appendLiveAudio(const PCM16Audio& chunk, std::stop_token) {
    std::lock_guard guard(mutex_);
    if (!manager_) throw SpeechEngineError::unavailable(std::string(sessionNotReadyMessage));
    // Written so that a rate that is not a number is refused as well.
    if (!(std::fabs(chunk.sampleRate - liveSampleRate) < 1))
        throw SpeechEngineError::unavailable(std::string(unsupportedFormatMessage));
    const std::vector<float> samples = monoSamples(chunk);
    // Reached for a chunk of fewer than two bytes.
    if (samples.empty()) throw SpeechEngineError::unavailable(std::string(unreadableAudioMessage));
    captionAudio_.insert(captionAudio_.end(), samples.begin(), samples.end());
    // Keeps the newest audio. With 320,000 samples kept and 1,600 added, the oldest 1,600 go and
    // the trimmed count rises by 1,600. The trimmed count plus the kept size therefore stays the
    // number of samples received, which runCaptionPass() relies on.
    if (captionAudio_.size() > maximumCaptionSamples) {
        const std::size_t drop = captionAudio_.size() - maximumCaptionSamples;
        captionAudio_.erase(captionAudio_.begin(), captionAudio_.begin() + static_cast<std::ptrdiff_t>(drop));
        trimmedCaptionSamples_ += static_cast<std::int64_t>(drop);
    }
}

RecognitionResult LocalParakeetRecognizer::finishLiveSession(std::stop_token stop) {
    {
        std::lock_guard guard(mutex_);
        if (!manager_) throw SpeechEngineError::unavailable(std::string(sessionNotReadyMessage));
    }
    // The session is gone even though the call then fails: with the not-enough-audio message, or
    // earlier if another final pass is running or the token has fired.
    clearSession();
    return finalPass(std::nullopt, stop);
}

void LocalParakeetRecognizer::cancelLiveSession() noexcept {
    clearSession();
}

// Replaces the revision even when no session is installed, so a beginLiveSession() that is still
// loading is cancelled as well.
void LocalParakeetRecognizer::clearSession() noexcept {
    std::jthread loop;
    std::shared_ptr<ParakeetRecognizer> recognizer;
    {
        std::lock_guard guard(mutex_);
        takeSession(loop, recognizer);
    }
    // The loop may be waiting for the lock: stop and join it only once the lock is released.
    endSession(std::move(loop), std::move(recognizer));
}

bool LocalParakeetRecognizer::clearLiveSession() noexcept {
    std::jthread loop;
    std::shared_ptr<ParakeetRecognizer> recognizer;
    {
        std::lock_guard guard(mutex_);
        // A first start that is still loading has no manager_ yet: it is left to go on, unlike in
        // clearSession().
        if (!manager_) return false;
        takeSession(loop, recognizer);
    }
    endSession(std::move(loop), std::move(recognizer));
    return true;
}

void LocalParakeetRecognizer::takeSession(std::jthread& loop,
                                          std::shared_ptr<ParakeetRecognizer>& recognizer) {
    // The new revision makes a pass already decoding discard its result when it next takes the
    // lock.
    sessionRevision_ = Uuid::random();
    // Moving leaves both members empty, so a second call finds nothing to end.
    loop = std::move(updateTask_);
    recognizer = std::move(manager_);
    onPartial_ = nullptr;
    lastPartialText_.clear();
    decoderLayerCount_ = 0;
    // Assigning a fresh vector releases the memory, up to 320,000 floats; clear() would keep the
    // capacity.
    captionAudio_ = std::vector<float>();
    trimmedCaptionSamples_ = 0;
    lastCaptionPassSample_ = 0;
    captionPassRunning_ = false;
    wordAgreement_.reset();
}

void LocalParakeetRecognizer::endSession(std::jthread loop,
                                         std::shared_ptr<ParakeetRecognizer> recognizer) noexcept {
    if (loop.joinable()) {
        loop.request_stop();
        // Captions are delivered on the caption thread, so a callback that ends the session
        // arrives here on the very thread to be joined. Its decode is over by then, and the
        // requested stop ends the loop once the callback returns.
        if (loop.get_id() == std::this_thread::get_id())
            loop.detach();
        else
            loop.join();
    }
    // Only after the loop has ended, so no decode runs on a recognizer being cleaned up.
    if (recognizer) recognizer->cleanUp();
}

void LocalParakeetRecognizer::captionLoop(std::stop_token stop, std::weak_ptr<LocalParakeetRecognizer> weak) {
    // Protects no data; the condition variable just needs a lock to wait with.
    std::mutex sleepMutex;
    std::condition_variable_any sleeper;
    while (!stop.stop_requested()) {
        {
            std::unique_lock sleeping(sleepMutex);
            const auto period = std::chrono::duration<double>(captionLoopPeriodSeconds);
            // The predicate is constantly false, so the wait lasts the whole period unless a stop
            // request wakes it. wait_for() then returns false in both cases, and the second test
            // is what tells a stop from a timeout.
            if (sleeper.wait_for(sleeping, stop, period, [] { return false; }) || stop.stop_requested())
                return;
        }
        // The strong reference lives only for the pass, so the sleeping thread does not keep the
        // recognizer object alive.
        if (const auto recognizer = weak.lock()) recognizer->runCaptionPass(stop);
    }
}

// Works in three steps: copy what is needed under the mutex, check for speech and decode without
// it, then commit under it again. Once captionPassRunning_ is set, every exit with an unchanged
// revision has to clear it, or later passes would return at once.
void LocalParakeetRecognizer::runCaptionPass(std::stop_token stop) {
    std::vector<float> window;
    Uuid revision;
    std::shared_ptr<ParakeetRecognizer> recognizer;
    int layerCount = 0;
    std::int64_t total = 0;
    std::int64_t windowStart = 0;
    {
        std::lock_guard guard(mutex_);
        if (captionPassRunning_ || !manager_) return;
        // Counted from the start of the session, so it does not shrink when old audio is dropped.
        total = trimmedCaptionSamples_ + static_cast<std::int64_t>(captionAudio_.size());
        // If the last pass ended at sample 16,000, a total of 20,000 is too early (4,000 new) and
        // 20,800 is enough.
        if (total < minimumCaptionPassSamples || total - lastCaptionPassSample_ < minimumCaptionPassSamples)
            return;
        // Starts at the first unconfirmed word if there is one, otherwise where the confirmed text
        // ends. Both are seconds of session time.
        const double startTime = wordAgreement_.hypothesisStartTime() > 0
                                     ? wordAgreement_.hypothesisStartTime()
                                     : wordAgreement_.confirmedEndTime();
        const std::int64_t start =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(startTime * liveSampleRate));
        // Converts a session position to an index into the kept audio: 2.5 s is sample 40,000, and
        // with 32,000 samples trimmed the window starts at index 8,000.
        const std::int64_t relative = start - trimmedCaptionSamples_;
        if (relative < 0) {
            if (captionAudio_.empty()) return;
            // The start was dropped by the 20 s bound: the window begins at the first kept sample,
            // and its word times count from there.
            window = captionAudio_;
            windowStart = trimmedCaptionSamples_;
        } else if (relative >= static_cast<std::int64_t>(captionAudio_.size())) {
            // The start lies at or past the end of the audio, so nothing is left to decode. The
            // running flag is not set yet, so a plain return is enough.
            return;
        } else {
            window.assign(captionAudio_.begin() + static_cast<std::ptrdiff_t>(relative), captionAudio_.end());
            windowStart = start;
        }
        // Taken in the same lock hold as the window, so audio, recognizer and revision belong
        // together. The shared pointer keeps the recognizer object alive while the mutex is
        // released.
        revision = sessionRevision_;
        recognizer = manager_;
        layerCount = decoderLayerCount_;
        captionPassRunning_ = true;
    }
    // Adds one second of silence to the copy only; captionAudio_ and the sample counts stay as
    // they are.
    window.resize(window.size() + captionTailSilenceSamples, 0.0f);

    // Ends the pass without a caption; the next tick tries again with the audio received by then.
    const auto abandon = [&] {
        // lastCaptionPassSample_ is left alone, so the same audio still counts as new on the next
        // tick. With another revision the flag is no longer this pass's to clear.
        std::lock_guard guard(mutex_);
        if (sessionRevision_ == revision) captionPassRunning_ = false;
    };
    try {
        // A missing detector is handled like a failed check: no caption is made. Catching
        // everything confines the failure to this pass, since an exception leaving the thread's
        // function would end the process.
        if (!speechDetector_) throw SpeechEngineError::speechDetectionUnavailable();
        speechDetector_->requireSpeech(std::span<const float>(window), stop);
    } catch (...) {
        abandon();
        return;
    }
    {
        std::lock_guard guard(mutex_);
        // Saves a decode whose result would be dropped. Whoever changed the revision owns the
        // running flag, so it is not cleared here.
        if (sessionRevision_ != revision) return;
    }
    if (stop.stop_requested()) return abandon();

    ParakeetDecodeResult result;
    try {
        // A new state for each pass, because successive windows can overlap and each is decoded
        // from its own beginning.
        ParakeetDecoderState state = runtime_->makeDecoderState(layerCount);
        result = recognizer->decode(window, liveSampleRate, state);
    } catch (...) {
        abandon();
        return;
    }

    std::optional<RecognitionResult> caption;
    PartialResultHandler deliver;
    {
        std::lock_guard guard(mutex_);
        if (sessionRevision_ != revision) return;
        if (stop.stop_requested()) {
            captionPassRunning_ = false;
            return;
        }
        // Uses the total from when the window was copied. If 3,200 samples arrived during the
        // decode, they count as new and the next pass needs only 1,600 more.
        lastCaptionPassSample_ = total;
        if (result.tokenTimings && !result.tokenTimings->empty()) {
            // Word times are relative to the window; the offset moves them to session time. A
            // window starting at sample 40,000 adds 2.5 s.
            const double offset = static_cast<double>(windowStart) / liveSampleRate;
            const std::vector<VellTimedWord> words = VellTimedWord::words(*result.tokenTimings, offset);
            // Has to come before trimCaptionAudio(), which cuts at the hypothesis start as it
            // stands after these words are processed.
            caption = emitPartial(wordAgreement_.process(words, result.confidence).text);
            trimCaptionAudio();
        } else {
            // Without token times there are no words to compare, so the text is shown as decoded
            // and no audio is trimmed.
            caption = emitPartial(result.text);
        }
        captionPassRunning_ = false;
        // Copied under the mutex because ending the session clears the member. The call itself
        // comes after the release, so the callback may call back into this object without
        // deadlocking.
        if (caption) deliver = onPartial_;
    }
    if (caption && deliver) deliver(*caption);
}

std::optional<RecognitionResult> LocalParakeetRecognizer::emitPartial(std::string_view text) {
    const std::string caption = trimmed(text);
    // An empty text does not reset the stored caption, so the same caption after an empty pass is
    // still not sent again.
    if (caption.empty() || caption == lastPartialText_) return std::nullopt;
    lastPartialText_ = caption;
    return RecognitionResult(caption, false, std::nullopt, std::nullopt, 0, 0);
}

void LocalParakeetRecognizer::trimCaptionAudio() {
    const std::int64_t target = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(wordAgreement_.hypothesisStartTime() * liveSampleRate));
    // With a hypothesis start of 2.5 s (sample 40,000) and 32,000 samples already trimmed, 8,000
    // more go. Zero or less means the audio before that point has already been dropped.
    const std::int64_t drop = target - trimmedCaptionSamples_;
    if (drop <= 0) return;
    // Bounded by what is kept, so the erase stays in range. The trimmed count then grows by the
    // number really erased, not by the number asked for.
    const auto count = static_cast<std::int64_t>(
        std::min<std::size_t>(static_cast<std::size_t>(drop), captionAudio_.size()));
    captionAudio_.erase(captionAudio_.begin(), captionAudio_.begin() + static_cast<std::ptrdiff_t>(count));
    trimmedCaptionSamples_ += count;
}

int LocalParakeetRecognizer::modelLoadWaiters() const {
    return modelLoad_.waiters();
}

LocalParakeetRecognizer::CaptionAudioStatus LocalParakeetRecognizer::captionAudioStatus() const {
    // One lock hold, so the four values describe the same moment.
    std::lock_guard guard(mutex_);
    return {captionAudio_.size(), trimmedCaptionSamples_, lastCaptionPassSample_, manager_ != nullptr};
}

bool LocalParakeetRecognizer::shouldRejectUnexpectedScript(std::string_view text) {
    std::int64_t latin = 0;
    std::int64_t other = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's UTF-8 macros take 32-bit offsets, so only the first INT32_MAX bytes of a longer text
    // are examined.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    for (std::int32_t at = 0; at < length;) {
        UChar32 scalar = 0;
        U8_NEXT(bytes, at, length, scalar);
        // U8_NEXT gives a negative value for ill-formed bytes and still advances, so they are
        // skipped without stalling the loop.
        if (scalar < 0) continue;
        if ((U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK)) == 0) continue;
        // Code points 65 to 122 include a few signs such as the underscore, but the category test
        // above has already removed them. A combining accent (U+0301) is a mark outside both
        // ranges and counts as other.
        if ((scalar >= 65 && scalar <= 122) || (scalar >= 192 && scalar <= 591))
            ++latin;
        else
            ++other;
    }
    // A tie is not rejected: two Latin and two Cyrillic letters give false, as does a text without
    // letters.
    return other > latin;
}

std::vector<float> LocalParakeetRecognizer::monoSamples(const PCM16Audio& audio) {
    // An odd last byte is ignored: five bytes give two samples, one byte gives none.
    const std::size_t count = audio.samples.size() / 2;
    std::vector<float> samples(count);
    const std::uint8_t* bytes = audio.samples.data();
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = std::clamp(static_cast<float>(sampleAt(bytes, i)) / 32'767.0f, -1.0f, 1.0f);
    return samples;
}

std::optional<LocalParakeetRecognizer::MonoBuffer>
LocalParakeetRecognizer::makeMonoBuffer(const PCM16Audio& audio, double leadingSilenceSeconds,
                                        double trailingSilenceSeconds) {
    // Written as a negated comparison so that a NaN rate is refused too.
    if (!(audio.sampleRate > 0) || audio.channels < 1) return std::nullopt;
    if (audio.samples.size() % 2 != 0) return std::nullopt;
    const auto leading = silenceFrames(audio.sampleRate, leadingSilenceSeconds);
    const auto trailing = silenceFrames(audio.sampleRate, trailingSilenceSeconds);
    if (!leading || !trailing) return std::nullopt;
    const auto channels = static_cast<std::size_t>(audio.channels);
    // An incomplete last frame is left out: ten bytes of stereo are two frames, and the last two
    // bytes are not used.
    const std::size_t frames = audio.samples.size() / (2 * channels);
    if (frames < 1) return std::nullopt;
    // Each silence count fits in 32 bits, so the 64-bit sum cannot wrap before it is checked.
    const std::uint64_t capacity = *leading + frames + *trailing;
    if (capacity > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

    MonoBuffer buffer;
    buffer.sampleRate = audio.sampleRate;
    try {
        // The zero fill provides both silences; the loops below write only the frames between
        // them. Running out of memory is reported like audio that cannot be represented.
        buffer.samples.assign(static_cast<std::size_t>(capacity), 0.0f);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    const std::uint8_t* bytes = audio.samples.data();
    float* out = buffer.samples.data() + *leading;
    if (channels == 1) {
        for (std::size_t frame = 0; frame < frames; ++frame)
            out[frame] = static_cast<float>(sampleAt(bytes, frame)) / 32'767.0f;
    } else {
        for (std::size_t frame = 0; frame < frames; ++frame) {
            // Stereo samples 16,384 and 0 average to about 0.25. Scaling is by 32,767, so a sample
            // of -32,768 comes out slightly below -1.
            float sum = 0;
            for (std::size_t channel = 0; channel < channels; ++channel)
                sum += static_cast<float>(sampleAt(bytes, frame * channels + channel)) / 32'767.0f;
            out[frame] = sum / static_cast<float>(channels);
        }
    }
    return buffer;
}

} // namespace vell
