#pragma once

#include "VellPlatform/SpeechRuntime/VoiceActivityModel.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vell {

class CoreMLModel;
enum class MLDataType;

// The streaming voice-activity detector over a compiled detector program. Each 4,096-sample chunk
// goes in behind the last 64 samples of the chunk before it (zeros before the first), together with
// the LSTM's hidden and cell state of width 128 that the previous chunk gave back; the program's
// one probability comes out as it is, unscaled and unchecked (the caller's policy judges it).
//
// The program's signature says which value is which: the audio is the input that is neither state,
// and must take exactly 64 + 4,096 samples; the states are the inputs and outputs whose names say
// "hidden" and "cell" (or have a word "h" and "c"), 128 values each; the probability is the one other output,
// of a single value. A program that does not fit is refused when it is loaded, with a SpeechRuntimeError that
// says why.
//
// Threads: the loaded program is immutable and the stream state lives only in what callers hand
// back, so any thread may call any operation; calls on one stream must still come in order.
class CompiledVoiceActivityModel final : public VoiceActivityModel {
  public:
    static constexpr std::size_t contextSamples = 64;
    static constexpr std::size_t stateWidth = 128;
    static constexpr std::size_t inputSamples = contextSamples + chunkSamples;
    // The state's values: context, then hidden, then cell.
    static constexpr std::size_t stateValues = contextSamples + 2 * stateWidth;

    // Loads the compiled model folder (model.mil, weights, metadata.json) and checks its signature.
    // Throws SpeechRuntimeError naming what is wrong.
    static std::shared_ptr<CompiledVoiceActivityModel> load(const std::filesystem::path& folder);

    VoiceActivityStreamState initialState() override;

    // Throws SpeechRuntimeError for a chunk of another length, a state of another stream's
    // shape, or a run of the program that fails.
    ChunkResult process(std::span<const float> chunk, const VoiceActivityStreamState& state) override;

  private:
    // One input of the signature, as the program declares it.
    struct Port {
        std::string name;
        MLDataType dtype{};
        std::vector<std::int64_t> shape;
    };

    CompiledVoiceActivityModel() = default;

    std::shared_ptr<const CoreMLModel> program_;
    Port audio_;
    Port hiddenIn_;
    Port cellIn_;
    std::string hiddenOut_;
    std::string cellOut_;
    std::string probabilityOut_;
};

} // namespace vell
