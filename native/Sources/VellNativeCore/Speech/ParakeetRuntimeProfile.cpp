#include "Speech/ParakeetRuntimeProfile.hpp"

namespace vell {

std::string_view rawValue(ParakeetRuntimeProfile) noexcept {
    return "parakeet-tdt-0.6b-v2";
}

std::optional<ParakeetRuntimeProfile> parakeetRuntimeProfileFromRawValue(std::string_view raw) noexcept {
    if (raw == rawValue(ParakeetRuntimeProfile::bestQuality)) return ParakeetRuntimeProfile::bestQuality;
    return std::nullopt;
}

} // namespace vell
