/*
 * Narrows the device list to usable entries, then picks one by UID, by identifier or through the
 * microphone route rule, in that order. The result is a copy of the listed device, or none.
 */
#include "Capture/AudioCaptureSelection.hpp"

#include <algorithm>

namespace vell {

std::optional<AudioInputDevice> AudioCaptureSelection::resolve(std::optional<std::uint32_t> deviceID,
                                                               const std::optional<std::string>& deviceUID,
                                                               const std::vector<AudioInputDevice>& devices) {
    // Pointers into the caller's list, which stays unchanged during the call.
    std::vector<const AudioInputDevice*> usable;
    for (const AudioInputDevice& device : devices) {
        // Requiring a UID here is what lets the search below dereference it unchecked.
        if (device.isAvailable() && device.audioDeviceID != 0 && device.uid && !device.uid->empty()) {
            usable.push_back(&device);
        }
    }
    const auto firstWhere = [&](auto predicate) -> std::optional<AudioInputDevice> {
        const auto found = std::find_if(usable.begin(), usable.end(), predicate);
        if (found == usable.end()) return std::nullopt;
        return **found;
    };

    // A UID that matches nothing returns none, even if deviceID would match a usable device; there
    // is no fallback to the next rule.
    if (deviceUID)
        return firstWhere([&](const AudioInputDevice* device) { return *device->uid == *deviceUID; });
    if (deviceID)
        return firstWhere([&](const AudioInputDevice* device) { return device->audioDeviceID == *deviceID; });

    std::vector<MicrophoneRoute> routes;
    routes.reserve(usable.size());
    for (const AudioInputDevice* device : usable)
        routes.push_back(device->route());
    const auto selected = MicrophoneRoute::select(routes, std::nullopt, std::nullopt, {});
    if (!selected) return std::nullopt;
    // The route carries only the identifier back, so if two devices shared one, the first listed
    // would be returned.
    return firstWhere([&](const AudioInputDevice* device) { return device->audioDeviceID == selected->id; });
}

} // namespace vell
