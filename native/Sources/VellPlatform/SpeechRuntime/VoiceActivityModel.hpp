#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vell {

// The state a streaming voice-activity model carries from one chunk of a stream to the next.
// Its content is the model's own; callers only hand back what the previous chunk gave them.
struct VoiceActivityStreamState {
    std::vector<float> values;

    friend bool operator==(const VoiceActivityStreamState&, const VoiceActivityStreamState&) = default;
};

// A loaded streaming voice-activity model: 16 kHz samples in chunks of 4,096, one speech
// probability per chunk. Not safe for concurrent use: callers run one chunk at a time, but chunks
// of different streams may alternate, each stream with its own state.
class VoiceActivityModel {
  public:
    static constexpr std::size_t chunkSamples = 4'096;

    struct ChunkResult {
        VoiceActivityStreamState state;
        // In 0...1 from a sound model; callers check it anyway.
        float probability = 0;
    };

    virtual ~VoiceActivityModel() = default;

    // The state for the first chunk of a stream.
    virtual VoiceActivityStreamState initialState() = 0;

    // One chunk of exactly chunkSamples samples. Throws on a failure of the model.
    virtual ChunkResult process(std::span<const float> chunk, const VoiceActivityStreamState& state) = 0;
};

} // namespace vell
