/*
 * Asks statvfs for the space left on a folder's volume.
 */
#include "Models/VolumeCapacity.hpp"

#include "Base/FileError.hpp"

#include <cerrno>
#include <sys/statvfs.h>

namespace vell::VolumeCapacity {

std::optional<std::uint64_t> availableForImportantUsage(const std::filesystem::path& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) throw FileError(errno, folder, "read the free space of");
    if (volume.f_frsize == 0) return std::nullopt;
    // Widened first, so the product is 64-bit: 1,000 free blocks of 4,096 bytes give 4,096,000.
    return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

} // namespace vell::VolumeCapacity
