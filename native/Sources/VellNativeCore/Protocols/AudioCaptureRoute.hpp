#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vell {

// The input a capture actually opened, as the audio worker reports it.
struct AudioCaptureRoute {
    AudioCaptureRoute(std::uint32_t deviceID, std::string deviceUID, double sampleRate,
                      std::uint32_t channels)
        : deviceID(deviceID), deviceUID(std::move(deviceUID)), sampleRate(sampleRate), channels(channels) {}

    std::uint32_t deviceID;
    std::string deviceUID;
    double sampleRate;
    std::uint32_t channels;

    friend bool operator==(const AudioCaptureRoute&, const AudioCaptureRoute&) = default;

    // Highest input rate and channel count a plausible route may report.
    static constexpr double maximumSampleRate = 192'000.0;
    static constexpr std::uint32_t maximumChannels = 32;

    // True only for a plausible route (non-zero identifier, non-empty UID, finite rate in
    // (0, 192000], 1...32 channels) that equals each given identifier and UID.
    bool matches(std::optional<std::uint32_t> deviceID, const std::optional<std::string>& deviceUID) const;
    // The application's check of a "ready" route: a requested UID decides alone, else the
    // requested identifier (or none).
    bool matchesSelection(std::optional<std::uint32_t> deviceID,
                          const std::optional<std::string>& deviceUID) const;

    // Keys "deviceID", "deviceUID", "sampleRate", "channels" in this order, all required.
    JsonObjectWriter toJson() const;
    static AudioCaptureRoute fromJson(const JsonObjectReader& object);
};

} // namespace vell
