#include "Models/PinnedModelError.hpp"
#include "VellNativeRecognitionWorker/PinnedWhisperRuntime.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"
#include "VellPlatform/SpeechRuntime/WhisperCoreMLRuntime.hpp"
#include "VellPlatform/Tokenizer/PretrainedTokenizer.hpp"

#include "WhisperTestPack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

namespace vell {
namespace {

using namespace vell::test;

std::shared_ptr<const WhisperTokenizer> smallTokenizer(const std::vector<std::string>& codes) {
    static const nlohmann::json config = nlohmann::json::parse(tokenizerConfigText());
    static const nlohmann::json data = nlohmann::json::parse(tokenizerText());
    return std::make_shared<const PinnedWhisperTokenizer>(PretrainedTokenizer(config, data), "whisper-small",
                                                          codes);
}

void installTokenizer(WhisperRuntime& runtime) {
    runtime.setMultilingual(true);
    runtime.setTokenizer(smallTokenizer(runtime.languageCodes()));
}

struct LoadedPack {
    TemporaryFolder folder;
    std::unique_ptr<WhisperCoreMLRuntime> runtime;
};

std::unique_ptr<LoadedPack> loadPack(const DecoderScript& script,
                                     std::function<void(WhisperRuntime&)> hook = installTokenizer) {
    auto pack = std::make_unique<LoadedPack>();
    writeFrontEnd(pack->folder.path());
    writeDecoder(pack->folder.path(), script);
    WhisperRuntimeConfiguration configuration;
    configuration.modelFolder = pack->folder.path();
    configuration.tokenizerFolder = pack->folder.path();
    configuration.tokenizerHook = std::move(hook);
    pack->runtime = std::make_unique<WhisperCoreMLRuntime>(configuration);
    pack->runtime->loadModels(false);
    return pack;
}

// `seconds` of silence whose window k starts with the sample 0.1 x k, which names the window to
// the scripted decoder.
std::vector<float> audio(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16'000), 0.0f);
    for (std::size_t start = 0, k = 0; start < samples.size(); start += kWindowSamples, ++k)
        samples[start] = 0.1f * static_cast<float>(k);
    return samples;
}

std::vector<std::string> texts(const std::vector<WhisperTranscriptionResult>& results) {
    std::vector<std::string> out;
    for (const auto& result : results)
        out.push_back(result.text);
    return out;
}

const std::vector<float> kAllTemperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};

void expectTemperatures(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k)
        EXPECT_NEAR(actual[k], expected[k], 1e-5) << "attempt " << k;
}

// --- the prompt and the decoded text ---

TEST(WhisperCoreMLRuntime, FeedsThePromptWithoutSamplingAndDecodesTheTokensBeforeEndOfText) {
    DecoderScript script;
    // The prompt fills positions 0...3; the logits after the last prompt token give the first word.
    script.say(0, 3, {kHello, kWorld});
    const auto pack = loadPack(script);
    struct Case {
        const char* name;
        std::optional<std::string> language;
        WhisperTask task;
        int languageToken;
        int taskToken;
    };
    for (const Case& c :
         {Case{"no language means English", std::nullopt, WhisperTask::transcribe, kEnglish, kTranscribe},
          Case{"a chosen language", "de", WhisperTask::transcribe, kGerman, kTranscribe},
          Case{"translation", std::nullopt, WhisperTask::translate, kEnglish, kTranslate}}) {
        SCOPED_TRACE(c.name);
        WhisperDecodingOptions options;
        options.language = c.language;
        options.task = c.task;
        const auto results = pack->runtime->transcribe(audio(2), options);
        EXPECT_EQ(texts(results), std::vector<std::string>{"hello world"});
        ASSERT_EQ(pack->runtime->lastWindows().size(), 1u);
        const WhisperWindowDecoding& window = pack->runtime->lastWindows()[0];
        EXPECT_EQ(window.tokens,
                  (std::vector<WhisperTokenId>{kStartOfTranscript, c.languageToken, c.taskToken,
                                               kNoTimestamps, kHello, kWorld, kEndOfText}));
        EXPECT_EQ(window.promptLength, 4u);
        expectTemperatures(window.temperatures, {0.0f});
    }
}

TEST(WhisperCoreMLRuntime, RefusesALanguageTheVocabularyLacks) {
    DecoderScript script;
    script.say(0, 3, {kHello});
    const auto pack = loadPack(script);
    WhisperDecodingOptions options;
    options.language = "yue"; // the small vocabulary has 99 languages
    EXPECT_THROW(pack->runtime->transcribe(audio(1), options), SpeechRuntimeError);
}

TEST(WhisperCoreMLRuntime, NeverSamplesTimestampsOrOtherSpecialTokens) {
    DecoderScript script;
    // Timestamps, a language and start of transcript all outscore the word.
    script.positions[0][3] = script.addRow({{kFirstTimestamp, 30},
                                            {kFirstTimestamp + 5, 29},
                                            {kEnglish, 28},
                                            {kStartOfTranscript, 27},
                                            {kNoTimestamps, 26},
                                            {kHello, 20}});
    script.positions[0][4] = script.addRow({{kEndOfText, 20}});
    const auto pack = loadPack(script);
    const auto results = pack->runtime->transcribe(audio(1), WhisperDecodingOptions{});
    EXPECT_EQ(texts(results), std::vector<std::string>{"hello"});
}

TEST(WhisperCoreMLRuntime, StopsWhenTheSequenceHoldsTheSampleLengthPromptIncluded) {
    DecoderScript script;
    const int the = script.addRow({{kThe, 20}});
    for (int position = 3; position < kCacheLength; ++position)
        script.positions[0][position] = the;
    const auto pack = loadPack(script);
    for (const int length : {224, 10, 5}) {
        SCOPED_TRACE(length);
        WhisperDecodingOptions options;
        options.sampleLength = length;
        options.temperatureFallbackCount = 0;
        const auto results = pack->runtime->transcribe(audio(1), options);
        const WhisperWindowDecoding& window = pack->runtime->lastWindows().at(0);
        EXPECT_EQ(window.tokens.size(), static_cast<std::size_t>(length));
        std::string expected;
        for (int k = 0; k < length - 4; ++k)
            expected += k == 0 ? "the" : " the";
        EXPECT_EQ(texts(results), std::vector<std::string>{expected});
    }
    // A prompt that fills the whole length leaves nothing to sample.
    WhisperDecodingOptions options;
    options.sampleLength = 4;
    EXPECT_THROW(pack->runtime->transcribe(audio(1), options), SpeechRuntimeError);
}

// --- temperature fallback and the silence skip ---

TEST(WhisperCoreMLRuntime, FallsBackToHigherTemperaturesWhenADecodeLooksWrong) {
    struct Case {
        const char* name;
        std::vector<int> words;
        std::vector<float> logits; // per word, then end of text
        bool fallsBack;
    };
    // Every other id of the 50,258 that can be sampled scores 0, so a score s gives a token the
    // log-probability of about s - ln(50,256 + e^s).
    const std::vector<Case> cases = {
        {"confident", {kHello, kWorld}, {20, 20, 20}, false},
        {"repetitive (compression ratio above 2.4)", std::vector<int>(40, kThe), std::vector<float>(41, 20),
         true},
        {"low average log-probability (-1.04)", {kHello, kWorld}, {20, 9.5f, 9.5f}, true},
        {"average log-probability just above the threshold (-0.79)", {kHello, kWorld}, {20, 10, 10}, false},
        {"unsure first token (-1.97) with a good average", {kHello, kWorld}, {9, 20, 20}, true},
        {"first token above its threshold (-1.19)", {kHello, kWorld}, {10, 20, 20}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderScript script;
        int position = 3;
        for (std::size_t k = 0; k < c.words.size(); ++k)
            script.positions[0][position++] = script.addRow({{c.words[k], c.logits[k]}});
        script.positions[0][position] = script.addRow({{kEndOfText, c.logits.back()}});
        const auto pack = loadPack(script);
        const auto results = pack->runtime->transcribe(audio(1), WhisperDecodingOptions{});
        const WhisperWindowDecoding& window = pack->runtime->lastWindows().at(0);
        expectTemperatures(window.temperatures, c.fallsBack ? kAllTemperatures : std::vector<float>{0.0f});
        // Every attempt of these scripts says the same, so the kept text is the script's.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(window.tokens.size(), 4 + c.words.size() + 1);
        EXPECT_FALSE(window.skippedAsSilence);
    }
}

TEST(WhisperCoreMLRuntime, ReportsTheMeasuresTheFallbackJudges) {
    DecoderScript script;
    script.say(0, 3, {kHello, kWorld}, 10, 10);
    const auto pack = loadPack(script);
    pack->runtime->transcribe(audio(1), WhisperDecodingOptions{});
    const WhisperWindowDecoding& window = pack->runtime->lastWindows().at(0);
    const double expected = 10 - std::log(50'257.0 + std::exp(10.0));
    EXPECT_NEAR(window.firstTokenLogProbability, expected, 0.01);
    EXPECT_NEAR(window.averageLogProbability, expected, 0.01);
    EXPECT_NEAR(window.compressionRatio, WhisperCoreMLRuntime::compressionRatio("hello world"), 1e-9);
}

TEST(WhisperCoreMLRuntime, CompressionRatioIsTextBytesOverZlibBytes) {
    EXPECT_EQ(WhisperCoreMLRuntime::compressionRatio(""), 0);
    // zlib adds six bytes of frame to what it stores, so a short text never looks repetitive.
    EXPECT_LT(WhisperCoreMLRuntime::compressionRatio("hello world"), 1.0);
    std::string repeated;
    for (int k = 0; k < 50; ++k)
        repeated += "the ";
    EXPECT_GT(WhisperCoreMLRuntime::compressionRatio(repeated), 2.4);
}

TEST(WhisperCoreMLRuntime, SkipsAWindowThatIsLikelySilence) {
    struct Case {
        const char* name;
        float noSpeechLogit; // after start of transcript
        float wordLogit;
        bool skipped;
        std::vector<float> temperatures;
    };
    const std::vector<Case> cases = {
        // Silence: no retries, no result.
        {"no speech likely and an unsure decode", 20, 7, true, {0.0f}},
        {"no speech likely but a confident decode", 20, 20, false, {0.0f}},
        {"an unsure decode without the no-speech sign", 0, 7, false, kAllTemperatures},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderScript script;
        script.positions[0][0] = script.addRow({{kNoSpeech, c.noSpeechLogit}});
        script.say(0, 3, {kHello, kWorld}, c.wordLogit, c.wordLogit);
        const auto pack = loadPack(script);
        const auto results = pack->runtime->transcribe(audio(1), WhisperDecodingOptions{});
        const WhisperWindowDecoding& window = pack->runtime->lastWindows().at(0);
        EXPECT_EQ(window.skippedAsSilence, c.skipped);
        EXPECT_EQ(results.empty(), c.skipped);
        EXPECT_EQ(window.noSpeechProbability > 0.6, c.noSpeechLogit > 0);
        expectTemperatures(window.temperatures, c.temperatures);
    }
}

// --- windows ---

TEST(WhisperCoreMLRuntime, DecodesEachThirtySecondWindowInOrderWithAShortTail) {
    DecoderScript script;
    script.say(0, 3, {kHello});
    script.say(1, 3, {kWorld});
    script.say(2, 3, {kThe, kCat});
    const auto pack = loadPack(script);
    struct Case {
        double seconds;
        std::vector<std::string> texts;
    };
    for (const Case& c : {Case{70, {"hello", "world", "the cat"}}, Case{60, {"hello", "world"}},
                          Case{61.5, {"hello", "world", "the cat"}},
                          // Less than a second after a window holds words too, as a short
                          // recording does.
                          Case{60.5, {"hello", "world", "the cat"}}, Case{30.2, {"hello", "world"}},
                          Case{0.5, {"hello"}}, Case{0, {}}}) {
        SCOPED_TRACE(c.seconds);
        const auto results = pack->runtime->transcribe(audio(c.seconds), WhisperDecodingOptions{});
        EXPECT_EQ(texts(results), c.texts);
        for (std::size_t k = 0; k < pack->runtime->lastWindows().size(); ++k)
            EXPECT_EQ(pack->runtime->lastWindows()[k].firstSample, k * kWindowSamples);
    }
}

// --- loading ---

TEST(WhisperCoreMLRuntime, RunsTheTokenizerHookOnceBothWidthsAreKnown) {
    DecoderScript script;
    script.say(0, 3, {kHello});
    int calls = 0;
    const auto pack = loadPack(script, [&calls](WhisperRuntime& runtime) {
        ++calls;
        EXPECT_EQ(runtime.logitsWidth(), kVocabulary);
        EXPECT_EQ(runtime.embeddingWidth(), 1);
        EXPECT_EQ(runtime.tokenizer(), nullptr);
        installTokenizer(runtime);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(pack->runtime->isMultilingual());
    EXPECT_EQ(texts(pack->runtime->transcribe(audio(1), WhisperDecodingOptions{})),
              std::vector<std::string>{"hello"});

    // What the hook throws fails the load unchanged.
    try {
        loadPack(script, [](WhisperRuntime&) { throw PinnedModelError::invalidResponse(); });
        ADD_FAILURE() << "loaded";
    } catch (const PinnedModelError& error) {
        EXPECT_EQ(error, PinnedModelError::invalidResponse());
    }

    // Without a tokenizer there is nothing to decode with.
    const auto bare = loadPack(script, nullptr);
    EXPECT_THROW(bare->runtime->transcribe(audio(1), WhisperDecodingOptions{}), SpeechRuntimeError);
}

TEST(WhisperCoreMLRuntime, TheLanguageTableIsWhispersHundredCodesInOrder) {
    const auto& codes = WhisperCoreMLRuntime::whisperLanguageCodes();
    ASSERT_EQ(codes.size(), 100u);
    EXPECT_EQ(codes.front(), "en");
    EXPECT_EQ(codes[1], "zh");
    const auto tatar = std::find(codes.begin(), codes.end(), "tt");
    ASSERT_LT(tatar + 2, codes.end());
    EXPECT_EQ(*(tatar + 1), "haw");
    EXPECT_EQ(*(tatar + 2), "ln");
    EXPECT_EQ(codes.back(), "yue");
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 100u);
    // The small vocabulary lacks "yue"; the pinned tokenizer skips it and keeps the other 99.
    EXPECT_EQ(smallTokenizer(codes)->languageTokens().size(), 99u);
}

TEST(WhisperCoreMLRuntime, RefusesAnotherDecoderLayoutSayingWhy) {
    struct Case {
        const char* from;
        const char* to;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"tensor<int32, [1]> input_ids, ", "", "no input 'input_ids'"},
        {"tensor<int32, [1]> input_ids", "tensor<fp16, [1]> input_ids", "'input_ids' is tensor<fp16"},
        {"tensor<int32, [1]> cache_length, ",
         "tensor<int32, [1]> cache_length, tensor<fp16, [1, 1500]> alignment, ", "'alignment'"},
        {"tensor<fp16, [1, 2, 1, 224]> value_cache", "tensor<fp16, [1, 4, 1, 224]> value_cache", "caches"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        TemporaryFolder folder;
        writeFrontEnd(folder.path());
        std::string signature = decoderSignature();
        signature.replace(signature.find(c.from), std::string(c.from).size(), c.to);
        DecoderScript script;
        writeDecoder(folder.path(), script, signature);
        WhisperRuntimeConfiguration configuration;
        configuration.modelFolder = folder.path();
        bool hooked = false;
        configuration.tokenizerHook = [&hooked](WhisperRuntime&) { hooked = true; };
        WhisperCoreMLRuntime runtime(configuration);
        try {
            runtime.loadModels(false);
            ADD_FAILURE() << "loaded";
        } catch (const SpeechRuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
        EXPECT_FALSE(hooked);
        EXPECT_FALSE(runtime.logitsWidth().has_value());
    }
}

TEST(WhisperCoreMLRuntime, AMissingProgramFailsTheLoadNamingIt) {
    TemporaryFolder folder;
    writeFrontEnd(folder.path());
    WhisperRuntimeConfiguration configuration;
    configuration.modelFolder = folder.path();
    WhisperCoreMLRuntime runtime(configuration);
    try {
        runtime.loadModels(false);
        ADD_FAILURE() << "loaded";
    } catch (const SpeechRuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find("TextDecoder"), std::string::npos) << error.what();
    }
    WhisperRuntimeConfiguration downloading = configuration;
    downloading.download = true;
    EXPECT_THROW(WhisperCoreMLRuntime{downloading}, SpeechRuntimeError);
}

} // namespace
} // namespace vell
