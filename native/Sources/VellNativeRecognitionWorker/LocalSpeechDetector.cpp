/*
 * Decides whether audio holds speech by checking the model files, loading the model once and
 * scoring the samples chunk by chunk. Both requireSpeech() overloads check their own input format,
 * then wrap the audio in a source that detect() pulls floats from, so the loop exists once.
 * detect() calls prepare() before anything else, takes its own reference to the shared model and
 * hands the stream state of each chunk to the next. A normal return means speech was found;
 * silence is reported as the noSpeech error.
 */
#include "VellNativeRecognitionWorker/LocalSpeechDetector.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/CancellationError.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Speech/SpeechDetectionPolicy.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vell {
namespace {

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

} // namespace

LocalSpeechDetector::LocalSpeechDetector(std::filesystem::path resourceDirectory,
                                         std::shared_ptr<VoiceActivityRuntime> runtime,
                                         std::vector<PinnedModelFile> files)
    : resourceDirectory_(std::move(resourceDirectory)), runtime_(std::move(runtime)),
      files_(std::move(files)) {}

std::filesystem::path LocalSpeechDetector::bundledDirectory() {
    return ApplicationFolder::shareDirectory() / "SpeechDetection";
}

std::vector<PinnedModelFile> LocalSpeechDetector::defaultFiles() {
    return PinnedSpeechDetector::files();
}

void LocalSpeechDetector::prepare(std::stop_token stop) {
    try {
        checkCancellation(stop);
        for (const PinnedModelFile& file : files_)
            file.verify(resourceDirectory_, stop);
        {
            // Once the model is loaded, callers leave here without waiting for modelMutex_, which
            // another check may be holding for a whole chunk.
            std::lock_guard guard(mutex_);
            if (manager_) return;
        }
        {
            // Lock order is modelMutex_ first, then mutex_. The block above has already released
            // mutex_, and taking modelMutex_ while holding mutex_ could deadlock against this
            // path. manager_ has to be read again because another caller may have finished the
            // load during the wait.
            std::lock_guard running(modelMutex_);
            bool loaded = false;
            {
                std::lock_guard guard(mutex_);
                loaded = manager_ != nullptr;
            }
            // Whoever got here first after verification loads; the rest find its model.
            if (!loaded) {
                if (!runtime_) throw SpeechEngineError::speechDetectionUnavailable();
                VoiceActivityConfiguration configuration;
                configuration.threshold = SpeechDetectionPolicy::threshold;
                configuration.cpuOnly = true;
                configuration.debugOutput = false;
                auto model = runtime_->load(resourceDirectory_ / std::string(PinnedSpeechDetector::modelName),
                                            configuration);
                // A throw or an empty result leaves manager_ unset, so the next prepare() tries
                // the load again.
                if (!model) throw SpeechEngineError::speechDetectionUnavailable();
                std::lock_guard guard(mutex_);
                manager_ = std::move(model);
            }
        }
        checkCancellation(stop);
    } catch (const CancellationError&) {
        // This handler must stand before the catch-all, which would otherwise report a
        // cancellation as speechDetectionUnavailable.
        throw;
    } catch (...) {
        throw SpeechEngineError::speechDetectionUnavailable();
    }
}

void LocalSpeechDetector::requireSpeech(const PCM16Audio& audio, std::stop_token stop) {
    RecognitionResourcePolicy::validatePCM(audio);
    checkCancellation(stop);
    if (!SpeechDetectionPolicy::hasSignal(audio)) throw SpeechEngineError::noSpeech();
    const std::uint8_t* bytes = audio.samples.data();
    const std::size_t count = audio.samples.size() / 2;
    // The source borrows the audio's bytes without copying them. That holds because detect() calls
    // it only before returning and does not keep it.
    detect(
        count,
        [bytes, count](std::size_t start, std::span<float> chunk) {
            // count - start cannot wrap, because detect() stops before start reaches count. With
            // 5,000 samples the first call takes 4,096 and the second takes 904.
            const std::size_t taken = std::min(chunk.size(), count - start);
            for (std::size_t i = 0; i < taken; ++i) {
                const std::size_t at = (start + i) * 2;
                // Samples are little-endian, and the cast to a signed type restores the sign:
                // bytes 0x00 0x80 form 0x8000, which is -32,768 and becomes -1.0.
                const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at]) |
                                                             static_cast<std::uint16_t>(bytes[at + 1] << 8));
                chunk[i] = static_cast<float>(value) / pcmScale;
            }
            return taken;
        },
        stop);
}

void LocalSpeechDetector::requireSpeech(std::span<const float> samples, std::stop_token stop) {
    if (samples.empty() || samples.size() > maximumSamples)
        throw SpeechEngineError::speechDetectionUnavailable();
    // The finite test is needed beside the range test: NaN compares false with everything, so
    // fabs(sample) > 1.0f alone would let it through.
    for (const float sample : samples)
        if (!std::isfinite(sample) || std::fabs(sample) > 1.0f)
            throw SpeechEngineError::speechDetectionUnavailable();
    detect(
        samples.size(),
        [samples](std::size_t start, std::span<float> chunk) {
            const std::size_t taken = std::min(chunk.size(), samples.size() - start);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), taken, chunk.begin());
            return taken;
        },
        stop);
}

void LocalSpeechDetector::detect(std::size_t count, const ChunkSource& source, std::stop_token stop) {
    prepare(stop);
    std::shared_ptr<VoiceActivityModel> model;
    {
        // Copying the pointer under mutex_ lets the loop use the model without holding that mutex.
        std::lock_guard guard(mutex_);
        model = manager_;
    }
    if (!model) throw SpeechEngineError::speechDetectionUnavailable();

    VoiceActivityStreamState state;
    try {
        std::lock_guard running(modelMutex_);
        state = model->initialState();
    } catch (...) {
        throw SpeechEngineError::speechDetectionUnavailable();
    }
    // Without this check an empty input would still send one chunk of pure zero padding through
    // the model.
    if (count < 1) throw SpeechEngineError::noSpeech();

    std::vector<float> chunk(chunkSamples);
    // The end test sits at the bottom so that the last chunk is judged first. With 8,192 samples,
    // start 0 goes on and start 4,096 ends the loop, so exactly two chunks run.
    for (std::size_t start = 0;; start += chunkSamples) {
        bool speech = false;
        try {
            checkCancellation(stop);
            const std::size_t taken = source(start, chunk);
            // The buffer is reused, so a short last chunk would otherwise carry samples of the
            // previous chunk in its tail.
            std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(taken), chunk.end(), 0.0f);
            VoiceActivityModel::ChunkResult result;
            {
                std::lock_guard running(modelMutex_);
                result = model->process(chunk, state);
            }
            // A stop that arrives while the model runs wins over the result just computed.
            checkCancellation(stop);
            speech = SpeechDetectionPolicy::isSpeech(result.probability);
            state = std::move(result.state);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            throw SpeechEngineError::speechDetectionUnavailable();
        }
        // Both outcomes are decided outside the try block; thrown inside it, noSpeech would be
        // turned into speechDetectionUnavailable by the catch-all.
        if (speech) return;
        if (start + chunkSamples >= count) throw SpeechEngineError::noSpeech();
    }
}

} // namespace vell
