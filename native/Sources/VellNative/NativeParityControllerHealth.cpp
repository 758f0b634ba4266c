#include "NativeParityController.hpp"
#include "NativeParityPageEvents.hpp"

namespace vell {

using nlohmann::json;

std::string NativeParityController::modelHealthState(const std::optional<std::string>& status) {
    if (!status) return "idle";
    if (*status == "ready" || *status == "validating" || *status == "error") return *status;
    if (*status == "downloading" || *status == "retrying" || *status == "cancelling") return "downloading";
    return "idle";
}

json NativeParityController::inputDevicesPayload() const {
    // The cache copies under its lock; the mapping runs outside it.
    const std::vector<AudioInputDevice> devices = deviceCache_.snapshot();
    json list = json::array();
    for (const AudioInputDevice& device : devices)
        list.push_back({{"index", device.audioDeviceID},
                        {"name", device.name},
                        {"uid", device.uid.value_or("")},
                        {"default", device.isSystemDefault},
                        {"channels", 1},
                        {"sample_rate", 48000},
                        {"virtual", device.isVirtual()},
                        {"available", device.isAvailable()}});
    return list;
}

void NativeParityController::refreshSystemPermissions() {
    emit(PageEvent::microphonePermission,
         NativePermissionCoordinator::microphoneWord(NativePermissionCoordinator::microphoneAuthorization()));
    const bool trusted = NativePermissionCoordinator::isAccessibilityTrusted();
    emit(PageEvent::autoPastePermission, json{{"accessibility", trusted}, {"canAutoPaste", trusted}});
}

} // namespace vell
