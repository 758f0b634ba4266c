#include "Base/CancellationError.hpp"
#include "Base/Sha256.hpp"
#include "Models/PinnedModelError.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "VellNativeRecognitionWorker/LocalWhisperRecognizer.hpp"
#include "VellNativeRecognitionWorker/PinnedWhisperRuntime.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"
#include "VellPlatform/Tokenizer/TokenizerFixtures.hpp"

#include "RecognitionWorkerTestSupport.hpp"
#include "ScriptedWhisperRuntime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace vell {
namespace {

using test::ScriptedWhisperScript;
using test::TemporaryFolder;

constexpr const char* kSmall = "whisper-small";
constexpr const char* kTurbo = "whisper-large-v3-turbo";

struct TokenizerLayout {
    std::size_t languages = 99; // 99 puts "<|0.00|>" at 50,364, 100 at 50,365
    bool noSpeech = true;       // false: "<|nocaptions|>" in its place

    auto operator<=>(const TokenizerLayout&) const = default;
};

// A byte-level Whisper vocabulary at the real ids: 256 byte tokens ("Ġ" at 220), plain tokens up
// to 50,256, then the added tokens from "<|endoftext|>" (50,257) through a few timestamps.
const std::string& tokenizerText(const TokenizerLayout& layout) {
    static std::mutex mutex;
    static std::map<TokenizerLayout, std::string> made;
    std::lock_guard guard(mutex);
    if (auto found = made.find(layout); found != made.end()) return found->second;

    nlohmann::json vocab = nlohmann::json::object();
    const auto bytes = TokenizerFixtures::byteCharactersInIdOrder();
    int id = 0;
    for (const auto& character : bytes)
        vocab[character] = id++;
    vocab["he"] = id++;
    while (id <= 50'256) {
        vocab["plain" + std::to_string(id)] = id;
        ++id;
    }
    nlohmann::json added = nlohmann::json::array();
    const auto add = [&added, &id](const std::string& content) {
        added.push_back({{"id", id++},
                         {"content", content},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    };
    add("<|endoftext|>");
    add("<|startoftranscript|>");
    for (std::size_t index = 0; index < layout.languages; ++index)
        add("<|" + std::string(TokenizerFixtures::kLanguageCodes[index]) + "|>");
    add("<|translate|>");
    add("<|transcribe|>");
    add("<|startoflm|>");
    add("<|startofprev|>");
    add(layout.noSpeech ? "<|nospeech|>" : "<|nocaptions|>");
    add("<|notimestamps|>");
    for (int step = 0; step <= 5; ++step) {
        std::ostringstream stamp;
        stamp.setf(std::ios::fixed);
        stamp.precision(2);
        stamp << step * 0.02;
        add("<|" + stamp.str() + "|>");
    }
    nlohmann::json data = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor", nullptr},
        {"decoder",
         {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"vocab", vocab},
          {"merges", nlohmann::json::array({"h e"})}}}};
    return made.emplace(layout, data.dump()).first->second;
}

const std::string& tokenizerConfigText() {
    static const std::string text = nlohmann::json{
        {"tokenizer_class", "WhisperTokenizer"},
        {"errors", "replace"},
        {"add_prefix_space", false}}.dump();
    return text;
}

PretrainedTokenizer pretrained(const TokenizerLayout& layout) {
    return PretrainedTokenizer(nlohmann::json::parse(tokenizerConfigText()),
                               nlohmann::json::parse(tokenizerText(layout)));
}

std::vector<std::string> languageTable(std::size_t count) {
    std::vector<std::string> codes;
    for (std::size_t index = 0; index < count; ++index)
        codes.emplace_back(TokenizerFixtures::kLanguageCodes[index]);
    return codes;
}

// A model folder of `profile` whose tokenizer files are real and whose model files are generated,
// with the pack that pins exactly these files.
WhisperPacks writePack(const std::filesystem::path& root, const std::string& profile,
                       const std::string& tokenizer = tokenizerText({}),
                       const std::string& tokenizerConfig = tokenizerConfigText()) {
    std::vector<PinnedModelFile> files =
        test::generatePinnedFiles(root, {{"MelSpectrogram.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                         {"AudioEncoder.mlmodelc/weights/weight.bin", 0, "", std::nullopt},
                                         {"TextDecoder.mlmodelc/weights/weight.bin", 0, "", std::nullopt}});
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"config.json", "{\"model_type\": \"whisper\"}"},
                                                          {"tokenizer.json", tokenizer},
                                                          {"tokenizer_config.json", tokenizerConfig}}) {
        test::writeFile(root / name, bytes);
        files.push_back({name, static_cast<std::int64_t>(bytes.size()), Sha256::hex(bytes), std::nullopt});
    }
    return {{profile, files}};
}

template <typename Action> PinnedModelError pinnedError(Action action) {
    try {
        action();
    } catch (const PinnedModelError& error) {
        return error;
    }
    ADD_FAILURE() << "no PinnedModelError";
    return PinnedModelError::transferTooLarge();
}

template <typename Action> SpeechEngineError speechError(Action action) {
    try {
        action();
    } catch (const SpeechEngineError& error) {
        return error;
    }
    ADD_FAILURE() << "no SpeechEngineError";
    return SpeechEngineError::noSpeech();
}

// --- tokenizer checks ---

TEST(PinnedWhisperTokenizerTests, ChecksTheVocabularyAgainstTheProfile) {
    struct Case {
        const char* name;
        const char* profile;
        TokenizerLayout layout;
        std::vector<std::string> table;
        bool accepted;
    };
    auto plusUnknown = [](std::vector<std::string> codes) {
        codes.insert(codes.begin() + 3, "zz"); // no token: skipped
        return codes;
    };
    auto withUnknownInPlaceOfOne = [](std::vector<std::string> codes) {
        codes.back() = "zz";
        return codes;
    };
    const std::vector<Case> cases = {
        {"small", kSmall, {99, true}, languageTable(99), true},
        {"turbo", kTurbo, {100, true}, languageTable(100), true},
        {"small pack with the first timestamp at 50,365", kSmall, {100, true}, languageTable(100), false},
        {"turbo pack with the first timestamp at 50,364", kTurbo, {99, true}, languageTable(99), false},
        {"a code without a token is skipped", kSmall, {99, true}, plusUnknown(languageTable(99)), true},
        {"98 language tokens", kSmall, {99, true}, withUnknownInPlaceOfOne(languageTable(99)), false},
        {"duplicate codes count once",
         kSmall,
         {99, true},
         [] {
             auto codes = languageTable(98);
             codes.push_back("en");
             return codes;
         }(),
         false},
        // Language tokens lie strictly before the first timestamp.
        {"a table naming the first timestamp",
         kSmall,
         {99, true},
         [] {
             auto codes = languageTable(98);
             codes.push_back("0.00");
             return codes;
         }(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            const PinnedWhisperTokenizer tokenizer(pretrained(c.layout), c.profile, c.table);
            EXPECT_EQ(tokenizer.languageTokens().size(), c.layout.languages);
            EXPECT_EQ(tokenizer.languageTokens().front(), 50'259);
        } else {
            const auto error = pinnedError(
                [&] { PinnedWhisperTokenizer tokenizer(pretrained(c.layout), c.profile, c.table); });
            EXPECT_EQ(error.errorCase(), PinnedModelErrorCase::invalidFile);
            EXPECT_EQ(error.path(), "tokenizer.json");
        }
    }
}

TEST(PinnedWhisperTokenizerTests, SpecialTokensAtTheRealIds) {
    const PinnedWhisperTokenizer small(pretrained({99, true}), kSmall, languageTable(99));
    const WhisperSpecialTokens expected{50'257, 50'259, 50'362, 50'363, 50'257, 50'361,
                                        50'258, 50'364, 50'359, 50'358, 220};
    EXPECT_EQ(small.specialTokens(), expected);

    // Without "<|nospeech|>" the no-speech token is "<|nocaptions|>", in the same place.
    const PinnedWhisperTokenizer captions(pretrained({99, false}), kSmall, languageTable(99));
    EXPECT_EQ(captions.specialTokens().noSpeechToken, 50'362);
    EXPECT_EQ(captions.idToToken(50'362), "<|nocaptions|>");

    const PinnedWhisperTokenizer turbo(pretrained({100, true}), kTurbo, languageTable(100));
    EXPECT_EQ(turbo.specialTokens().timeTokenBegin, 50'365);
    EXPECT_EQ(turbo.specialTokens().noSpeechToken, 50'363);

    EXPECT_EQ(pinnedError([] {
                  PinnedWhisperTokenizer t(pretrained({}), "whisper-tiny", languageTable(99));
              }).errorCase(),
              PinnedModelErrorCase::invalidResponse);
}

TEST(PinnedWhisperTokenizerTests, SplitsWordsAtSpacesPunctuationAndSpecialTokensOrByCharacter) {
    const PinnedWhisperTokenizer tokenizer(pretrained({}), kSmall, languageTable(99));
    const auto ids = [&tokenizer](std::initializer_list<std::string> parts) {
        std::vector<WhisperTokenId> out;
        for (const std::string& part : parts) {
            if (part.starts_with("<|")) {
                out.push_back(*tokenizer.tokenToId(part));
            } else {
                const auto encoded = tokenizer.encode(part);
                out.insert(out.end(), encoded.begin(), encoded.end());
            }
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<WhisperTokenId> ids;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"spaces open words, other pieces join", ids({" hello there"}), {" hello", " there"}},
        {"punctuation opens a word", ids({" yes, no."}), {" yes", ",", " no", "."}},
        {"a special id opens a word",
         ids({"<|startoftranscript|>", " hi", "<|endoftext|>"}),
         {"<|startoftranscript|>", " hi", "<|endoftext|>"}},
        {"a text piece after a special id joins it", ids({"<|en|>", "hi"}), {"<|en|>hi"}},
        {"an apostrophe is punctuation", ids({" don't"}), {" don", "'t"}},
        {"Cyrillic waits for whole characters and splits at spaces",
         ids({" привет мир"}),
         {" привет", " мир"}},
        {"Chinese splits by character", ids({"你好。"}), {"你", "好", "。"}},
        {"Japanese splits by character", ids({"ひらがな"}), {"ひ", "ら", "が", "な"}},
        {"no dominant language splits at spaces", ids({"12 34"}), {"12", " 34"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WhisperWordSplit split = tokenizer.splitToWordTokens(c.ids);
        EXPECT_EQ(split.words, c.words);
        // The groups hold every id once, in order.
        std::vector<WhisperTokenId> flattened;
        for (const auto& group : split.tokens)
            flattened.insert(flattened.end(), group.begin(), group.end());
        EXPECT_EQ(flattened, c.ids);
        ASSERT_EQ(split.tokens.size(), split.words.size());
    }

    // A character cut off at the end of the text is not waited for: its bytes join the last word as
    // replacement characters.
    std::vector<WhisperTokenId> cut = ids({" ok "});
    const auto han = tokenizer.encode("你");
    cut.insert(cut.end(), han.begin(), han.begin() + 2);
    const WhisperWordSplit split = tokenizer.splitToWordTokens(cut);
    ASSERT_EQ(split.words.size(), 2u);
    EXPECT_EQ(split.words[0], " ok");
    EXPECT_EQ(split.words[1], " \uFFFD\uFFFD");
}

TEST(PinnedWhisperTokenizerTests, LoadRefusesFilesThatAreNotTheReviewedOnes) {
    TemporaryFolder folder;
    // Unparsable, but pinned as it is: verification passes, building fails.
    {
        const WhisperPacks packs = writePack(folder.path(), kSmall, "{\"model\": ");
        const auto error = pinnedError(
            [&] { PinnedWhisperTokenizer::load(kSmall, folder.path(), languageTable(99), packs); });
        EXPECT_EQ(error.errorCase(), PinnedModelErrorCase::invalidFile);
        EXPECT_EQ(error.path(), "tokenizer.json");
    }
    // A configuration that does not build is reported against tokenizer.json too.
    {
        const WhisperPacks packs =
            writePack(folder.path(), kSmall, tokenizerText({}), "{\"tokenizer_class\": \"Unknown\"}");
        EXPECT_EQ(pinnedError([&] {
                      PinnedWhisperTokenizer::load(kSmall, folder.path(), languageTable(99), packs);
                  }).path(),
                  "tokenizer.json");
    }
    const WhisperPacks packs = writePack(folder.path(), kSmall);
    EXPECT_EQ(pinnedError([&] {
                  PinnedWhisperTokenizer::load(kTurbo, folder.path(), languageTable(99), packs);
              }).errorCase(),
              PinnedModelErrorCase::invalidResponse);
    // A pack that does not pin the tokenizer configuration.
    WhisperPacks partial = packs;
    std::erase_if(partial[kSmall],
                  [](const PinnedModelFile& file) { return file.path == "tokenizer_config.json"; });
    EXPECT_EQ(pinnedError([&] {
                  PinnedWhisperTokenizer::load(kSmall, folder.path(), languageTable(99), partial);
              }).errorCase(),
              PinnedModelErrorCase::invalidResponse);
    // config.json is verified first, though never read.
    test::writeFile(folder / "config.json", "{\"model_type\": \"other\"}");
    test::writeFile(folder / "tokenizer.json", "{}");
    const auto error =
        pinnedError([&] { PinnedWhisperTokenizer::load(kSmall, folder.path(), languageTable(99), packs); });
    EXPECT_EQ(error.errorCase(), PinnedModelErrorCase::invalidFile);
    EXPECT_EQ(error.path(), "config.json");
}

// --- the pinned runtime ---

TEST(PinnedWhisperRuntimeTests, LoadsOfflineAndInstallsThePinnedTokenizer) {
    TemporaryFolder folder;
    const WhisperPacks packs = writePack(folder.path(), kTurbo, tokenizerText({100, true}));
    auto script = std::make_shared<ScriptedWhisperScript>();
    script->logitsWidth = 51'866;
    script->embeddingWidth = 1'280;
    script->languageCodes = languageTable(100);

    const auto loaded = PinnedWhisperRuntime::load(kTurbo, folder.path(), script->factory(), packs);
    EXPECT_EQ(loaded->reviewedProfileID(), kTurbo);
    EXPECT_TRUE(loaded->runtime().isMultilingual());
    ASSERT_NE(loaded->runtime().tokenizer(), nullptr);
    EXPECT_EQ(loaded->runtime().tokenizer()->specialTokens().timeTokenBegin, 50'365);
    EXPECT_EQ(script->loads(), 1);

    const auto configurations = script->configurations();
    ASSERT_EQ(configurations.size(), 1u);
    const WhisperRuntimeConfiguration& configuration = configurations.front();
    EXPECT_EQ(configuration.modelFolder, folder.path());
    EXPECT_EQ(configuration.tokenizerFolder, folder.path());
    EXPECT_FALSE(configuration.download);
    EXPECT_FALSE(configuration.prewarm);
    EXPECT_FALSE(configuration.load);
    EXPECT_FALSE(configuration.verbose);
    EXPECT_EQ(configuration.logLevel, WhisperLogLevel::info);
}

TEST(PinnedWhisperRuntimeTests, RefusesOtherDimensionsBeforeReadingTheTokenizer) {
    struct Case {
        const char* name;
        std::optional<int> logits;
        std::optional<int> embedding;
    };
    const std::vector<Case> cases = {
        {"the small decoder's vocabulary", 51'865, 1'280},
        {"the small encoder's width", 51'866, 768},
        {"no decoder width", std::nullopt, 1'280},
        {"no encoder width", 51'866, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const WhisperPacks packs = writePack(folder.path(), kTurbo, tokenizerText({100, true}));
        auto script = std::make_shared<ScriptedWhisperScript>();
        script->logitsWidth = c.logits;
        script->embeddingWidth = c.embedding;
        script->languageCodes = languageTable(100);
        // Gone once the models are in: reading it would fail otherwise.
        script->beforeTokenizerHook = [&folder] { std::filesystem::remove(folder / "tokenizer.json"); };
        EXPECT_EQ(pinnedError([&] {
                      PinnedWhisperRuntime::load(kTurbo, folder.path(), script->factory(), packs);
                  }).errorCase(),
                  PinnedModelErrorCase::invalidResponse);
    }

    // The same folder with the right dimensions does reach the (missing) tokenizer file.
    TemporaryFolder folder;
    const WhisperPacks packs = writePack(folder.path(), kTurbo, tokenizerText({100, true}));
    auto script = std::make_shared<ScriptedWhisperScript>();
    script->logitsWidth = 51'866;
    script->embeddingWidth = 1'280;
    script->languageCodes = languageTable(100);
    script->beforeTokenizerHook = [&folder] { std::filesystem::remove(folder / "tokenizer.json"); };
    EXPECT_THROW(PinnedWhisperRuntime::load(kTurbo, folder.path(), script->factory(), packs),
                 std::filesystem::filesystem_error);
}

TEST(PinnedWhisperRuntimeTests, FailuresPassUnchanged) {
    TemporaryFolder folder;
    const WhisperPacks packs = writePack(folder.path(), kSmall);
    auto script = std::make_shared<ScriptedWhisperScript>();
    script->languageCodes = languageTable(99);

    // A file changed after it was pinned: nothing is built.
    test::writeFile(folder / "TextDecoder.mlmodelc/weights/weight.bin", "changed");
    const auto error =
        pinnedError([&] { PinnedWhisperRuntime::load(kSmall, folder.path(), script->factory(), packs); });
    EXPECT_EQ(error.path(), "TextDecoder.mlmodelc/weights/weight.bin");
    EXPECT_EQ(script->constructions(), 0);

    const WhisperPacks fresh = writePack(folder.path(), kSmall);
    script->failConstructions = 1;
    EXPECT_THROW(PinnedWhisperRuntime::load(kSmall, folder.path(), script->factory(), fresh),
                 SpeechRuntimeError);
    EXPECT_EQ(pinnedError([&] {
                  PinnedWhisperRuntime::load("whisper-tiny", folder.path(), script->factory(), fresh);
              }).errorCase(),
              PinnedModelErrorCase::invalidResponse);
    EXPECT_NO_THROW(PinnedWhisperRuntime::load(kSmall, folder.path(), script->factory(), fresh));
}

// --- the recognizer ---

class LocalWhisperRecognizerTests : public ::testing::Test {
  protected:
    void SetUp() override {
        packs = writePack(folder.path(), kSmall);
        script->languageCodes = languageTable(99);
        script->results = {{"hello there"}};
    }
    LocalWhisperRecognizer makeRecognizer() {
        return LocalWhisperRecognizer(kSmall, folder.path(), script->factory(), packs);
    }

    TemporaryFolder folder;
    WhisperPacks packs;
    std::shared_ptr<ScriptedWhisperScript> script = std::make_shared<ScriptedWhisperScript>();
};

PCM16Audio monoAudio(std::size_t samples, double rate = 16'000, std::int16_t value = 1'000) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t index = 0; index < samples; ++index) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
    return PCM16Audio(std::move(bytes), rate, 1);
}

TEST(LocalWhisperMonoSamplesTests, AveragesChannelsClampsAndIgnoresAnIncompleteFrame) {
    const auto pcm = [](std::initializer_list<std::int16_t> values, int channels, bool oddByte = false) {
        std::vector<std::uint8_t> bytes;
        for (const std::int16_t value : values) {
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
        }
        if (oddByte) bytes.push_back(0x7F);
        return PCM16Audio(std::move(bytes), 16'000, channels);
    };
    struct Case {
        const char* name;
        PCM16Audio audio;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"divides by 32,767 and clamps -32,768",
         pcm({32'767, -32'768, 0, 16'384}, 1),
         {1.0f, -1.0f, 0.0f, static_cast<float>(16'384.0 / 32'767.0)}},
        {"stereo frames are averaged",
         pcm({32'767, -32'767, 10'000, 20'000}, 2),
         {0.0f, static_cast<float>(15'000.0 / 32'767.0)}},
        {"an odd trailing byte is ignored", pcm({32'767}, 1, true), {1.0f}},
        {"an incomplete stereo frame is ignored",
         pcm({100, 100, 100}, 2),
         {static_cast<float>(100.0 / 32'767.0)}},
        {"no channel", pcm({100, 100}, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = LocalWhisperRecognizer::monoSamples(c.audio);
        ASSERT_EQ(samples.size(), c.expected.size());
        for (std::size_t index = 0; index < samples.size(); ++index)
            EXPECT_FLOAT_EQ(samples[index], c.expected[index]) << index;
    }
}

TEST_F(LocalWhisperRecognizerTests, ChecksTheRecordingBeforeTouchingTheModel) {
    struct Case {
        const char* name;
        std::optional<PCM16Audio> audio;
        std::optional<std::string> failure; // the message, or transcribed
    };
    const std::string notEnough(LocalWhisperRecognizer::notEnoughAudioMessage);
    const std::string format(LocalWhisperRecognizer::unsupportedFormatMessage);
    PCM16Audio stereo1599 = monoAudio(3'198);
    stereo1599.channels = 2;
    const std::vector<Case> cases = {
        {"no audio", std::nullopt, notEnough},
        {"1,599 samples", monoAudio(1'599), notEnough},
        {"1,599 stereo frames", stereo1599, notEnough},
        {"16,001 Hz", monoAudio(16'000, 16'001), format},
        {"15,999 Hz", monoAudio(16'000, 15'999), format},
        {"a rate that is not a number", monoAudio(16'000, std::nan("")), format},
        {"1,600 samples", monoAudio(1'600), std::nullopt},
        {"16,000.5 Hz", monoAudio(16'000, 16'000.5), std::nullopt},
    };
    LocalWhisperRecognizer recognizer = makeRecognizer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int loadsBefore = script->loads();
        const std::size_t callsBefore = script->transcribeCalls().size();
        if (c.failure) {
            const auto error = speechError([&] { recognizer.transcribeFinalAudio(c.audio); });
            EXPECT_EQ(error.what(), *c.failure);
            EXPECT_EQ(error.errorCase(), *c.failure == notEnough ? SpeechEngineErrorCase::unrecognized
                                                                 : SpeechEngineErrorCase::unavailable);
            EXPECT_EQ(script->transcribeCalls().size(), callsBefore);
            if (loadsBefore == 0) {
                EXPECT_EQ(script->loads(), 0);
            }
        } else {
            EXPECT_EQ(recognizer.transcribeFinalAudio(c.audio).text(), "hello there");
        }
    }
    EXPECT_EQ(script->loads(), 1);
}

TEST_F(LocalWhisperRecognizerTests, DecodesTheWholeRecordingWithTheFixedOptions) {
    script->results = {{"  Hello,  there "}, {"world.\n"}, {""}};
    LocalWhisperRecognizer recognizer = makeRecognizer();
    const RecognitionResult result = recognizer.transcribeFinalAudio(monoAudio(16'000, 16'000, -32'768));
    // One space between results; inner space kept; ends trimmed.
    EXPECT_EQ(result.text(), "Hello,  there  world.");
    EXPECT_EQ(result.rawText(), result.text());
    EXPECT_TRUE(result.isFinal());
    EXPECT_EQ(result.vocabularyCorrection().text, result.text());
    EXPECT_EQ(result.vocabularyCorrection().outcome, VocabularyCorrectionOutcome::off);
    EXPECT_GE(result.recognitionMilliseconds(), 0);
    EXPECT_EQ(result.vocabularyMilliseconds(), 0);

    const auto calls = script->transcribeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].samples, std::vector<float>(16'000, -1.0f));
    const WhisperDecodingOptions& options = calls[0].options;
    EXPECT_EQ(options, LocalWhisperRecognizer::decodingOptions());
    EXPECT_EQ(options.task, WhisperTask::transcribe);
    EXPECT_FALSE(options.language);
    EXPECT_TRUE(options.withoutTimestamps);
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.concurrentWorkerCount, 1);
    EXPECT_FALSE(options.chunkByVoiceActivity);
}

TEST_F(LocalWhisperRecognizerTests, TextWithoutSpeechIsNotDelivered) {
    const std::vector<std::vector<WhisperTranscriptionResult>> outputs = {
        {}, {{" "}, {"\n"}}, {{"[BLANK_AUDIO]"}}, {{" [BLANK_AUDIO]"}, {"(blank audio)"}}, {{"..."}}};
    LocalWhisperRecognizer recognizer = makeRecognizer();
    for (const auto& output : outputs) {
        script->results = output;
        const auto error = speechError([&] { recognizer.transcribeFinalAudio(monoAudio(16'000)); });
        EXPECT_EQ(error.errorCase(), SpeechEngineErrorCase::unrecognized);
        EXPECT_EQ(error.what(), std::string(LocalWhisperRecognizer::notDeliverableMessage));
    }
}

TEST_F(LocalWhisperRecognizerTests, VerifiesTheFilesOnEveryPassAndLoadsOnce) {
    LocalWhisperRecognizer recognizer = makeRecognizer();
    const auto first = recognizer.runtime();
    EXPECT_EQ(recognizer.runtime(), first);
    EXPECT_EQ(recognizer.transcribeFinalAudio(monoAudio(16'000)).text(), "hello there");
    EXPECT_EQ(script->loads(), 1);

    test::writeFile(folder / "AudioEncoder.mlmodelc/weights/weight.bin", "altered");
    const auto error = pinnedError([&] { recognizer.transcribeFinalAudio(monoAudio(16'000)); });
    EXPECT_EQ(error.errorCase(), PinnedModelErrorCase::invalidFile);
    EXPECT_EQ(error.path(), "AudioEncoder.mlmodelc/weights/weight.bin");
    EXPECT_EQ(script->transcribeCalls().size(), 1u);
    EXPECT_EQ(script->loads(), 1);
}

TEST_F(LocalWhisperRecognizerTests, AFailedLoadIsForgotten) {
    script->failConstructions = 1;
    LocalWhisperRecognizer recognizer = makeRecognizer();
    EXPECT_THROW(recognizer.transcribeFinalAudio(monoAudio(16'000)), SpeechRuntimeError);
    EXPECT_EQ(recognizer.transcribeFinalAudio(monoAudio(16'000)).text(), "hello there");
    EXPECT_EQ(script->constructions(), 2);
    EXPECT_EQ(script->loads(), 1);

    // A refused tokenizer fails the load the same way.
    TemporaryFolder other;
    const WhisperPacks refused = writePack(other.path(), kSmall, tokenizerText({100, true}));
    LocalWhisperRecognizer refusing(kSmall, other.path(), script->factory(), refused);
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(pinnedError([&] { refusing.runtime(); }).path(), "tokenizer.json");
    EXPECT_EQ(script->loads(), 3);
}

TEST_F(LocalWhisperRecognizerTests, PassesStartedDuringTheFirstLoadShareIt) {
    LocalWhisperRecognizer recognizer = makeRecognizer();
    script->holdLoads(true);
    auto first =
        std::async(std::launch::async, [&] { return recognizer.transcribeFinalAudio(monoAudio(16'000)); });
    while (script->loads() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second =
        std::async(std::launch::async, [&] { return recognizer.transcribeFinalAudio(monoAudio(16'000)); });
    while (recognizer.loadWaiters() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    script->holdLoads(false);
    EXPECT_EQ(first.get().text(), "hello there");
    EXPECT_EQ(second.get().text(), "hello there");
    EXPECT_EQ(script->loads(), 1);
    EXPECT_EQ(script->constructions(), 1);
    EXPECT_EQ(script->transcribeCalls().size(), 2u);
}

TEST_F(LocalWhisperRecognizerTests, AWaiterSharesTheLoadFailureAndCanStopWaiting) {
    LocalWhisperRecognizer recognizer = makeRecognizer();
    // The waiter gets an error of the same kind as the loader.
    script->holdLoads(true);
    script->logitsWidth = 1;
    auto loader = std::async(std::launch::async, [&] { recognizer.runtime(); });
    while (script->loads() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::stop_source stop;
    auto cancelled = std::async(std::launch::async, [&] { recognizer.runtime(stop.get_token()); });
    auto waiter = std::async(std::launch::async, [&] { recognizer.runtime(); });
    while (recognizer.loadWaiters() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
    EXPECT_THROW(cancelled.get(), CancellationError);
    script->holdLoads(false);
    EXPECT_EQ(pinnedError([&] { loader.get(); }).errorCase(), PinnedModelErrorCase::invalidResponse);
    EXPECT_EQ(pinnedError([&] { waiter.get(); }).errorCase(), PinnedModelErrorCase::invalidResponse);
    EXPECT_EQ(script->loads(), 1);
}

TEST(LocalWhisperRecognizerBuildTests, TheRuntimeOfThisBuildRefusesAFolderWithoutPrograms) {
    // The pinned files verify, but none of them is a compiled program.
    TemporaryFolder folder;
    const WhisperPacks packs = writePack(folder.path(), kSmall);
    LocalWhisperRecognizer recognizer(kSmall, folder.path(), systemWhisperRuntimeFactory(), packs);
    EXPECT_THROW(recognizer.runtime(), SpeechRuntimeError);
}

} // namespace
} // namespace vell
