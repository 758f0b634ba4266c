#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Capture/AudioInputDevice.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell {

// One line of a device-watching audio worker: the device list and the watcher's change counter.
struct AudioDeviceSnapshot {
    static constexpr std::int64_t version = 2;

    AudioDeviceSnapshot(std::uint64_t revision, std::vector<AudioInputDevice> devices)
        : revision(revision), devices(std::move(devices)) {}

    // Always `version` when built here. Decoding keeps whatever the line said: readers accept
    // only snapshots whose version is 2.
    std::int64_t protocolVersion = version;
    std::uint64_t revision;
    std::vector<AudioInputDevice> devices;

    // Keys "protocolVersion", "revision", "devices", all required on decode.
    JsonObjectWriter toJson() const;
    static AudioDeviceSnapshot fromJson(const JsonObjectReader& object);
    std::string encode() const;
    static AudioDeviceSnapshot decode(std::string_view line);
};

} // namespace vell
