/*
 * Joins two fixed folder names onto the base that UserDirectories resolves, which handles every
 * fallback.
 */
#include "Store/VellDataDirectory.hpp"

#include "Base/UserDirectories.hpp"

namespace vell::VellDataDirectory {

std::filesystem::path defaultDirectory() {
    return UserDirectories::baseDirectory("XDG_DATA_HOME", ".local/share") / "com.vell.app" / "native";
}

} // namespace vell::VellDataDirectory
