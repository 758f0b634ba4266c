// The voice-activity runtime over generated detector programs (the real detector cannot exist
// here): numpy runs the same network over the same stream of chunks, so the context and the LSTM
// state carried from chunk to chunk are checked, and programs of the wrong shape are refused.

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "VellPlatform/CoreMLProgram/CoreMLTestSupport.hpp"
#include "VellPlatform/SpeechRuntime/CompiledVoiceActivityModel.hpp"
#include "VellPlatform/SpeechRuntime/GeneratedDetectorProgram.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"
#include "VellPlatform/SpeechRuntime/VoiceActivityRuntime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

namespace vell {
namespace {

using Chunk = std::vector<float>;

// Chunks of every kind the detector meets: noise of several levels, digital silence, a loud tone,
// and a repeat of the first chunk (which must come out differently after another history).
std::vector<Chunk> streamOfChunks(std::uint32_t seed) {
    std::mt19937 random(seed);
    auto noise = [&](float level) {
        std::uniform_real_distribution<float> uniform(-level, level);
        Chunk chunk(VoiceActivityModel::chunkSamples);
        for (float& sample : chunk)
            sample = uniform(random);
        return chunk;
    };
    Chunk tone(VoiceActivityModel::chunkSamples);
    for (std::size_t k = 0; k < tone.size(); ++k)
        tone[k] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(k) / 16'000.0));
    const Chunk first = noise(0.5f);
    return {first, noise(0.05f), Chunk(VoiceActivityModel::chunkSamples, 0.0f), tone, noise(1.0f), first};
}

// The state after each chunk and its probability, as numpy computes them.
struct Expected {
    float probability;
    std::vector<float> context, hidden, cell;
};

std::vector<Expected> numpyReference(const test::GeneratedDetectorProgram& program,
                                     const std::vector<Chunk>& chunks, const std::filesystem::path& folder) {
    const nlohmann::json request{{"network", program.json()}, {"chunks", chunks}};
    test::writeFile(folder / "request.json", request.dump());
    ChildProcess python(
        ChildProcess::Options{"/usr/bin/python3",
                              {std::string(VELL_TEST_SOURCE_DIR) + "/voice_activity_reference.py",
                               (folder / "request.json").string(), (folder / "expected.json").string()}});
    const auto ended = python.waitForExit(uptimeNow() + 120);
    if (!ended || *ended != ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0})
        throw std::runtime_error("voice_activity_reference.py failed (is python3-numpy installed?)");
    std::ifstream in(folder / "expected.json");
    std::vector<Expected> expected;
    for (const auto& entry : nlohmann::json::parse(in))
        expected.push_back({entry["probability"].get<float>(), entry["context"].get<std::vector<float>>(),
                            entry["hidden"].get<std::vector<float>>(),
                            entry["cell"].get<std::vector<float>>()});
    return expected;
}

std::vector<VoiceActivityModel::ChunkResult> runStream(VoiceActivityModel& model,
                                                       const std::vector<Chunk>& chunks) {
    std::vector<VoiceActivityModel::ChunkResult> results;
    VoiceActivityStreamState state = model.initialState();
    for (const Chunk& chunk : chunks) {
        results.push_back(model.process(chunk, state));
        state = results.back().state;
    }
    return results;
}

std::vector<float> slice(const std::vector<float>& values, std::size_t from, std::size_t count) {
    return {values.begin() + static_cast<std::ptrdiff_t>(from),
            values.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance,
                const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t k = 0; k < actual.size(); ++k)
        ASSERT_NEAR(actual[k], expected[k], tolerance) << what << " value " << k;
}

std::shared_ptr<VoiceActivityModel> loadThroughRuntime(const std::filesystem::path& folder) {
    return VoiceActivityRuntime::system()->load(folder, VoiceActivityConfiguration{});
}

TEST(CompiledVoiceActivityModel, CarriesContextAndStateFromChunkToChunkAsNumpyDoes) {
    test::TemporaryFolder folder;
    test::GeneratedDetectorProgram program;
    program.randomize(11);
    program.write(folder.path() / "detector.mlmodelc");
    const std::vector<Chunk> chunks = streamOfChunks(5);
    const std::vector<Expected> expected = numpyReference(program, chunks, folder.path());
    ASSERT_EQ(expected.size(), chunks.size());
    ASSERT_GT(std::fabs(expected[5].probability - expected[0].probability), 1e-3)
        << "the fixture must make the history matter";

    const auto model = loadThroughRuntime(folder.path() / "detector.mlmodelc");
    const VoiceActivityStreamState initial = model->initialState();
    EXPECT_EQ(initial.values, std::vector<float>(CompiledVoiceActivityModel::stateValues, 0.0f))
        << "a stream starts with zero context and zero states";

    const auto results = runStream(*model, chunks);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        EXPECT_NEAR(results[k].probability, expected[k].probability, 2e-5);
        const std::vector<float>& state = results[k].state.values;
        ASSERT_EQ(state.size(), CompiledVoiceActivityModel::stateValues);
        EXPECT_EQ(slice(state, 0, 64), slice(chunks[k], 4'096 - 64, 64)) << "the context is the chunk's tail";
        expectNear(slice(state, 64, 128), expected[k].hidden, 2e-5, "hidden");
        expectNear(slice(state, 192, 128), expected[k].cell, 1e-4, "cell");
    }
}

TEST(CompiledVoiceActivityModel, StreamsRunAtOnceOnOneModelKeepTheirOwnState) {
    test::TemporaryFolder folder;
    test::GeneratedDetectorProgram program;
    program.randomize(3);
    program.write(folder.path());
    const auto model = loadThroughRuntime(folder.path());
    const std::vector<Chunk> first = streamOfChunks(1), second = streamOfChunks(2);
    const auto alone = runStream(*model, first);

    const auto secondAlone = runStream(*model, second);

    std::vector<VoiceActivityModel::ChunkResult> together, other;
    std::thread thread([&] { other = runStream(*model, second); });
    together = runStream(*model, first);
    thread.join();
    const auto expectSame = [](const auto& actual, const auto& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(actual[k].probability, expected[k].probability) << "chunk " << k;
            EXPECT_EQ(actual[k].state, expected[k].state) << "chunk " << k;
        }
    };
    expectSame(together, alone);
    expectSame(other, secondAlone);
}

TEST(CompiledVoiceActivityModel, RefusesProgramsOfTheWrongShapeSayingWhy) {
    struct Case {
        const char* name;
        std::function<void(test::GeneratedDetectorProgram&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"chunk without context", [](auto& p) { p.audioSamples = 4'096; },
         "the audio input 'audio_input' takes 4096 samples, not 64 of context and a chunk of 4096"},
        {"longer context", [](auto& p) { p.audioSamples = 4'224; }, "takes 4224 samples"},
        {"narrow states",
         [](auto& p) {
             p.hidden = 64;
             p.randomize(1);
         },
         "the hidden-state input 'hidden_state' holds 64 values, not 128"},
        {"no cell state", [](auto& p) { p.cellState = false; }, "it has no cell-state input"},
        {"states named alike", [](auto& p) { p.cellName = "hidden_cell"; },
         "more than one hidden-state input ('hidden_state' and 'hidden_cell')"},
        {"probability named like a state", [](auto& p) { p.probabilityName = "cell_probability"; },
         "more than one cell-state output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        test::GeneratedDetectorProgram program;
        program.randomize(1);
        c.change(program);
        program.write(folder.path());
        try {
            loadThroughRuntime(folder.path());
            ADD_FAILURE() << "loaded";
        } catch (const SpeechRuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }

    test::TemporaryFolder empty;
    try {
        loadThroughRuntime(empty.path());
        ADD_FAILURE() << "an empty folder loaded";
    } catch (const SpeechRuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find("model.mil"), std::string::npos) << error.what();
    }
}

TEST(CompiledVoiceActivityModel, TellsTheStatesApartByTheirNames) {
    const struct {
        const char* hidden;
        const char* cell;
        const char* hiddenOut;
        const char* cellOut;
    } names[] = {
        {"hidden_state", "cell_state", "new_hidden_state", "new_cell_state"},
        {"h0", "c0", "h_n", "c_n"},
        {"state_h", "state_c", "next_h", "next_c"},
        {"lstm_h_1", "lstm_c_1", "out_h_1", "out_c_1"},
    };
    test::GeneratedDetectorProgram reference;
    reference.randomize(9);
    const Chunk chunk(4'096, 0.25f);
    std::optional<float> first;
    for (const auto& n : names) {
        SCOPED_TRACE(n.hidden);
        test::TemporaryFolder folder;
        test::GeneratedDetectorProgram program = reference;
        program.audioName = "chunk";
        program.hiddenName = n.hidden;
        program.cellName = n.cell;
        program.hiddenOutName = n.hiddenOut;
        program.cellOutName = n.cellOut;
        program.write(folder.path());
        const auto model = loadThroughRuntime(folder.path());
        // A state fed back in the wrong slot changes the second chunk's probability.
        const auto once = model->process(chunk, model->initialState());
        const float twice = model->process(chunk, once.state).probability;
        if (!first) first = twice;
        EXPECT_EQ(twice, *first);
    }
}

TEST(CompiledVoiceActivityModel, RefusesChunksAndStatesOfAnotherSize) {
    test::TemporaryFolder folder;
    test::GeneratedDetectorProgram program;
    program.randomize(2);
    program.write(folder.path());
    const auto model = loadThroughRuntime(folder.path());
    const VoiceActivityStreamState state = model->initialState();
    const Chunk chunk(4'096, 0.1f);
    EXPECT_THROW(model->process(std::span<const float>(chunk).first(4'095), state), SpeechRuntimeError);
    EXPECT_THROW(model->process(Chunk(4'097, 0.1f), state), SpeechRuntimeError);
    EXPECT_THROW(model->process(chunk, VoiceActivityStreamState{{0.0f}}), SpeechRuntimeError)
        << "a state that no chunk of this model gave back";
    EXPECT_NO_THROW(model->process(chunk, state));
}

} // namespace
} // namespace vell
