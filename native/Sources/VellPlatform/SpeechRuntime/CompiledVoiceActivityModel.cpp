#include "VellPlatform/SpeechRuntime/CompiledVoiceActivityModel.hpp"

#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "MLTensor.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace vell {
namespace {

enum class Role { audio, hidden, cell };

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A state says what it is in its name: "hidden" or "cell" anywhere in it, or a word "h" or "c" with
// or without a number ("h0", "c_1", "state_h"). Everything else is the audio or the probability.
Role roleOf(const std::string& name) {
    const std::string lower = lowered(name);
    if (lower.find("hidden") != std::string::npos) return Role::hidden;
    if (lower.find("cell") != std::string::npos) return Role::cell;
    std::string word;
    for (std::size_t k = 0; k <= lower.size(); ++k) {
        if (k < lower.size() && std::isalnum(static_cast<unsigned char>(lower[k]))) {
            word += lower[k];
            continue;
        }
        while (word.size() > 1 && std::isdigit(static_cast<unsigned char>(word.back())))
            word.pop_back();
        if (word == "h") return Role::hidden;
        if (word == "c") return Role::cell;
        word.clear();
    }
    return Role::audio;
}

const char* roleName(Role role) {
    switch (role) {
    case Role::audio:
        return "audio";
    case Role::hidden:
        return "hidden-state";
    case Role::cell:
        return "cell-state";
    }
    return "?";
}

[[noreturn]] void refuse(const std::string& why) {
    throw SpeechRuntimeError("The voice-activity model does not fit this detector: " + why + ".");
}

// Elements of a fully known shape; nullopt when a dimension is unknown.
std::optional<std::size_t> fixedCount(const MILType& type) {
    if (type.unknownRank) return std::nullopt;
    std::size_t count = 1;
    for (const std::int64_t dimension : type.shape) {
        if (dimension < 0) return std::nullopt;
        count *= static_cast<std::size_t>(dimension);
    }
    return count;
}

std::size_t countOf(const MILNamedType& value, const char* what) {
    if (!isFloatType(value.type.dtype))
        refuse("the " + std::string(what) + " '" + value.name + "' is " + value.type.text() +
               ", not floating point");
    const auto count = fixedCount(value.type);
    if (!count) refuse("the " + std::string(what) + " '" + value.name + "' has no fixed shape");
    return *count;
}

const MLTensor& outputNamed(const std::map<std::string, MLTensor>& outputs, const std::string& name,
                            std::size_t count) {
    const auto found = outputs.find(name);
    if (found == outputs.end() || !found->second.holdsFloats() || found->second.floats.size() != count)
        throw SpeechRuntimeError("The voice-activity model gave no valid '" + name + "'.");
    return found->second;
}

} // namespace

std::shared_ptr<CompiledVoiceActivityModel>
CompiledVoiceActivityModel::load(const std::filesystem::path& folder) {
    std::shared_ptr<CompiledVoiceActivityModel> model(new CompiledVoiceActivityModel());
    try {
        model->program_ = CoreMLModel::load(folder);
    } catch (const CoreMLProgramError& error) {
        throw SpeechRuntimeError("The voice-activity model cannot be loaded: " + std::string(error.what()));
    }

    std::map<Role, const MILNamedType*> inputs;
    for (const MILNamedType& input : model->program_->inputs()) {
        const Role role = roleOf(input.name);
        if (!inputs.emplace(role, &input).second)
            refuse("it has more than one " + std::string(roleName(role)) + " input ('" + inputs[role]->name +
                   "' and '" + input.name + "')");
    }
    for (const Role role : {Role::audio, Role::hidden, Role::cell})
        if (!inputs.contains(role)) refuse("it has no " + std::string(roleName(role)) + " input");

    const MILNamedType& audio = *inputs[Role::audio];
    const std::size_t samples = countOf(audio, "audio input");
    if (samples != inputSamples)
        refuse("the audio input '" + audio.name + "' takes " + std::to_string(samples) + " samples, not " +
               std::to_string(contextSamples) + " of context and a chunk of " + std::to_string(chunkSamples));
    for (const Role role : {Role::hidden, Role::cell}) {
        const MILNamedType& state = *inputs[role];
        const std::size_t width = countOf(state, "state input");
        if (width != stateWidth)
            refuse("the " + std::string(roleName(role)) + " input '" + state.name + "' holds " +
                   std::to_string(width) + " values, not " + std::to_string(stateWidth));
    }
    const auto port = [](const MILNamedType& value) {
        return Port{value.name, value.type.dtype, value.type.shape};
    };
    model->audio_ = port(audio);
    model->hiddenIn_ = port(*inputs[Role::hidden]);
    model->cellIn_ = port(*inputs[Role::cell]);

    std::map<Role, const MILNamedType*> outputs;
    std::vector<const MILNamedType*> others;
    for (const MILNamedType& output : model->program_->outputs()) {
        const Role role = roleOf(output.name);
        if (role == Role::audio) {
            others.push_back(&output);
        } else if (!outputs.emplace(role, &output).second) {
            refuse("it has more than one " + std::string(roleName(role)) + " output ('" +
                   outputs[role]->name + "' and '" + output.name + "')");
        }
    }
    for (const Role role : {Role::hidden, Role::cell}) {
        if (!outputs.contains(role)) refuse("it has no " + std::string(roleName(role)) + " output");
        const MILNamedType& state = *outputs[role];
        const std::size_t width = countOf(state, "state output");
        if (width != stateWidth)
            refuse("the " + std::string(roleName(role)) + " output '" + state.name + "' holds " +
                   std::to_string(width) + " values, not " + std::to_string(stateWidth));
    }
    if (others.size() != 1)
        refuse("it has " + std::to_string(others.size()) +
               " outputs besides the states, not one probability");
    if (const std::size_t count = countOf(*others[0], "probability output"); count != 1)
        refuse("the probability output '" + others[0]->name + "' holds " + std::to_string(count) +
               " values, not one");
    model->hiddenOut_ = outputs[Role::hidden]->name;
    model->cellOut_ = outputs[Role::cell]->name;
    model->probabilityOut_ = others[0]->name;
    return model;
}

VoiceActivityStreamState CompiledVoiceActivityModel::initialState() {
    return VoiceActivityStreamState{std::vector<float>(stateValues, 0.0f)};
}

VoiceActivityModel::ChunkResult CompiledVoiceActivityModel::process(std::span<const float> chunk,
                                                                    const VoiceActivityStreamState& state) {
    if (chunk.size() != chunkSamples)
        throw SpeechRuntimeError("A voice-activity chunk holds " + std::to_string(chunkSamples) +
                                 " samples, not " + std::to_string(chunk.size()) + ".");
    if (state.values.size() != stateValues)
        throw SpeechRuntimeError("The voice-activity stream state does not belong to this model.");
    const auto at = [&](std::size_t offset) {
        return state.values.begin() + static_cast<std::ptrdiff_t>(offset);
    };

    std::vector<float> audio(inputSamples);
    std::copy(at(0), at(contextSamples), audio.begin());
    std::copy(chunk.begin(), chunk.end(), audio.begin() + static_cast<std::ptrdiff_t>(contextSamples));
    std::map<std::string, MLTensor> inputs;
    inputs.emplace(audio_.name, MLTensor::floatTensor(audio_.dtype, audio_.shape, std::move(audio)));
    inputs.emplace(
        hiddenIn_.name,
        MLTensor::floatTensor(hiddenIn_.dtype, hiddenIn_.shape,
                              std::vector<float>(at(contextSamples), at(contextSamples + stateWidth))));
    inputs.emplace(cellIn_.name, MLTensor::floatTensor(cellIn_.dtype, cellIn_.shape,
                                                       std::vector<float>(at(contextSamples + stateWidth),
                                                                          state.values.end())));

    std::map<std::string, MLTensor> outputs;
    try {
        outputs = program_->predict(inputs);
    } catch (const CoreMLProgramError& error) {
        throw SpeechRuntimeError("The voice-activity model failed: " + std::string(error.what()));
    }

    ChunkResult result;
    result.state.values.reserve(stateValues);
    result.state.values.assign(chunk.end() - static_cast<std::ptrdiff_t>(contextSamples), chunk.end());
    for (const std::string* name : {&hiddenOut_, &cellOut_}) {
        const MLTensor& values = outputNamed(outputs, *name, stateWidth);
        result.state.values.insert(result.state.values.end(), values.floats.begin(), values.floats.end());
    }
    result.probability = outputNamed(outputs, probabilityOut_, 1).floats[0];
    return result;
}

} // namespace vell
