#pragma once

#include "VellPlatform/PulseAudio/PulseDeviceState.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vell {

// The shape of a source's audio: what a capture depends on. The server sends a "change" for a
// source on volume, mute and stream changes too; only a change of this shape counts as the
// device changing.
struct PulseSourceFormat {
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::vector<int> channelMap;

    static PulseSourceFormat of(const PulseSource& source) {
        return {source.sampleRate, source.channels, source.channelMap};
    }
    friend bool operator==(const PulseSourceFormat&, const PulseSourceFormat&) = default;

    // Whether a source known with `known` has really changed, given what the server reports now
    // (nullopt: the source is gone). A source not known before has not changed: its arrival is
    // an event of its own.
    static bool changed(const std::optional<PulseSourceFormat>& known,
                        const std::optional<PulseSource>& now) {
        if (!known) return false;
        return !now || of(*now) != *known;
    }
};

} // namespace vell
