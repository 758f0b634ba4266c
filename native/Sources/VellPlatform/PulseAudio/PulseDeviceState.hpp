#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// Plain copies of what the sound server says about its sources and cards: no library handle
// survives a query, so callers can keep, compare and build these freely.
struct PulseSource {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::string> description;
    bool isMonitor = false;
    // Properties "device.form_factor", "device.bus" and "device.class", when set.
    std::optional<std::string> formFactor;
    std::optional<std::string> bus;
    std::optional<std::string> deviceClass;
    // The server reports the active port as unplugged (unknown counts as plugged).
    bool activePortUnavailable = false;
    std::optional<std::uint32_t> card;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    // Channel positions in order (the server's pa_channel_position values).
    std::vector<int> channelMap;

    friend bool operator==(const PulseSource&, const PulseSource&) = default;
};

struct PulseCard {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> formFactor;
    std::optional<std::string> bus;
    // Whether the active profile, and whether any profile, has a source.
    bool activeProfileHasSource = false;
    bool anyProfileHasSource = false;

    friend bool operator==(const PulseCard&, const PulseCard&) = default;
};

// One consistent reading: the three queries go out together and are answered in order.
struct PulseDeviceState {
    std::optional<std::string> defaultSourceName;
    std::vector<PulseSource> sources;
    std::vector<PulseCard> cards;
};

} // namespace vell
