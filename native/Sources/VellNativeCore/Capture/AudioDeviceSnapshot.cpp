/*
 * Converts a device snapshot to and from one JSON object. Encoding and decoding go through toJson
 * and fromJson, and each device in the list is handled by AudioInputDevice's own conversion.
 */
#include "Capture/AudioDeviceSnapshot.hpp"

#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"

namespace vell {

JsonObjectWriter AudioDeviceSnapshot::toJson() const {
    // Created explicitly as an array, so an empty device list is written as [] and not as null.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const AudioInputDevice& device : devices)
        array.push_back(device.toJson().value());
    JsonObjectWriter object;
    object.put("protocolVersion", protocolVersion).put("revision", revision).put("devices", std::move(array));
    return object;
}

AudioDeviceSnapshot AudioDeviceSnapshot::fromJson(const JsonObjectReader& object) {
    const std::int64_t protocolVersion = object.requiredInt<std::int64_t>("protocolVersion");
    AudioDeviceSnapshot snapshot(object.requiredInt<std::uint64_t>("revision"),
                                 object.requiredArray("devices").mapObjects(&AudioInputDevice::fromJson));
    // The constructor has set the current version, so the decoded one must be stored afterwards; a
    // line with version 1 stays 1.
    snapshot.protocolVersion = protocolVersion;
    return snapshot;
}

std::string AudioDeviceSnapshot::encode() const {
    return writeJson(toJson().value());
}

AudioDeviceSnapshot AudioDeviceSnapshot::decode(std::string_view line) {
    const nlohmann::json value = parseJsonObject(line);
    return fromJson(JsonObjectReader(value));
}

} // namespace vell
