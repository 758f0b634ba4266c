#pragma once

#include "Capture/AudioInputDevice.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// The audio worker's rule for the device a prepare or start command names.
struct AudioCaptureSelection {
    // Only available devices with a non-zero identifier and a non-empty UID are usable. A given
    // UID decides alone; else a given identifier; else the usable device MicrophoneRoute::select
    // picks. Naming a device may therefore open a virtual one; naming none never does.
    static std::optional<AudioInputDevice> resolve(std::optional<std::uint32_t> deviceID,
                                                   const std::optional<std::string>& deviceUID,
                                                   const std::vector<AudioInputDevice>& devices);
};

} // namespace vell
