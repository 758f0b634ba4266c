#include "VellPlatform/SpeechRuntime/WhisperCoreMLRuntime.hpp"

#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <utility>

namespace vell {
namespace {

// What the padding mask holds for the cache positions a step must not attend to.
constexpr float kMaskedKey = -10'000.0f;

[[noreturn]] void refuse(const std::string& what) {
    throw SpeechRuntimeError("The Whisper model folder is not usable: " + what + ".");
}

std::string describe(const MILNamedType& value) {
    return "'" + value.name + "' " + value.type.text();
}

const MILNamedType* findNamed(const std::vector<MILNamedType>& values, std::string_view name) {
    const auto found =
        std::find_if(values.begin(), values.end(), [name](const MILNamedType& v) { return v.name == name; });
    return found == values.end() ? nullptr : &*found;
}

bool isFloatTensor(const MILType& type) {
    return !type.unknownRank && (type.dtype == MLDataType::float16 || type.dtype == MLDataType::float32);
}

bool fixedShape(const MILType& type) {
    return !type.unknownRank &&
           std::all_of(type.shape.begin(), type.shape.end(), [](int64_t d) { return d > 0; });
}

// [1, channels, 1, frames], every dimension known.
bool isChannelsFirstSequence(const MILType& type) {
    return isFloatTensor(type) && fixedShape(type) && type.shape.size() == 4 && type.shape[0] == 1 &&
           type.shape[2] == 1;
}

std::shared_ptr<const CoreMLModel> loadProgram(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path path = folder / (name + ".mlmodelc");
    try {
        return CoreMLModel::load(path);
    } catch (const CoreMLProgramError& error) {
        throw SpeechRuntimeError(name + ": " + error.what());
    } catch (const std::filesystem::filesystem_error& error) {
        throw SpeechRuntimeError(name + ": " + error.what());
    }
}

std::map<std::string, MLTensor> run(const CoreMLModel& model, const std::string& name,
                                    const std::map<std::string, MLTensor>& inputs,
                                    const CoreMLModel::BoundInputs* bound = nullptr) {
    try {
        return bound ? model.predict(inputs, *bound) : model.predict(inputs);
    } catch (const CoreMLProgramError& error) {
        throw SpeechRuntimeError(name + ": " + error.what());
    }
}

// log of the softmax of `logits` at `index`, in double.
double logSoftmaxAt(const std::vector<float>& logits, std::size_t index) {
    const float top = *std::max_element(logits.begin(), logits.end());
    if (!std::isfinite(top)) return -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (const float v : logits)
        if (std::isfinite(v)) sum += std::exp(static_cast<double>(v) - top);
    return static_cast<double>(logits[index]) - top - std::log(sum);
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

// MARK: - Programs and their layout

struct WhisperCoreMLRuntime::Programs {
    std::shared_ptr<const CoreMLModel> mel;
    std::shared_ptr<const CoreMLModel> encoder;
    std::shared_ptr<const CoreMLModel> decoder;
    MILNamedType melInput;
    std::string melOutput;
    std::string encoderInput;
    std::string encoderOutput;
    std::size_t windowSamples = 0;
    // Decoder inputs' types, and the cache's geometry: [1, cacheWidth, 1, cacheLength].
    std::map<std::string, MILType> decoderInputs;
    int64_t cacheWidth = 0;
    int64_t cacheLength = 0;
    int vocabulary = 0;
};

// The caches and per-step inputs of one decoding, kept between steps in the form the decoder reads.
struct WhisperCoreMLRuntime::DecoderState {
    std::map<std::string, MLTensor> inputs;
    int64_t position = -1;
};

namespace {

void checkMel(const CoreMLModel& mel, MILNamedType& input, std::string& output, std::size_t& samples) {
    if (mel.inputs().size() != 1 || mel.outputs().size() != 1)
        refuse("MelSpectrogram must take one input and give one output");
    input = mel.inputs()[0];
    if (!isFloatTensor(input.type) || !fixedShape(input.type) || input.type.shape.size() != 1)
        refuse("MelSpectrogram's input " + describe(input) + " is not a fixed run of samples");
    samples = static_cast<std::size_t>(input.type.shape[0]);
    if (!isChannelsFirstSequence(mel.outputs()[0].type))
        refuse("MelSpectrogram's output " + describe(mel.outputs()[0]) + " is not [1, bins, 1, frames]");
    output = mel.outputs()[0].name;
}

} // namespace

WhisperCoreMLRuntime::WhisperCoreMLRuntime(WhisperRuntimeConfiguration configuration)
    : configuration_(std::move(configuration)) {
    if (configuration_.download)
        throw SpeechRuntimeError("The Whisper runtime works only from a local model folder.");
    if (configuration_.load) loadModels(configuration_.prewarm);
}

WhisperCoreMLRuntime::~WhisperCoreMLRuntime() = default;

void WhisperCoreMLRuntime::loadModels(bool /*prewarm: the programs need no warming on the CPU*/) {
    if (!configuration_.modelFolder) throw SpeechRuntimeError("The Whisper runtime has no model folder.");
    const std::filesystem::path& folder = *configuration_.modelFolder;
    auto programs = std::make_unique<Programs>();
    programs_.reset();
    logitsWidth_.reset();
    embeddingWidth_.reset();

    programs->mel = loadProgram(folder, "MelSpectrogram");
    checkMel(*programs->mel, programs->melInput, programs->melOutput, programs->windowSamples);
    const MILType& features = programs->mel->outputs()[0].type;

    programs->encoder = loadProgram(folder, "AudioEncoder");
    const CoreMLModel& encoder = *programs->encoder;
    if (encoder.inputs().size() != 1 || encoder.outputs().size() != 1)
        refuse("AudioEncoder must take one input and give one output");
    if (!isFloatTensor(encoder.inputs()[0].type) || encoder.inputs()[0].type.shape != features.shape)
        refuse("AudioEncoder's input " + describe(encoder.inputs()[0]) + " does not take MelSpectrogram's " +
               describe(programs->mel->outputs()[0]));
    if (!isChannelsFirstSequence(encoder.outputs()[0].type))
        refuse("AudioEncoder's output " + describe(encoder.outputs()[0]) + " is not [1, width, 1, frames]");
    programs->encoderInput = encoder.inputs()[0].name;
    programs->encoderOutput = encoder.outputs()[0].name;
    const MILType& embeddings = encoder.outputs()[0].type;

    programs->decoder = loadProgram(folder, "TextDecoder");
    const CoreMLModel& decoder = *programs->decoder;
    static constexpr std::string_view expected[] = {"input_ids",
                                                    "cache_length",
                                                    "key_cache",
                                                    "value_cache",
                                                    "kv_cache_update_mask",
                                                    "decoder_key_padding_mask",
                                                    "encoder_output_embeds"};
    for (const MILNamedType& input : decoder.inputs())
        if (std::find(std::begin(expected), std::end(expected), input.name) == std::end(expected))
            refuse("TextDecoder takes the input " + describe(input) + ", which this runtime does not fill");
    for (const std::string_view name : expected) {
        const MILNamedType* input = findNamed(decoder.inputs(), name);
        if (!input) refuse("TextDecoder has no input '" + std::string(name) + "'");
        programs->decoderInputs[input->name] = input->type;
    }
    const auto& in = programs->decoderInputs;
    for (const char* name : {"input_ids", "cache_length"}) {
        const MILType& type = in.at(name);
        if (type.unknownRank || type.dtype != MLDataType::int32 || type.shape != std::vector<int64_t>{1})
            refuse(std::string("TextDecoder's '") + name + "' is " + type.text() + ", not int32 [1]");
    }
    const MILType& keys = in.at("key_cache");
    if (!isChannelsFirstSequence(keys) || in.at("value_cache").shape != keys.shape ||
        in.at("value_cache").dtype != keys.dtype)
        refuse("TextDecoder's caches " + keys.text() + " and " + in.at("value_cache").text() +
               " are not one [1, layers x width, 1, length] shape");
    programs->cacheWidth = keys.shape[1];
    programs->cacheLength = keys.shape[3];
    for (const char* name : {"kv_cache_update_mask", "decoder_key_padding_mask"}) {
        const MILType& type = in.at(name);
        if (!isFloatTensor(type) || type.shape != std::vector<int64_t>{1, programs->cacheLength})
            refuse(std::string("TextDecoder's '") + name + "' is " + type.text() + ", not [1, " +
                   std::to_string(programs->cacheLength) + "]");
    }
    if (in.at("encoder_output_embeds").shape != embeddings.shape)
        refuse("TextDecoder's 'encoder_output_embeds' " + in.at("encoder_output_embeds").text() +
               " does not take AudioEncoder's " + embeddings.text());
    const MILNamedType* logits = findNamed(decoder.outputs(), "logits");
    if (!logits || !isFloatTensor(logits->type) || !fixedShape(logits->type) ||
        logits->type.shape.size() != 3 || logits->type.shape[0] != 1 || logits->type.shape[1] != 1)
        refuse("TextDecoder gives no 'logits' of [1, 1, vocabulary]");
    if (logits->type.shape[2] > std::numeric_limits<int>::max())
        refuse("TextDecoder's vocabulary is too large");
    for (const char* name : {"key_cache_updates", "value_cache_updates"}) {
        const MILNamedType* update = findNamed(decoder.outputs(), name);
        if (!update || !isFloatTensor(update->type) ||
            update->type.shape != std::vector<int64_t>{1, programs->cacheWidth, 1, 1})
            refuse(std::string("TextDecoder gives no '") + name + "' of [1, " +
                   std::to_string(programs->cacheWidth) + ", 1, 1]");
    }
    programs->vocabulary = static_cast<int>(logits->type.shape[2]);
    if (embeddings.shape[1] > std::numeric_limits<int>::max()) refuse("AudioEncoder's width is too large");

    logitsWidth_ = programs->vocabulary;
    embeddingWidth_ = static_cast<int>(embeddings.shape[1]);
    programs_ = std::move(programs);
    if (configuration_.tokenizerHook) configuration_.tokenizerHook(*this);
}

const std::vector<std::string>& WhisperCoreMLRuntime::whisperLanguageCodes() {
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

std::vector<std::string> WhisperCoreMLRuntime::languageCodes() const {
    return whisperLanguageCodes();
}

double WhisperCoreMLRuntime::compressionRatio(std::string_view text) {
    if (text.empty()) return 0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                 static_cast<uLong>(text.size())) != Z_OK)
        throw SpeechRuntimeError("The Whisper runtime could not compress a decoded text.");
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

// MARK: - Transcription

std::vector<WhisperTranscriptionResult>
WhisperCoreMLRuntime::transcribe(std::span<const float> samples, const WhisperDecodingOptions& options) {
    if (!programs_) throw SpeechRuntimeError("The Whisper models are not loaded.");
    if (!tokenizer_) throw SpeechRuntimeError("The Whisper runtime has no tokenizer.");
    if (!options.withoutTimestamps || options.wordTimestamps)
        throw SpeechRuntimeError("The Whisper runtime decodes without timestamps only.");
    const WhisperSpecialTokens& special = tokenizer_->specialTokens();

    // The prompt: an optional previous text, start of transcript, language, task, no timestamps,
    // then any prefix. No language and no detection means English.
    std::vector<WhisperTokenId> prompt;
    if (options.promptTokens && !options.promptTokens->empty()) {
        prompt.push_back(special.startOfPreviousToken);
        prompt.insert(prompt.end(), options.promptTokens->begin(), options.promptTokens->end());
    }
    prompt.push_back(special.startOfTranscriptToken);
    std::size_t languageSlot = std::string::npos;
    WhisperTokenId language = special.englishToken;
    if (options.language) {
        const auto id = tokenizer_->tokenToId("<|" + *options.language + "|>");
        const auto& known = tokenizer_->languageTokens();
        if (!id || std::find(known.begin(), known.end(), *id) == known.end())
            throw SpeechRuntimeError("The Whisper model does not know the language '" + *options.language +
                                     "'.");
        language = *id;
    } else if (options.detectLanguage.value_or(false) && multilingual_) {
        languageSlot = prompt.size();
    }
    prompt.push_back(language);
    prompt.push_back(options.task == WhisperTask::translate ? special.translateToken
                                                            : special.transcribeToken);
    prompt.push_back(special.noTimestampsToken);
    if (options.prefixTokens)
        prompt.insert(prompt.end(), options.prefixTokens->begin(), options.prefixTokens->end());

    const Programs& programs = *programs_;
    const std::size_t window = programs.windowSamples;
    samplingSeed_ = 0x5EED;
    lastWindows_.clear();
    std::vector<WhisperTranscriptionResult> results;
    for (std::size_t start = 0; start < samples.size(); start += window) {
        // The last piece is decoded however short: the words said in it exist nowhere else. It
        // is padded with silence as a short recording is, and the silence and log-probability
        // checks judge it as they judge any window.
        const std::size_t count = std::min(window, samples.size() - start);
        std::vector<float> audio(window, 0.0f);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), count, audio.begin());
        const auto mel = run(*programs.mel, "MelSpectrogram",
                             {{programs.melInput.name,
                               MLTensor::floatTensor(programs.melInput.type.dtype,
                                                     {static_cast<int64_t>(window)}, std::move(audio))}});
        MLTensor features = mel.at(programs.melOutput);
        features.dtype = programs.encoder->inputs()[0].type.dtype;
        auto encoded = run(*programs.encoder, "AudioEncoder", {{programs.encoderInput, std::move(features)}});
        WhisperWindowDecoding decoding =
            decodeWindow(encoded.at(programs.encoderOutput), options, prompt, languageSlot, start);
        if (!decoding.skippedAsSilence) results.push_back({decoding.text});
        lastWindows_.push_back(std::move(decoding));
    }
    return results;
}

WhisperWindowDecoding WhisperCoreMLRuntime::decodeWindow(const MLTensor& encoded,
                                                         const WhisperDecodingOptions& options,
                                                         std::vector<WhisperTokenId> prompt,
                                                         std::size_t languageSlot, std::size_t firstSample) {
    const Programs& programs = *programs_;
    const WhisperSpecialTokens& special = tokenizer_->specialTokens();
    const auto cap =
        static_cast<std::size_t>(std::min<int64_t>(std::max(options.sampleLength, 0), programs.cacheLength));
    if (prompt.size() >= cap) throw SpeechRuntimeError("The Whisper prompt leaves no room for a transcript.");
    const auto vocabulary = static_cast<std::size_t>(programs.vocabulary);

    DecoderState state;
    const auto& types = programs.decoderInputs;
    const auto length = programs.cacheLength;
    state.inputs["input_ids"] = MLTensor::intTensor(MLDataType::int32, {1}, {0});
    state.inputs["cache_length"] = MLTensor::intTensor(MLDataType::int32, {1}, {0});
    state.inputs["key_cache"] = MLTensor::zeros(types.at("key_cache").dtype, types.at("key_cache").shape);
    state.inputs["value_cache"] =
        MLTensor::zeros(types.at("value_cache").dtype, types.at("value_cache").shape);
    state.inputs["kv_cache_update_mask"] =
        MLTensor::zeros(types.at("kv_cache_update_mask").dtype, {1, length});
    MLTensor padding = MLTensor::zeros(types.at("decoder_key_padding_mask").dtype, {1, length});
    std::fill(padding.floats.begin(), padding.floats.end(), kMaskedKey);
    state.inputs["decoder_key_padding_mask"] = std::move(padding);
    // What depends only on the window's embeddings (the cross-attention keys and values) is
    // computed once for all of its steps.
    MLTensor embeddings = encoded;
    embeddings.dtype = types.at("encoder_output_embeds").dtype;
    std::shared_ptr<const CoreMLModel::BoundInputs> bound;
    try {
        bound = programs.decoder->bind({{"encoder_output_embeds", std::move(embeddings)}});
    } catch (const CoreMLProgramError& error) {
        throw SpeechRuntimeError(std::string("TextDecoder: ") + error.what());
    }

    // Feeds `token` at the next position; returns the logits for the position after it.
    const auto step = [&](DecoderState& s, WhisperTokenId token) {
        const int64_t position = ++s.position;
        s.inputs.at("input_ids").ints[0] = token;
        s.inputs.at("cache_length").ints[0] = static_cast<int32_t>(position);
        auto& update = s.inputs.at("kv_cache_update_mask").floats;
        std::fill(update.begin(), update.end(), 0.0f);
        update[static_cast<std::size_t>(position)] = 1.0f;
        s.inputs.at("decoder_key_padding_mask").floats[static_cast<std::size_t>(position)] = 0.0f;
        auto outputs = run(*programs.decoder, "TextDecoder", s.inputs, bound.get());
        for (const auto& [cache, updates] :
             {std::pair{"key_cache", "key_cache_updates"}, std::pair{"value_cache", "value_cache_updates"}}) {
            auto& values = s.inputs.at(cache).floats;
            const auto& fresh = outputs.at(updates).floats;
            for (std::size_t c = 0; c < fresh.size(); ++c)
                values[c * static_cast<std::size_t>(length) + static_cast<std::size_t>(position)] = fresh[c];
        }
        std::vector<float> logits = std::move(outputs.at("logits").floats);
        if (logits.size() != vocabulary)
            throw SpeechRuntimeError("TextDecoder gave logits of another width.");
        return logits;
    };

    // Prefill: the prompt is fed without sampling; the no-speech probability is read from the
    // logits after start of transcript.
    WhisperWindowDecoding decoding;
    decoding.firstSample = firstSample;
    std::vector<float> logits;
    for (std::size_t index = 0; index < prompt.size(); ++index) {
        if (index == languageSlot) {
            const auto& languages = tokenizer_->languageTokens();
            if (!languages.empty())
                prompt[index] = *std::max_element(
                    languages.begin(), languages.end(), [&logits](WhisperTokenId a, WhisperTokenId b) {
                        return logits[static_cast<std::size_t>(a)] < logits[static_cast<std::size_t>(b)];
                    });
        }
        logits = step(state, prompt[index]);
        if (prompt[index] == special.startOfTranscriptToken &&
            static_cast<std::size_t>(special.noSpeechToken) < vocabulary)
            decoding.noSpeechProbability =
                std::exp(logSoftmaxAt(logits, static_cast<std::size_t>(special.noSpeechToken)));
    }
    decoding.promptLength = prompt.size();

    // Every special token but end of text is suppressed: a transcript is made of text tokens.
    std::vector<bool> suppressed(vocabulary, false);
    for (std::size_t id = static_cast<std::size_t>(std::max(special.endToken + 1, 0)); id < vocabulary; ++id)
        suppressed[id] = true;
    for (const WhisperTokenId id : options.suppressTokens)
        if (id >= 0 && static_cast<std::size_t>(id) < vocabulary)
            suppressed[static_cast<std::size_t>(id)] = true;

    std::mt19937_64 random(samplingSeed_);
    float temperature = options.temperature;
    const int attempts = 1 + std::max(0, options.temperatureFallbackCount);
    for (int attempt = 0; attempt < attempts;
         ++attempt, temperature += options.temperatureIncrementOnFallback) {
        DecoderState current = state;
        std::vector<float> next = logits;
        std::vector<WhisperTokenId> tokens = prompt;
        std::vector<WhisperTokenId> text;
        double sum = 0, first = 0;
        std::size_t sampled = 0;
        while (true) {
            for (std::size_t id = 0; id < vocabulary; ++id)
                if (suppressed[id]) next[id] = -std::numeric_limits<float>::infinity();
            if (options.suppressBlank && sampled == 0) {
                for (const WhisperTokenId id : {special.whitespaceToken, special.endToken})
                    if (id >= 0 && static_cast<std::size_t>(id) < vocabulary)
                        next[static_cast<std::size_t>(id)] = -std::numeric_limits<float>::infinity();
            }
            std::size_t chosen = 0;
            if (temperature <= 0.0f) {
                chosen = static_cast<std::size_t>(std::max_element(next.begin(), next.end()) - next.begin());
            } else {
                // Top-k: sample among the k best by their tempered probabilities.
                std::vector<std::size_t> order(vocabulary);
                std::iota(order.begin(), order.end(), std::size_t{0});
                const auto k =
                    std::min<std::size_t>(static_cast<std::size_t>(std::max(options.topK, 1)), vocabulary);
                std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                                  [&next](std::size_t a, std::size_t b) { return next[a] > next[b]; });
                std::vector<double> weights(k);
                for (std::size_t r = 0; r < k; ++r)
                    weights[r] =
                        std::isfinite(next[order[r]])
                            ? std::exp((static_cast<double>(next[order[r]]) - next[order[0]]) / temperature)
                            : 0.0;
                std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
                chosen = order[pick(random)];
            }
            const double logProbability = logSoftmaxAt(next, chosen);
            if (sampled == 0) first = logProbability;
            sum += logProbability;
            ++sampled;
            const auto token = static_cast<WhisperTokenId>(chosen);
            tokens.push_back(token);
            if (token == special.endToken) break;
            text.push_back(token);
            if (tokens.size() >= cap) break;
            next = step(current, token);
        }

        decoding.temperatures.push_back(temperature);
        decoding.tokens = std::move(tokens);
        decoding.text = trimmed(tokenizer_->decode(text));
        decoding.averageLogProbability = sum / static_cast<double>(sampled);
        decoding.firstTokenLogProbability = first;
        decoding.compressionRatio = compressionRatio(decoding.text);

        const bool lowAverage =
            options.logProbThreshold && decoding.averageLogProbability < *options.logProbThreshold;
        const bool silent = options.noSpeechThreshold &&
                            decoding.noSpeechProbability > *options.noSpeechThreshold &&
                            (!options.logProbThreshold || lowAverage);
        if (silent) {
            decoding.skippedAsSilence = true;
            break;
        }
        const bool repetitive = options.compressionRatioThreshold &&
                                decoding.compressionRatio > *options.compressionRatioThreshold;
        const bool unsureStart = options.firstTokenLogProbThreshold &&
                                 decoding.firstTokenLogProbability < *options.firstTokenLogProbThreshold;
        if (!repetitive && !lowAverage && !unsureStart) break;
    }
    samplingSeed_ = random();
    return decoding;
}

} // namespace vell
