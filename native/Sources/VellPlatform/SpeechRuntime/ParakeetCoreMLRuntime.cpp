#include "VellPlatform/SpeechRuntime/ParakeetCoreMLRuntime.hpp"

#include "Base/UnicodeText.hpp"
#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vell {
namespace {

using Runtime = ParakeetCoreMLRuntime;

constexpr std::string_view kWordStart = "\xE2\x96\x81"; // U+2581
// Far beyond the real vocabulary file; a bigger one is not a vocabulary.
constexpr std::uintmax_t kMaximumVocabularyBytes = 16u << 20;

[[noreturn]] void refuse(const std::string& what) {
    throw SpeechRuntimeError("The Parakeet model set cannot be used: " + what + ".");
}

std::string describe(const MILNamedType& value) {
    return "'" + value.name + "' (" + value.type.text() + ")";
}

const MILNamedType* named(const std::vector<MILNamedType>& list, std::string_view name) {
    for (const MILNamedType& value : list)
        if (value.name == name) return &value;
    return nullptr;
}

// A declared dimension that must be known.
std::int64_t knownDimension(const std::string& program, const MILNamedType& value, size_t axis) {
    if (value.type.unknownRank || axis >= value.type.shape.size() || value.type.shape[axis] <= 0)
        refuse("the " + program + "'s " + describe(value) + " has no fixed dimension " +
               std::to_string(axis));
    return value.type.shape[axis];
}

// Elements of a declared shape whose unknown dimensions are 1; nothing when it has no known rank.
std::optional<std::int64_t> declaredCount(const MILNamedType& value) {
    if (value.type.unknownRank) return std::nullopt;
    std::int64_t count = 1;
    for (const std::int64_t dimension : value.type.shape)
        count *= dimension > 0 ? dimension : 1;
    return count;
}

std::vector<std::int64_t> concreteShape(const MILNamedType& value) {
    std::vector<std::int64_t> shape = value.type.shape;
    for (std::int64_t& dimension : shape)
        if (dimension <= 0) dimension = 1;
    return shape;
}

// A run's input with the declared element type (integers held as int32, booleans as bytes,
// floats as float).
MLTensor inputTensor(const MILNamedType& declared, std::vector<std::int64_t> shape,
                     const std::vector<float>& values) {
    if (isFloatType(declared.type.dtype))
        return MLTensor::floatTensor(declared.type.dtype, std::move(shape), values);
    std::vector<std::int32_t> ints;
    ints.reserve(values.size());
    for (const float value : values)
        ints.push_back(static_cast<std::int32_t>(value));
    return MLTensor::intTensor(declared.type.dtype, std::move(shape), std::move(ints));
}

std::vector<float> floatValues(const MLTensor& tensor) {
    if (tensor.holdsFloats()) return tensor.floats;
    if (tensor.holdsBools()) return std::vector<float>(tensor.bools.begin(), tensor.bools.end());
    return std::vector<float>(tensor.ints.begin(), tensor.ints.end());
}

// One program's output handed to another's input: same values, the element type it declares.
MLTensor conformed(const MLTensor& value, const MILNamedType& declared) {
    if (value.dtype == declared.type.dtype) return value;
    return inputTensor(declared, value.shape, floatValues(value));
}

const MLTensor& output(const std::map<std::string, MLTensor>& outputs, const std::string& program,
                       const std::string& name) {
    const auto found = outputs.find(name);
    if (found == outputs.end())
        throw SpeechRuntimeError("The Parakeet " + program + " gave no '" + name + "'.");
    return found->second;
}

// Element `index` of an output that holds counts (a token, a duration index, a length).
std::int64_t scalarOutput(const std::map<std::string, MLTensor>& outputs, const std::string& program,
                          const std::string& name, size_t index = 0) {
    const MLTensor& value = output(outputs, program, name);
    if (value.count() <= index)
        throw SpeechRuntimeError("The Parakeet " + program + "'s '" + name + "' is too short.");
    const double number = value.valueAt(index);
    if (!std::isfinite(number) || std::fabs(number) > 1e9)
        throw SpeechRuntimeError("The Parakeet " + program + "'s '" + name + "' is not a count.");
    return static_cast<std::int64_t>(std::llround(number));
}

std::shared_ptr<const CoreMLModel> loadProgram(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path path = folder / (std::string(name) + ".mlmodelc");
    try {
        return CoreMLModel::load(path);
    } catch (const CoreMLProgramError& error) {
        throw SpeechRuntimeError("The Parakeet " + std::string(name) + " cannot be loaded: " + error.what());
    } catch (const std::bad_alloc&) {
        throw SpeechRuntimeError("The Parakeet " + std::string(name) + " does not fit in memory.");
    }
}

// The program's declared inputs must be exactly `names` (every input of a run is given).
void requireInputs(const std::string& program, const CoreMLModel& model,
                   std::vector<std::string_view> names) {
    for (const std::string_view name : names)
        if (!named(model.inputs(), name))
            refuse("the " + program + " has no input '" + std::string(name) + "'");
    for (const MILNamedType& input : model.inputs())
        if (std::find(names.begin(), names.end(), input.name) == names.end())
            refuse("the " + program + " has an input the runtime cannot give: " + describe(input));
}

const MILNamedType& requireOutput(const std::string& program, const CoreMLModel& model,
                                  std::string_view name) {
    const MILNamedType* value = named(model.outputs(), name);
    if (!value) refuse("the " + program + " has no output '" + std::string(name) + "'");
    return *value;
}

void requireRank(const std::string& program, const MILNamedType& value, size_t rank) {
    if (value.type.unknownRank || value.type.shape.size() != rank)
        refuse("the " + program + "'s " + describe(value) + " is not of rank " + std::to_string(rank));
}

void requireFloat(const std::string& program, const MILNamedType& value) {
    if (!isFloatType(value.type.dtype))
        refuse("the " + program + "'s " + describe(value) + " is not floating point");
}

void requireCount(const std::string& program, const MILNamedType& value, std::int64_t count,
                  const std::string& meaning) {
    const auto declared = declaredCount(value);
    if (!declared || *declared != count)
        refuse("the " + program + "'s " + describe(value) + " does not hold " + std::to_string(count) + " " +
               meaning);
}

std::vector<std::string> readVocabulary(const std::filesystem::path& path) {
    const std::string where = "the vocabulary " + path.filename().string();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) refuse(where + " cannot be read (" + error.message() + ")");
    if (size > kMaximumVocabularyBytes) refuse(where + " is too large");
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) refuse(where + " cannot be read");

    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> pieces;
    if (json.is_array()) {
        for (const nlohmann::json& piece : json) {
            if (!piece.is_string()) refuse(where + " holds a piece that is not a string");
            pieces.push_back(piece.get<std::string>());
        }
    } else if (json.is_object()) {
        std::map<std::int64_t, std::string> byId;
        for (const auto& [key, piece] : json.items()) {
            const bool decimal =
                !key.empty() && key.size() <= 9 &&
                std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                (key.size() == 1 || key[0] != '0');
            if (!decimal) refuse(where + " has the key \"" + key + "\", which is not an id");
            if (!piece.is_string()) refuse(where + " holds a piece that is not a string for the id " + key);
            byId.emplace(std::stoll(key), piece.get<std::string>());
        }
        std::int64_t expected = 0;
        for (auto& [id, piece] : byId) {
            if (id != expected) refuse(where + " has no piece for the id " + std::to_string(expected));
            pieces.push_back(std::move(piece));
            ++expected;
        }
    } else {
        refuse(where + " is not a JSON object of pieces");
    }
    if (pieces.empty()) refuse(where + " holds no pieces");
    return pieces;
}

// The window for a preprocessor whose length is flexible: never past what it declares it takes.
std::int64_t flexibleWindowSamples(const MILNamedType& audio) {
    const std::int64_t preferred = Runtime::defaultWindowSamples;
    if (!audio.shapes) return preferred;
    const MILShapeConstraint& shapes = *audio.shapes;
    if (!shapes.enumerated.empty()) {
        std::optional<std::int64_t> longest, shortest;
        for (const std::vector<std::int64_t>& shape : shapes.enumerated) {
            if (shape.size() != 2 || shape[0] != 1 || shape[1] < 1) continue;
            if (shape[1] <= preferred && (!longest || shape[1] > *longest)) longest = shape[1];
            if (!shortest || shape[1] < *shortest) shortest = shape[1];
        }
        if (!longest && !shortest)
            refuse("the Preprocessor's " + describe(audio) +
                   " lists no length of one channel: " + shapes.text());
        return longest ? *longest : *shortest;
    }
    if (shapes.ranges.size() != 2) return preferred;
    const auto [lower, upper] = shapes.ranges[1];
    std::int64_t window = upper < 0 ? preferred : std::min(preferred, upper);
    const std::int64_t wholeFrames = window / Runtime::samplesPerFrame * Runtime::samplesPerFrame;
    if (wholeFrames >= std::max<std::int64_t>(lower, 1)) window = wholeFrames;
    return std::max(window, lower);
}

// The loaded programs and what loading learned of their shapes.
class ParakeetCoreMLModelSet final : public ParakeetModelSet {
  public:
    std::shared_ptr<const CoreMLModel> preprocessor;
    std::shared_ptr<const CoreMLModel> encoder;
    std::shared_ptr<const CoreMLModel> decoder;
    std::shared_ptr<const CoreMLModel> joint;
    std::vector<std::string> vocabulary;
    // The Decoder's embedding has one row per piece and a last one for the blank.
    std::int64_t blank = 0;

    std::int64_t windowSamples = 0;
    Runtime::ContextFrames context;
    std::int64_t encoderWidth = 0;
    bool encoderFramesLast = true; // [1, width, frames]; else [1, frames, width]
    int layerCount = 0;
    std::int64_t hiddenWidth = 0;
    std::int64_t decoderOutputCount = 0;
    const MILNamedType* jointEncoderInput = nullptr;
    const MILNamedType* jointDecoderInput = nullptr;
    std::string durationOutput;
    // The JointDecision takes one encoder frame, or the Encoder's whole window and gives its
    // decision for every frame of it.
    bool jointWholeWindow = false;

    std::int64_t blankId() const { return blank; }
    std::int64_t stateSize() const { return 1 + 2 * layerCount * hiddenWidth + decoderOutputCount; }

    static std::shared_ptr<const ParakeetCoreMLModelSet> load(const std::filesystem::path& folder);

  private:
    void checkPreprocessor();
    void checkEncoder();
    void checkDecoder();
    void checkJoint();
};

std::shared_ptr<const ParakeetCoreMLModelSet>
ParakeetCoreMLModelSet::load(const std::filesystem::path& folder) {
    auto set = std::make_shared<ParakeetCoreMLModelSet>();
    set->vocabulary = readVocabulary(folder / Runtime::vocabularyFile);
    set->preprocessor = loadProgram(folder, "Preprocessor");
    set->encoder = loadProgram(folder, "Encoder");
    set->decoder = loadProgram(folder, "Decoder");
    set->joint = loadProgram(folder, "JointDecision");
    set->checkPreprocessor();
    set->checkEncoder();
    set->checkDecoder();
    set->checkJoint();
    if (static_cast<std::int64_t>(set->vocabulary.size()) != set->blank)
        refuse("the vocabulary holds " + std::to_string(set->vocabulary.size()) +
               " pieces but the Decoder's embedding has rows for " + std::to_string(set->blank) +
               " and the blank");
    return set;
}

void ParakeetCoreMLModelSet::checkPreprocessor() {
    const std::string program = "Preprocessor";
    requireInputs(program, *preprocessor, {"audio_signal", "audio_length"});
    const MILNamedType& audio = *named(preprocessor->inputs(), "audio_signal");
    requireRank(program, audio, 2);
    requireFloat(program, audio);
    if (audio.type.shape[0] > 1) refuse("the Preprocessor's " + describe(audio) + " is not one channel");
    windowSamples = audio.type.shape[1] > 0 ? audio.type.shape[1] : flexibleWindowSamples(audio);
    if (windowSamples / Runtime::samplesPerFrame < Runtime::minimumWindowFrames)
        refuse("the Preprocessor's window of " + std::to_string(windowSamples) +
               " samples is too short to decode in overlapping windows");
    context = Runtime::contextFrames(windowSamples / Runtime::samplesPerFrame);
    requireCount(program, *named(preprocessor->inputs(), "audio_length"), 1, "length");
    requireRank(program, requireOutput(program, *preprocessor, "mel"), 3);
    requireOutput(program, *preprocessor, "mel_length");
}

void ParakeetCoreMLModelSet::checkEncoder() {
    const std::string program = "Encoder";
    requireInputs(program, *encoder, {"mel", "mel_length"});
    const MILNamedType& mel = *named(encoder->inputs(), "mel");
    const MILNamedType& melOut = *named(preprocessor->outputs(), "mel");
    requireRank(program, mel, 3);
    if (mel.type.shape[1] > 0 && melOut.type.shape[1] > 0 && mel.type.shape[1] != melOut.type.shape[1])
        refuse("the Encoder's " + describe(mel) + " does not take the Preprocessor's " + describe(melOut));
    const MILNamedType& frames = requireOutput(program, *encoder, "encoder");
    requireRank(program, frames, 3);
    requireFloat(program, frames);
    requireOutput(program, *encoder, "encoder_length");
}

void ParakeetCoreMLModelSet::checkDecoder() {
    const std::string program = "Decoder";
    requireInputs(program, *decoder, {"targets", "target_length", "h_in", "c_in"});
    requireCount(program, *named(decoder->inputs(), "targets"), 1, "token");
    requireCount(program, *named(decoder->inputs(), "target_length"), 1, "length");
    const MILNamedType& h = *named(decoder->inputs(), "h_in");
    const MILNamedType& c = *named(decoder->inputs(), "c_in");
    requireRank(program, h, 3);
    requireFloat(program, h);
    const std::int64_t layers = knownDimension(program, h, 0);
    if (layers > 64) refuse("the Decoder's " + describe(h) + " has more layers than a prediction network");
    layerCount = static_cast<int>(layers);
    hiddenWidth = knownDimension(program, h, 2);
    if (h.type.shape[1] != 1) refuse("the Decoder's " + describe(h) + " is not [layers, 1, width]");
    if (c.type.shape != h.type.shape || c.type.dtype != h.type.dtype)
        refuse("the Decoder's " + describe(c) + " is not shaped like " + describe(h));
    for (const char* name : {"h_out", "c_out"}) {
        const MILNamedType& state = requireOutput(program, *decoder, name);
        requireCount(program, state, layerCount * hiddenWidth, "state values");
    }
    const MILNamedType& out = requireOutput(program, *decoder, "decoder");
    requireFloat(program, out);
    const auto count = declaredCount(out);
    if (!count || *count < 1) refuse("the Decoder's " + describe(out) + " has no fixed size");
    decoderOutputCount = *count;

    // The token embedding: the constant table the Decoder gathers rows of.
    std::optional<std::int64_t> rows;
    const auto& operations = decoder->operations();
    for (const MILOperation& operation : operations) {
        const MILArgument* table = operation.op == "gather" ? operation.input("x") : nullptr;
        if (!table || table->operands.size() != 1) continue;
        for (const MILOperation& source : operations) {
            if (source.op != "const" && !source.op.starts_with("constexpr_")) continue;
            if (source.outputs.empty() || source.outputs[0].name != table->operands[0].name) continue;
            const MILType& type = source.outputs[0].type;
            if (!type.unknownRank && type.shape.size() == 2 && type.shape[0] > 1) rows = type.shape[0];
        }
        if (rows) break;
    }
    if (!rows) refuse("the Decoder has no table of token embeddings to learn the blank from");
    blank = *rows - 1;
}

void ParakeetCoreMLModelSet::checkJoint() {
    const std::string program = "JointDecision";
    if (joint->inputs().size() != 2)
        refuse("the JointDecision does not take exactly one encoder frame and one decoder output");
    for (const MILNamedType& input : joint->inputs()) {
        if (input.name.find("encoder") != std::string::npos)
            jointEncoderInput = &input;
        else if (input.name.find("decoder") != std::string::npos)
            jointDecoderInput = &input;
    }
    if (!jointEncoderInput || !jointDecoderInput)
        refuse("the JointDecision's inputs are not named for the encoder frame and the decoder output");
    requireFloat(program, *jointEncoderInput);
    requireFloat(program, *jointDecoderInput);
    requireCount(program, *jointDecoderInput, decoderOutputCount, "decoder values");

    const MILNamedType& frames = *named(encoder->outputs(), "encoder");
    const auto decisions = declaredCount(requireOutput(program, *joint, "token_id"));
    jointWholeWindow = decisions && *decisions > 1;
    if (jointWholeWindow) {
        // The whole window: the Encoder's output as it is, one decision per frame.
        if (jointEncoderInput->type.unknownRank || jointEncoderInput->type.shape != frames.type.shape)
            refuse("the JointDecision's " + describe(*jointEncoderInput) +
                   " takes neither one frame nor the Encoder's whole " + describe(frames));
        if (frames.type.shape[2] == *decisions) {
            encoderFramesLast = true;
            encoderWidth = frames.type.shape[1];
        } else if (frames.type.shape[1] == *decisions) {
            encoderFramesLast = false;
            encoderWidth = frames.type.shape[2];
        } else {
            refuse("the JointDecision gives " + std::to_string(*decisions) + " decisions for the Encoder's " +
                   describe(frames));
        }
    } else {
        // The encoder frame's width is what the joint takes; the encoder output's layout follows.
        const auto width = declaredCount(*jointEncoderInput);
        if (!width) refuse("the JointDecision's " + describe(*jointEncoderInput) + " has no fixed size");
        encoderWidth = *width;
        if (frames.type.shape[1] == encoderWidth)
            encoderFramesLast = true;
        else if (frames.type.shape[2] == encoderWidth)
            encoderFramesLast = false;
        else
            refuse("the Encoder's " + describe(frames) + " does not hold frames of the JointDecision's " +
                   describe(*jointEncoderInput));
    }
    const std::int64_t frameCount = encoderFramesLast ? frames.type.shape[2] : frames.type.shape[1];
    if (frameCount > 0 && frameCount < windowSamples / Runtime::samplesPerFrame)
        refuse("the Encoder's " + describe(frames) + " has fewer frames than 80 ms steps in the window of " +
               std::to_string(windowSamples) + " samples");

    const std::int64_t perRun = decisions.value_or(1);
    for (const char* name : {"token_id", "token_prob"})
        requireCount(program, requireOutput(program, *joint, name), perRun, "value");
    for (const MILNamedType& value : joint->outputs())
        if (value.name.starts_with("duration")) durationOutput = value.name;
    if (durationOutput.empty()) refuse("the JointDecision has no duration output");
    requireCount(program, *named(joint->outputs(), durationOutput), perRun, "value");
}

// The decoder's state between tokens: the last token fed and what feeding it gave.
struct DecoderStep {
    std::int64_t token = 0;
    std::vector<float> h;
    std::vector<float> c;
    std::vector<float> output;
};

class ParakeetCoreMLRecognizer final : public ParakeetRecognizer {
  public:
    void loadModels(std::shared_ptr<const ParakeetModelSet> models) override {
        auto set = std::dynamic_pointer_cast<const ParakeetCoreMLModelSet>(models);
        if (!set) throw SpeechRuntimeError("The Parakeet model set was not loaded by this runtime.");
        models_ = std::move(set);
    }

    int decoderLayerCount() override { return models_ ? models_->layerCount : 0; }

    ParakeetDecodeResult decode(std::span<const float> samples, double sampleRate,
                                ParakeetDecoderState& state) override;

    void cleanUp() noexcept override { models_.reset(); }

  private:
    DecoderStep restore(const ParakeetDecoderState& state) const;
    void feed(DecoderStep& step, std::int64_t token) const;
    std::map<std::string, MLTensor> encodeWindow(std::span<const float> samples, std::int64_t first,
                                                 std::int64_t& validFrames, std::int64_t& frameCount) const;

    std::shared_ptr<const ParakeetCoreMLModelSet> models_;
};

DecoderStep ParakeetCoreMLRecognizer::restore(const ParakeetDecoderState& state) const {
    const ParakeetCoreMLModelSet& m = *models_;
    if (state.layerCount != m.layerCount)
        throw SpeechRuntimeError("The Parakeet decoder state has " + std::to_string(state.layerCount) +
                                 " layers; the Decoder has " + std::to_string(m.layerCount) + ".");
    const auto stateCount = static_cast<size_t>(m.layerCount * m.hiddenWidth);
    DecoderStep step;
    if (state.values.empty()) {
        // A new state: the prediction network starts from zeros with the blank as its token.
        step.h.assign(stateCount, 0.0f);
        step.c.assign(stateCount, 0.0f);
        feed(step, m.blankId());
        return step;
    }
    if (state.values.size() != static_cast<size_t>(m.stateSize()))
        throw SpeechRuntimeError("The Parakeet decoder state does not belong to this model set.");
    auto at = state.values.begin();
    step.token = static_cast<std::int64_t>(*at++);
    step.h.assign(at, at + static_cast<std::ptrdiff_t>(stateCount));
    at += static_cast<std::ptrdiff_t>(stateCount);
    step.c.assign(at, at + static_cast<std::ptrdiff_t>(stateCount));
    at += static_cast<std::ptrdiff_t>(stateCount);
    step.output.assign(at, state.values.end());
    return step;
}

void ParakeetCoreMLRecognizer::feed(DecoderStep& step, std::int64_t token) const {
    const ParakeetCoreMLModelSet& m = *models_;
    const auto& inputs = m.decoder->inputs();
    const MILNamedType& h = *named(inputs, "h_in");
    std::map<std::string, MLTensor> feeds;
    feeds.emplace("targets", inputTensor(*named(inputs, "targets"), concreteShape(*named(inputs, "targets")),
                                         {static_cast<float>(token)}));
    feeds.emplace("target_length", inputTensor(*named(inputs, "target_length"),
                                               concreteShape(*named(inputs, "target_length")), {1.0f}));
    feeds.emplace("h_in", inputTensor(h, h.type.shape, step.h));
    feeds.emplace("c_in", inputTensor(*named(inputs, "c_in"), h.type.shape, step.c));
    const auto out = m.decoder->predict(feeds);
    std::vector<float> h2 = floatValues(output(out, "Decoder", "h_out"));
    std::vector<float> c2 = floatValues(output(out, "Decoder", "c_out"));
    std::vector<float> g = floatValues(output(out, "Decoder", "decoder"));
    if (h2.size() != step.h.size() || c2.size() != step.c.size() ||
        g.size() != static_cast<size_t>(m.decoderOutputCount))
        throw SpeechRuntimeError("The Parakeet Decoder gave outputs of the wrong size.");
    step.token = token;
    step.h = std::move(h2);
    step.c = std::move(c2);
    step.output = std::move(g);
}

std::map<std::string, MLTensor> ParakeetCoreMLRecognizer::encodeWindow(std::span<const float> samples,
                                                                       std::int64_t first,
                                                                       std::int64_t& validFrames,
                                                                       std::int64_t& frameCount) const {
    const ParakeetCoreMLModelSet& m = *models_;
    const auto total = static_cast<std::int64_t>(samples.size());
    const std::int64_t length = std::min(m.windowSamples, total - first);
    std::vector<float> window(static_cast<size_t>(m.windowSamples), 0.0f);
    std::copy_n(samples.begin() + first, length, window.begin());

    const auto& inputs = m.preprocessor->inputs();
    std::map<std::string, MLTensor> feeds;
    feeds.emplace("audio_signal", inputTensor(*named(inputs, "audio_signal"), {1, m.windowSamples}, window));
    window = {};
    const MILNamedType& lengthInput = *named(inputs, "audio_length");
    feeds.emplace("audio_length",
                  inputTensor(lengthInput, concreteShape(lengthInput), {static_cast<float>(length)}));
    auto mel = m.preprocessor->predict(feeds);
    feeds.clear();

    const auto& encoderInputs = m.encoder->inputs();
    feeds.emplace("mel", conformed(output(mel, "Preprocessor", "mel"), *named(encoderInputs, "mel")));
    feeds.emplace("mel_length",
                  conformed(output(mel, "Preprocessor", "mel_length"), *named(encoderInputs, "mel_length")));
    mel.clear();
    auto encoded = m.encoder->predict(feeds);

    const MLTensor& frames = output(encoded, "Encoder", "encoder");
    if (frames.rank() != 3 || frames.shape[m.encoderFramesLast ? 1 : 2] != m.encoderWidth)
        throw SpeechRuntimeError("The Parakeet Encoder gave frames of the wrong width.");
    frameCount = frames.shape[m.encoderFramesLast ? 2 : 1];
    validFrames = std::clamp<std::int64_t>(scalarOutput(encoded, "Encoder", "encoder_length"), 0, frameCount);
    return encoded;
}

ParakeetDecodeResult ParakeetCoreMLRecognizer::decode(std::span<const float> samples, double sampleRate,
                                                      ParakeetDecoderState& state) {
    if (!models_) throw SpeechRuntimeError("The Parakeet recognizer has no models loaded.");
    // Within the 1 Hz the live path allows; the programs know no other rate.
    if (!(std::fabs(sampleRate - Runtime::sampleRate) < 1))
        throw SpeechRuntimeError("The Parakeet runtime decodes 16 kHz audio only.");
    const ParakeetCoreMLModelSet& m = *models_;
    DecoderStep step = restore(state);

    std::vector<ParakeetTokenTiming> timings;
    const auto total = static_cast<std::int64_t>(samples.size());
    const std::int64_t windowFrames = m.windowSamples / Runtime::samplesPerFrame;
    const double frameSeconds = static_cast<double>(Runtime::samplesPerFrame) / Runtime::sampleRate;

    std::int64_t position = 0;    // the next frame to decode, counted from the first sample
    std::int64_t windowFrame = 0; // the window's first frame
    const MILNamedType& encoderInput = *m.jointEncoderInput;
    const MILNamedType& decoderInput = *m.jointDecoderInput;
    std::vector<float> frame(static_cast<size_t>(m.encoderWidth));
    while (total > 0) {
        const std::int64_t first = windowFrame * Runtime::samplesPerFrame;
        const bool last = first + m.windowSamples >= total;
        std::int64_t validFrames = 0;
        std::int64_t frameCount = 0;
        const auto encoded = encodeWindow(samples, first, validFrames, frameCount);
        const std::vector<float>& values = output(encoded, "Encoder", "encoder").floats;

        std::int64_t regionEnd = windowFrame + validFrames;
        if (!last) {
            regionEnd = windowFrame + windowFrames - m.context.right;
            if (windowFrame + validFrames < regionEnd)
                throw SpeechRuntimeError("The Parakeet Encoder gave fewer frames than its window holds.");
        }

        // The whole-window joint runs once per decoder output and window; its decisions for every
        // frame serve until the decoder takes a token.
        std::optional<MLTensor> windowFrames;
        if (m.jointWholeWindow) windowFrames = conformed(output(encoded, "Encoder", "encoder"), encoderInput);
        std::map<std::string, MLTensor> decisions;
        while (position < regionEnd) {
            const std::int64_t local = position - windowFrame;
            if (!m.jointWholeWindow)
                for (std::int64_t d = 0; d < m.encoderWidth; ++d)
                    frame[static_cast<size_t>(d)] = values[static_cast<size_t>(
                        m.encoderFramesLast ? d * frameCount + local : local * m.encoderWidth + d)];
            int symbols = 0;
            while (true) {
                const auto at = static_cast<size_t>(m.jointWholeWindow ? local : 0);
                if (!m.jointWholeWindow || decisions.empty()) {
                    std::map<std::string, MLTensor> feeds;
                    feeds.emplace(encoderInput.name,
                                  m.jointWholeWindow
                                      ? *windowFrames
                                      : inputTensor(encoderInput, concreteShape(encoderInput), frame));
                    feeds.emplace(decoderInput.name,
                                  inputTensor(decoderInput, concreteShape(decoderInput), step.output));
                    decisions = m.joint->predict(feeds);
                }
                const auto& out = decisions;
                const std::int64_t token = scalarOutput(out, "JointDecision", "token_id", at);
                const std::int64_t durationIndex = scalarOutput(out, "JointDecision", m.durationOutput, at);
                const MLTensor& probability = output(out, "JointDecision", "token_prob");
                if (token < 0 || token > m.blankId())
                    throw SpeechRuntimeError("The Parakeet JointDecision gave the token " +
                                             std::to_string(token) + ", outside the vocabulary.");
                if (durationIndex < 0 ||
                    durationIndex >= static_cast<std::int64_t>(std::size(Runtime::durations)))
                    throw SpeechRuntimeError("The Parakeet JointDecision gave the duration " +
                                             std::to_string(durationIndex) + ", outside 0 to 4.");
                const int duration = Runtime::durations[durationIndex];
                ++symbols;
                if (token != m.blankId()) {
                    ParakeetTokenTiming timing;
                    timing.token = m.vocabulary[static_cast<size_t>(token)];
                    timing.startTime = static_cast<double>(position) * frameSeconds;
                    timing.endTime = static_cast<double>(position + std::max(duration, 1)) * frameSeconds;
                    timing.confidence =
                        probability.count() > at ? static_cast<float>(probability.valueAt(at)) : 0;
                    timings.push_back(std::move(timing));
                    feed(step, token);
                    decisions.clear();
                }
                if (duration > 0) {
                    position += duration;
                    break;
                }
                if (token == m.blankId() || symbols >= Runtime::maximumSymbolsPerFrame) {
                    position += 1;
                    break;
                }
            }
        }
        if (last) break;
        windowFrame = regionEnd - m.context.left;
    }

    state.values.clear();
    state.values.reserve(static_cast<size_t>(m.stateSize()));
    state.values.push_back(static_cast<float>(step.token));
    state.values.insert(state.values.end(), step.h.begin(), step.h.end());
    state.values.insert(state.values.end(), step.c.begin(), step.c.end());
    state.values.insert(state.values.end(), step.output.begin(), step.output.end());

    ParakeetDecodeResult result;
    std::string text;
    float sum = 0;
    for (const ParakeetTokenTiming& timing : timings) {
        // The word-start mark becomes a space.
        std::string_view piece = timing.token;
        for (size_t at = piece.find(kWordStart); at != std::string_view::npos; at = piece.find(kWordStart)) {
            text.append(piece.substr(0, at));
            text.push_back(' ');
            piece.remove_prefix(at + kWordStart.size());
        }
        text.append(piece);
        sum += timing.confidence;
    }
    result.text = UnicodeText::trimmed(text, UnicodeText::TrimSet::whitespaceAndNewlines);
    result.confidence = timings.empty() ? 0.0f : sum / static_cast<float>(timings.size());
    result.tokenTimings = std::move(timings);
    return result;
}

bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

} // namespace

bool ParakeetCoreMLRuntime::hasModelSet(const std::filesystem::path& folder,
                                        const ParakeetModelVariant& variant) {
    if (variant != supportedVariant) return false;
    for (const std::string_view name : programNames) {
        const std::filesystem::path program = folder / (std::string(name) + ".mlmodelc");
        for (const char* file : {"model.mil", "metadata.json", "weights/weight.bin"})
            if (!isRegularFile(program / file)) return false;
    }
    return isRegularFile(folder / vocabularyFile);
}

std::shared_ptr<const ParakeetModelSet>
ParakeetCoreMLRuntime::loadModelSet(const std::filesystem::path& folder,
                                    const ParakeetModelVariant& variant) {
    if (variant != supportedVariant)
        throw SpeechRuntimeError("The Parakeet runtime loads only version 2 with the 8-bit encoder.");
    return ParakeetCoreMLModelSet::load(folder);
}

std::shared_ptr<ParakeetRecognizer> ParakeetCoreMLRuntime::makeRecognizer() {
    return std::make_shared<ParakeetCoreMLRecognizer>();
}

ParakeetDecoderState ParakeetCoreMLRuntime::makeDecoderState(int layerCount) {
    return ParakeetDecoderState{layerCount, {}};
}

} // namespace vell
