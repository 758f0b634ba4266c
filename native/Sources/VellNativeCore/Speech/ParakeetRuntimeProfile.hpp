#pragma once

#include <optional>
#include <string_view>

namespace vell {

// The speech profile the Parakeet recognizer serves. Its raw value is the profile identifier.
enum class ParakeetRuntimeProfile { bestQuality };

// "parakeet-tdt-0.6b-v2".
std::string_view rawValue(ParakeetRuntimeProfile profile) noexcept;

// Exactly "parakeet-tdt-0.6b-v2"; aliases are the speech catalog's business, not this one's.
std::optional<ParakeetRuntimeProfile> parakeetRuntimeProfileFromRawValue(std::string_view raw) noexcept;

} // namespace vell
