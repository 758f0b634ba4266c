#include "ParakeetTestSet.hpp"
#include "VellPlatform/SpeechRuntime/ParakeetCoreMLRuntime.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace vell {
namespace {

namespace set = test::parakeet;

struct Expected {
    int token;
    std::int64_t frame;
    int duration;
};

std::vector<ParakeetTokenTiming> timingsOf(const std::vector<Expected>& expected) {
    std::vector<ParakeetTokenTiming> timings;
    for (const Expected& e : expected)
        timings.push_back({set::pieces[static_cast<size_t>(e.token)], static_cast<double>(e.frame) * 0.08,
                           static_cast<double>(e.frame + std::max(e.duration, 1)) * 0.08,
                           set::probability(e.token)});
    return timings;
}

std::string textOf(const std::vector<Expected>& expected) {
    std::string text;
    for (const Expected& e : expected) {
        std::string piece = set::pieces[static_cast<size_t>(e.token)];
        if (piece.starts_with("\xE2\x96\x81")) piece.replace(0, 3, " ");
        text += piece;
    }
    return text.empty() ? text : text.substr(1);
}

// 40 s of audio whose tokens, durations and blanks follow a fixed walk; every frame the walk
// skips holds a trap that would decode as "<unk>", so a frame decoded twice or out of turn shows.
struct LongRecording {
    std::vector<int> codes;
    std::vector<Expected> expected;

    LongRecording() {
        constexpr std::int64_t frames = 500;
        codes.assign(frames, set::code(5, 1));
        struct Step {
            bool isBlank;
            int duration;
        };
        const std::vector<Step> cycle = {{false, 1}, {false, 2}, {false, 3}, {false, 4}, {false, 0},
                                         {true, 2},  {false, 4}, {true, 0},  {false, 3}};
        // Leading blanks of two and three frames place the joins inside tokens' durations.
        codes[0] = set::blankCode(2);
        codes[2] = set::blankCode(3);
        std::int64_t position = 5;
        int token = 0;
        for (size_t step = 0; position < frames - 10; ++step) {
            const Step& s = cycle[step % cycle.size()];
            if (s.isBlank) {
                codes[static_cast<size_t>(position)] = set::blankCode(s.duration);
            } else {
                codes[static_cast<size_t>(position)] = set::code(token, s.duration);
                expected.push_back({token, position, s.duration});
                token = (token + 1) % 5;
            }
            position += std::max(s.duration, 1);
        }
        for (auto at = static_cast<size_t>(position); at < codes.size(); ++at)
            codes[at] = 0;
    }
};

class ParakeetCoreMLRuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override { set::writeSet(folder.path()); }

    std::shared_ptr<ParakeetRecognizer> loadedRecognizer() {
        if (!models) models = runtime->loadModelSet(folder.path(), ParakeetCoreMLRuntime::supportedVariant);
        auto recognizer = runtime->makeRecognizer();
        recognizer->loadModels(models);
        return recognizer;
    }

    ParakeetDecodeResult decode(const std::vector<int>& codes) {
        auto recognizer = loadedRecognizer();
        ParakeetDecoderState state = runtime->makeDecoderState(recognizer->decoderLayerCount());
        return recognizer->decode(set::audioOf(codes), 16'000, state);
    }

    test::TemporaryFolder folder;
    std::shared_ptr<ParakeetRuntime> runtime = ParakeetRuntime::system();
    std::shared_ptr<const ParakeetModelSet> models;
};

TEST_F(ParakeetCoreMLRuntimeTest, DecodesALongRecordingAcrossWindowJoinsWithoutLosingOrDoublingATokenFrame) {
    const LongRecording recording;
    // The walk must cross every join between decoded regions inside a token's duration.
    const std::int64_t region =
        set::windowSamples / set::frameSamples - ParakeetCoreMLRuntime::rightContextFrames;
    const std::int64_t stride = region - ParakeetCoreMLRuntime::leftContextFrames;
    for (std::int64_t join = region; join < 500; join += stride) {
        SCOPED_TRACE(join);
        EXPECT_TRUE(std::any_of(recording.expected.begin(), recording.expected.end(), [&](const Expected& e) {
            return e.frame < join && join < e.frame + e.duration;
        }));
    }

    const ParakeetDecodeResult result = decode(recording.codes);
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_EQ(*result.tokenTimings, timingsOf(recording.expected));
    EXPECT_EQ(result.text, textOf(recording.expected));
    EXPECT_EQ(result.text.substr(0, 21), "hello world a hello w");
    float sum = 0;
    for (const Expected& e : recording.expected)
        sum += set::probability(e.token);
    EXPECT_NEAR(result.confidence, sum / static_cast<float>(recording.expected.size()), 1e-6);
}

// A JointDecision over the whole window gives every frame's decision in one run; decoding reads
// the current frame's, and the result is the frame-at-a-time joint's to the token.
TEST_F(ParakeetCoreMLRuntimeTest, AWholeWindowJointDecodesAsTheFrameJointDoes) {
    const LongRecording recording;
    const ParakeetDecodeResult byFrame = decode(recording.codes);
    test::TemporaryFolder whole;
    set::writeSet(whole.path(), true);
    auto recognizer = runtime->makeRecognizer();
    recognizer->loadModels(runtime->loadModelSet(whole.path(), ParakeetCoreMLRuntime::supportedVariant));
    ParakeetDecoderState state = runtime->makeDecoderState(recognizer->decoderLayerCount());
    const ParakeetDecodeResult byWindow = recognizer->decode(set::audioOf(recording.codes), 16'000, state);
    ASSERT_TRUE(byWindow.tokenTimings);
    EXPECT_EQ(*byWindow.tokenTimings, timingsOf(recording.expected));
    EXPECT_EQ(*byWindow.tokenTimings, *byFrame.tokenTimings);
    EXPECT_EQ(byWindow.text, byFrame.text);

    // The repeat at one frame and the state carried on work the same way.
    ParakeetDecoderState again = runtime->makeDecoderState(set::layers);
    const ParakeetDecodeResult repeated = recognizer->decode(
        set::audioOf({set::code(0, 0, true), set::code(2, 1), 0, set::blankCode(2), 0, 0}), 16'000, again);
    EXPECT_EQ(repeated.text, "he he he he he he he he he he wor");
}

// A preprocessor of flexible length that declares an upper bound below the default window: every
// window stays within it (the program refuses anything longer), the context shrinks with the
// window, and the long recording decodes to the same tokens at the same frames. Codes are whole
// numbers rounded inside the programs, so every BLAS core gives them exactly; the confidence is a
// sum of float quotients, compared within 1e-6.
TEST_F(ParakeetCoreMLRuntimeTest, AWindowNeverPassesThePreprocessorsDeclaredBound) {
    const LongRecording recording;
    for (const std::int64_t bound : {std::int64_t{32'000}, std::int64_t{64'000}}) {
        SCOPED_TRACE(bound);
        const std::int64_t windowFrames = bound / set::frameSamples;
        const auto context = ParakeetCoreMLRuntime::contextFrames(windowFrames);
        EXPECT_GT(windowFrames - context.left - context.right, windowFrames / 2)
            << "most of a short window is decoded";
        test::TemporaryFolder bounded;
        set::writeSet(bounded.path(), false, bound);
        auto recognizer = runtime->makeRecognizer();
        recognizer->loadModels(
            runtime->loadModelSet(bounded.path(), ParakeetCoreMLRuntime::supportedVariant));
        ParakeetDecoderState state = runtime->makeDecoderState(recognizer->decoderLayerCount());
        const ParakeetDecodeResult result = recognizer->decode(set::audioOf(recording.codes), 16'000, state);
        ASSERT_TRUE(result.tokenTimings);
        const std::vector<ParakeetTokenTiming> expected = timingsOf(recording.expected);
        ASSERT_EQ(result.tokenTimings->size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ((*result.tokenTimings)[i].token, expected[i].token);
            EXPECT_EQ((*result.tokenTimings)[i].startTime, expected[i].startTime);
            EXPECT_EQ((*result.tokenTimings)[i].endTime, expected[i].endTime);
            EXPECT_NEAR((*result.tokenTimings)[i].confidence, expected[i].confidence, 1e-6);
        }
        EXPECT_EQ(result.text, textOf(recording.expected));
    }
    EXPECT_EQ(ParakeetCoreMLRuntime::contextFrames(240'000 / set::frameSamples).left,
              ParakeetCoreMLRuntime::leftContextFrames);
    EXPECT_EQ(ParakeetCoreMLRuntime::contextFrames(240'000 / set::frameSamples).right,
              ParakeetCoreMLRuntime::rightContextFrames);

    // A bound shorter than eight frames cannot hold a window with context on both sides.
    test::TemporaryFolder tooShort;
    set::writeSet(tooShort.path(), false, 8'000);
    try {
        runtime->loadModelSet(tooShort.path(), ParakeetCoreMLRuntime::supportedVariant);
        ADD_FAILURE() << "loaded";
    } catch (const SpeechRuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find("window of 7680 samples is too short"), std::string::npos)
            << error.what();
    }
}

TEST_F(ParakeetCoreMLRuntimeTest, StopsAtTenSymbolsPerFrameRunsTheDecoderOnlyForTokensAndCarriesItsState) {
    auto recognizer = loadedRecognizer();
    EXPECT_EQ(recognizer->decoderLayerCount(), set::layers);
    ParakeetDecoderState state = runtime->makeDecoderState(set::layers);

    // A token that asks to be read again at the same frame, then one lasting a frame, then blanks.
    const ParakeetDecodeResult first = recognizer->decode(
        set::audioOf({set::code(0, 0, true), set::code(2, 1), 0, set::blankCode(2), 0, 0}), 16'000, state);
    std::vector<Expected> expected(10, Expected{0, 0, 0});
    expected.push_back({2, 1, 1});
    EXPECT_EQ(*first.tokenTimings, timingsOf(expected));
    EXPECT_EQ(first.text, "he he he he he he he he he he wor");

    // The last token, then h (one run per token plus the first on the blank), c (the tokens fed:
    // the blank, ten times 0, then 2) and the decoder's output for the last token.
    std::vector<float> values{2};
    values.insert(values.end(), set::layers * set::hidden, 12.0f);
    values.insert(values.end(), set::layers * set::hidden, 8.0f);
    values.insert(values.end(), set::hidden, 2.0f);
    EXPECT_EQ(state.values, values);

    // The next decode goes on from that state: the same token again is a blank.
    const ParakeetDecodeResult second =
        recognizer->decode(set::audioOf({set::code(2, 1), set::code(3, 1)}), 16'000, state);
    EXPECT_EQ(*second.tokenTimings, timingsOf({{3, 1, 1}}));
    EXPECT_EQ(state.values[1], 13.0f);

    // A fresh state starts from the blank: the same audio now gives both tokens.
    ParakeetDecoderState fresh = runtime->makeDecoderState(set::layers);
    EXPECT_EQ(recognizer->decode(set::audioOf({set::code(2, 1), set::code(3, 1)}), 16'000, fresh).text,
              "world");
}

TEST_F(ParakeetCoreMLRuntimeTest, RefusesWhatItCannotDecode) {
    auto recognizer = loadedRecognizer();
    ParakeetDecoderState state = runtime->makeDecoderState(set::layers);

    const ParakeetDecodeResult silence = recognizer->decode({}, 16'000, state);
    EXPECT_EQ(silence.text, "");
    EXPECT_EQ(silence.confidence, 0.0f);
    ASSERT_TRUE(silence.tokenTimings);
    EXPECT_TRUE(silence.tokenTimings->empty());

    const std::vector<float> audio = set::audioOf({set::code(1, 1)});
    EXPECT_THROW(recognizer->decode(audio, 44'100, state), SpeechRuntimeError);
    ParakeetDecoderState otherLayers = runtime->makeDecoderState(3);
    EXPECT_THROW(recognizer->decode(audio, 16'000, otherLayers), SpeechRuntimeError);
    ParakeetDecoderState foreign{set::layers, {1, 2, 3}};
    EXPECT_THROW(recognizer->decode(audio, 16'000, foreign), SpeechRuntimeError);

    recognizer->cleanUp();
    EXPECT_THROW(recognizer->decode(audio, 16'000, state), SpeechRuntimeError);
    struct ForeignModelSet : ParakeetModelSet {};
    EXPECT_THROW(runtime->makeRecognizer()->loadModels(std::make_shared<ForeignModelSet>()),
                 SpeechRuntimeError);
}

TEST_F(ParakeetCoreMLRuntimeTest, TwoRecognizersDecodeAtOnceOnOneModelSet) {
    const LongRecording recording;
    const std::vector<int> shortCodes = {set::code(4, 2), 0, 0, set::code(1, 1), 0};
    const std::string longText = decode(recording.codes).text;
    const std::string shortText = decode(shortCodes).text;
    ASSERT_EQ(shortText, "allo");

    std::string results[2];
    std::thread other([&] {
        for (int round = 0; round < 3; ++round)
            results[0] += decode(recording.codes).text == longText ? "." : "x";
    });
    for (int round = 0; round < 3; ++round)
        results[1] += decode(shortCodes).text == shortText ? "." : "x";
    other.join();
    EXPECT_EQ(results[0], "...");
    EXPECT_EQ(results[1], "...");
}

TEST_F(ParakeetCoreMLRuntimeTest, FindsAModelSetOnlyWhenEveryFileIsThere) {
    EXPECT_TRUE(runtime->hasModelSet(folder.path(), ParakeetCoreMLRuntime::supportedVariant));
    EXPECT_FALSE(runtime->hasModelSet(folder.path(), ParakeetModelVariant{2, false}));
    EXPECT_FALSE(runtime->hasModelSet(folder.path(), ParakeetModelVariant{3, true}));
    EXPECT_THROW(runtime->loadModelSet(folder.path(), ParakeetModelVariant{3, true}), SpeechRuntimeError);

    for (const char* missing :
         {"Preprocessor.mlmodelc/model.mil", "Encoder.mlmodelc/weights/weight.bin",
          "Decoder.mlmodelc/metadata.json", "JointDecision.mlmodelc", "parakeet_vocab.json"}) {
        SCOPED_TRACE(missing);
        test::TemporaryFolder copy;
        std::filesystem::copy(folder.path(), copy.path(), std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(copy.path() / missing);
        EXPECT_FALSE(runtime->hasModelSet(copy.path(), ParakeetCoreMLRuntime::supportedVariant));
        EXPECT_THROW(runtime->loadModelSet(copy.path(), ParakeetCoreMLRuntime::supportedVariant),
                     SpeechRuntimeError);
    }
    EXPECT_FALSE(runtime->hasModelSet(folder.path() / "absent", ParakeetCoreMLRuntime::supportedVariant));
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replaceAll(const std::filesystem::path& path, const std::string& from, const std::string& to) {
    std::string text = readFile(path);
    ASSERT_NE(text.find(from), std::string::npos) << path << " has no " << from;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    test::writeFile(path, text);
}

TEST_F(ParakeetCoreMLRuntimeTest, RefusesAtLoadWhatDoesNotFitSayingWhy) {
    struct Edit {
        std::string file;
        std::string from;
        std::string to;
    };
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::string expected;
    };
    const std::string vocabulary = "parakeet_vocab.json";
    const std::vector<Case> cases = {
        {"vocabulary not JSON", {{vocabulary, "}", ""}}, "is not a JSON object of pieces"},
        {"vocabulary key not an id",
         {{vocabulary, "\"3\" :", "\"three\" :"}},
         "\"three\", which is not an id"},
        {"vocabulary with a gap", {{vocabulary, "\"3\" :", "\"7\" :"}}, "no piece for the id 3"},
        {"vocabulary piece not a string", {{vocabulary, "\"llo\"", "7"}}, "not a string for the id 1"},
        {"vocabulary empty", {{vocabulary, readFile(folder.path() / vocabulary), "{}"}}, "holds no pieces"},
        {"vocabulary of fewer pieces than the embedding's rows",
         {{vocabulary, ", \"5\" : \"<unk>\"", ""}},
         "the vocabulary holds 5 pieces but the Decoder's embedding has rows for 6 and the blank"},
        {"decoder without a token embedding",
         {{"Decoder.mlmodelc/model.mil", "gather(x = embedding", "gather(x = ones32"}},
         "the Decoder has no table of token embeddings"},
        {"decoder state input renamed",
         {{"Decoder.mlmodelc/model.mil", "c_in", "cell"}, {"Decoder.mlmodelc/metadata.json", "c_in", "cell"}},
         "the Decoder has no input 'c_in'"},
        {"joint without a duration",
         {{"JointDecision.mlmodelc/model.mil", "duration", "steps"},
          {"JointDecision.mlmodelc/metadata.json", "duration", "steps"}},
         "the JointDecision has no duration output"},
        {"joint frame wider than the encoder's",
         {{"JointDecision.mlmodelc/model.mil", "[1, 2, 1]> encoder_step", "[1, 4, 1]> encoder_step"},
          {"JointDecision.mlmodelc/metadata.json", "[1, 2, 1]", "[1, 4, 1]"}},
         "does not hold frames of the JointDecision's 'encoder_step'"},
        {"operation not implemented",
         {{"Encoder.mlmodelc/model.mil", "round(", "frobnicate("}},
         "The Parakeet Encoder cannot be loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder copy;
        std::filesystem::copy(folder.path(), copy.path(), std::filesystem::copy_options::recursive);
        for (const Edit& edit : c.edits)
            replaceAll(copy.path() / edit.file, edit.from, edit.to);
        EXPECT_TRUE(runtime->hasModelSet(copy.path(), ParakeetCoreMLRuntime::supportedVariant));
        try {
            runtime->loadModelSet(copy.path(), ParakeetCoreMLRuntime::supportedVariant);
            ADD_FAILURE() << "loaded";
        } catch (const SpeechRuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace vell
