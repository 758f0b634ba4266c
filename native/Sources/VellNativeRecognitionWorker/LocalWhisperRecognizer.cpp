/*
 * Turns one complete recording into a recognition result, using a Whisper runtime that all callers
 * share. transcribeFinalAudio() checks the format and length, mixes the audio to mono, obtains the
 * runtime, decodes under a mutex, and then joins, trims and checks the text. The audio checks come
 * first, so a refused recording costs neither file verification nor a model load. Loading goes
 * through load_, and copyWhisperLoadFailure() prepares a failed load's error for the callers that
 * waited on it.
 */
#include "VellNativeRecognitionWorker/LocalWhisperRecognizer.hpp"

#include "Base/CancellationError.hpp"
#include "Base/UnicodeText.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/PinnedWhisper.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Text/VellTranscriptPipeline.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <utility>

namespace vell {
namespace {

// A thrower of copies of the error in flight, for the callers that waited on a load.
template <typename Error> std::function<void()> copier(const Error& error) {
    // The error is captured by value, so it can be thrown after the original exception is gone,
    // and each call throws an object of its own. Error must be the concrete type caught, since
    // copying through a base class would slice it.
    return [error] { throw Error(error); };
}

// A failure of the load as the callers that waited on it see it: the model, engine, cancellation
// and file-system errors as they are, anything else as a runtime error.
std::function<void()> copyWhisperLoadFailure(const std::exception_ptr& failure) {
    // Rethrowing is the way to recover the type behind an exception_ptr. The order of the handlers
    // matters: filesystem_error derives from std::exception, so placed after it, the waiting
    // callers would get only its message in a SpeechRuntimeError.
    try {
        std::rethrow_exception(failure);
    } catch (const PinnedModelError& error) {
        return copier(error);
    } catch (const SpeechEngineError& error) {
        return copier(error);
    } catch (const CancellationError& error) {
        return copier(error);
    } catch (const std::filesystem::filesystem_error& error) {
        return copier(error);
    } catch (const std::exception& error) {
        // The text is copied into a string because the pointer from what() is valid only as long
        // as the exception object lives.
        return [message = std::string(error.what())] { throw SpeechRuntimeError(message); };
    } catch (...) {
        return [] { throw SpeechRuntimeError("The Whisper runtime could not be loaded."); };
    }
}

} // namespace

WhisperDecodingOptions LocalWhisperRecognizer::decodingOptions() {
    // The defaults of the struct are the final pass's options; spelled out where they matter.
    WhisperDecodingOptions options;
    options.task = WhisperTask::transcribe;
    options.language = std::nullopt;
    options.detectLanguage = std::nullopt;
    // Five fallback steps of 0.2 from a start of 0 reach 1.0, so these three values need to be
    // changed together.
    options.temperature = 0.0f;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.usePrefillPrompt = true;
    options.usePrefillCache = true;
    options.skipSpecialTokens = false;
    options.withoutTimestamps = true;
    options.wordTimestamps = false;
    options.clipTimestamps.clear();
    options.windowClipTime = 1.0f;
    options.suppressBlank = false;
    options.suppressTokens.clear();
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;
    options.concurrentWorkerCount = 1;
    options.chunkByVoiceActivity = false;
    options.verbose = false;
    return options;
}

LocalWhisperRecognizer::LocalWhisperRecognizer(std::string profileID, std::filesystem::path directory,
                                               WhisperRuntimeFactory factory, WhisperPacks packs)
    : profileID_(std::move(profileID)), directory_(std::move(directory)), factory_(std::move(factory)),
      packs_(std::move(packs)) {}

WhisperPacks LocalWhisperRecognizer::defaultPacks() {
    return PinnedWhisper::packs();
}

std::shared_ptr<PinnedWhisperRuntime> LocalWhisperRecognizer::runtime(std::stop_token stop) {
    const auto pack = packs_.find(profileID_);
    // A profile without a pack is refused before a file is read. Verification then runs outside
    // load_, so a caller that finds the runtime already loaded has still checked the files.
    if (pack == packs_.end()) throw PinnedModelError::invalidResponse();
    for (const PinnedModelFile& file : pack->second)
        file.verify(directory_, stop);

    return load_.get(stop, copyWhisperLoadFailure, [this, &stop] { return loadRuntime(stop); });
}

std::shared_ptr<PinnedWhisperRuntime> LocalWhisperRecognizer::loadRuntime(std::stop_token stop) {
    auto loaded = PinnedWhisperRuntime::load(profileID_, directory_, factory_, packs_, std::move(stop));
    // An empty pointer must count as a failed load, because transcribeFinalAudio() dereferences
    // the runtime without testing it.
    if (!loaded) throw SpeechRuntimeError("The Whisper runtime could not be loaded.");
    return loaded;
}

int LocalWhisperRecognizer::loadWaiters() const {
    return load_.waiters();
}

std::vector<float> LocalWhisperRecognizer::monoSamples(const PCM16Audio& audio) {
    if (audio.channels < 1) return {};
    const auto channels = static_cast<std::size_t>(audio.channels);
    // Integer division keeps whole frames only: 10 bytes of stereo at 4 bytes a frame give 2
    // frames, and the last 2 bytes are never read.
    const std::size_t frames = audio.samples.size() / (channels * 2);
    std::vector<float> samples(frames);
    const std::uint8_t* bytes = audio.samples.data();
    for (std::size_t frame = 0; frame < frames; ++frame) {
        double sum = 0;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            const std::size_t at = (frame * channels + channel) * 2;
            const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at]) |
                                                         static_cast<std::uint16_t>(bytes[at + 1] << 8));
            // Dividing by 32,767 maps the largest positive value to exactly 1.0 but takes -32,768
            // slightly below -1.0, which is why the mean is clamped. A stereo frame of 32,767 and
            // 0 gives 0.5.
            sum += static_cast<double>(value) / 32'767.0;
        }
        samples[frame] = static_cast<float>(std::clamp(sum / static_cast<double>(channels), -1.0, 1.0));
    }
    return samples;
}

RecognitionResult LocalWhisperRecognizer::transcribeFinalAudio(const std::optional<PCM16Audio>& audio,
                                                               std::stop_token stop) {
    if (!audio) throw SpeechEngineError::unrecognized(std::string(notEnoughAudioMessage));
    // Written so that a rate that is not a number is refused too.
    if (!(std::fabs(audio->sampleRate - sampleRate) < 1.0))
        throw SpeechEngineError::unavailable(std::string(unsupportedFormatMessage));
    const std::vector<float> samples = monoSamples(*audio);
    // Audio with no channels also ends here, since monoSamples() returns an empty vector for it.
    if (samples.size() < minimumSamples)
        throw SpeechEngineError::unrecognized(std::string(notEnoughAudioMessage));

    // Monotonic: a wall-clock step must not make the pass look longer or negative.
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<PinnedWhisperRuntime> loaded = runtime(stop);
    std::vector<WhisperTranscriptionResult> results;
    {
        // The lock is taken only after runtime() has returned, so one caller's verification or
        // load does not hold up another's decoding. Time spent waiting for the lock counts towards
        // the reported duration.
        std::lock_guard guard(transcribeMutex_);
        results = loaded->transcribe(samples, decodingOptions());
    }

    std::string joined;
    for (std::size_t index = 0; index < results.size(); ++index) {
        if (index > 0) joined += ' ';
        joined += results[index].text;
    }
    // Trimming comes before the check, so the text that is judged is exactly the text that is
    // returned. An empty result list takes the same path with an empty string.
    const std::string text = UnicodeText::trimmed(joined);
    if (!VellTranscriptPipeline::isDeliverableText(text))
        throw SpeechEngineError::unrecognized(std::string(notDeliverableMessage));

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::int64_t milliseconds = std::max<std::int64_t>(0, elapsed.count());
    // The same text is passed in all three places, with the outcome off, because no vocabulary
    // correction runs on this path.
    return RecognitionResult(text, true, text, VocabularyCorrection{text, VocabularyCorrectionOutcome::off},
                             milliseconds, 0);
}

} // namespace vell
