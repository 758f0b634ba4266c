#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace vell {

// How many bytes a new model download may use on the volume that holds a folder; none when the
// volume does not say. Installers take one of these so tests can stand in a volume of any size.
using VolumeCapacityQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;

namespace VolumeCapacity {

// The blocks an unprivileged user may still fill (statvfs f_bavail x f_frsize): the room left
// for "important" data, which is what a model download competes for. None when the file system
// reports no block size. Throws FileError when the folder's volume cannot be read.
std::optional<std::uint64_t> availableForImportantUsage(const std::filesystem::path& folder);

} // namespace VolumeCapacity

} // namespace vell
