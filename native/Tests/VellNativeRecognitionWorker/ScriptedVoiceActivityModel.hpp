#pragma once

#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"
#include "VellPlatform/SpeechRuntime/VoiceActivityRuntime.hpp"

#include <cmath>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

namespace vell::test {

// Stands in for the voice-activity model, which cannot exist here. Records every chunk and the
// state it came with; the state it hands on counts the chunks of its stream. By default the
// probability follows the chunk's energy (speech is loud, silence and faint noise are not).
class ScriptedVoiceActivityModel final : public VoiceActivityModel {
  public:
    struct Call {
        std::vector<float> chunk;
        VoiceActivityStreamState state;
    };

    // The probability of a chunk; `index` counts every call of the model.
    std::function<float(std::span<const float> chunk, std::size_t index)> probability = energyProbability;
    // Runs inside every call before the answer: may block, stop a token or throw.
    std::function<void(std::size_t index)> onProcess;

    static float energyProbability(std::span<const float> chunk, std::size_t) {
        double sum = 0;
        for (const float sample : chunk)
            sum += static_cast<double>(sample) * sample;
        return std::sqrt(sum / static_cast<double>(chunk.size())) > 0.02 ? 0.99f : 0.02f;
    }

    VoiceActivityStreamState initialState() override { return {{0}}; }

    ChunkResult process(std::span<const float> chunk, const VoiceActivityStreamState& state) override {
        std::size_t index = 0;
        {
            std::lock_guard guard(mutex_);
            index = calls_.size();
            calls_.push_back({std::vector<float>(chunk.begin(), chunk.end()), state});
        }
        if (onProcess) onProcess(index);
        if (chunk.size() != chunkSamples) throw std::logic_error("chunk of the wrong size");
        return {{{state.values.at(0) + 1}}, probability(chunk, index)};
    }

    std::vector<Call> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::size_t callCount() const {
        std::lock_guard guard(mutex_);
        return calls_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Hands out one ScriptedVoiceActivityModel and records every load.
class ScriptedVoiceActivityRuntime final : public VoiceActivityRuntime {
  public:
    struct Load {
        std::filesystem::path folder;
        VoiceActivityConfiguration configuration;
    };

    std::shared_ptr<ScriptedVoiceActivityModel> model = std::make_shared<ScriptedVoiceActivityModel>();
    bool failLoads = false;

    std::shared_ptr<VoiceActivityModel> load(const std::filesystem::path& folder,
                                             const VoiceActivityConfiguration& configuration) override {
        std::lock_guard guard(mutex_);
        loads_.push_back({folder, configuration});
        if (failLoads) throw SpeechRuntimeError("scripted load failure");
        return model;
    }

    std::vector<Load> loads() const {
        std::lock_guard guard(mutex_);
        return loads_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Load> loads_;
};

} // namespace vell::test
