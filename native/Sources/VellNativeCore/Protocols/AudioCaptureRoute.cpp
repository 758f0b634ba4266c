/*
 * Checks a reported audio input against the requested one and converts it to and from JSON.
 * Decoding checks only that the fields are there and of the right type; plausibility is tested in
 * matches, which matchesSelection also goes through.
 */
#include "Protocols/AudioCaptureRoute.hpp"

#include <cmath>

namespace vell {

bool AudioCaptureRoute::matches(std::optional<std::uint32_t> wantedID,
                                const std::optional<std::string>& wantedUID) const {
    if (deviceID == 0 || deviceUID.empty()) return false;
    // The finite test is needed because NaN would pass both comparisons that follow.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate > maximumSampleRate) return false;
    if (channels < 1 || channels > maximumChannels) return false;
    // An absent wish places no condition, so with neither given any plausible route matches.
    if (wantedID && *wantedID != deviceID) return false;
    if (wantedUID && *wantedUID != deviceUID) return false;
    return true;
}

bool AudioCaptureRoute::matchesSelection(std::optional<std::uint32_t> wantedID,
                                         const std::optional<std::string>& wantedUID) const {
    // The identifier is dropped when a UID is given, so a route with the right UID passes even if
    // its deviceID differs from the requested one.
    if (wantedUID) return matches(std::nullopt, wantedUID);
    return matches(wantedID, std::nullopt);
}

JsonObjectWriter AudioCaptureRoute::toJson() const {
    JsonObjectWriter object;
    object.put("deviceID", deviceID)
        .put("deviceUID", deviceUID)
        .put("sampleRate", sampleRate)
        .put("channels", channels);
    return object;
}

AudioCaptureRoute AudioCaptureRoute::fromJson(const JsonObjectReader& object) {
    return AudioCaptureRoute(object.requiredInt<std::uint32_t>("deviceID"),
                             object.requiredString("deviceUID"), object.requiredDouble("sampleRate"),
                             object.requiredInt<std::uint32_t>("channels"));
}

} // namespace vell
