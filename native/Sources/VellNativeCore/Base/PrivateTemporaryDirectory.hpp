#pragma once

#include <filesystem>

// The user's private folder for temporary files. /tmp is shared on Linux, so private files
// (recording spools, locks) never go there directly.
namespace vell::PrivateTemporaryDirectory {

// $XDG_RUNTIME_DIR when it is absolute and is a directory (not a link) owned by this user with no
// access for others. Otherwise "vell-<uid>" in the system's temporary folder, created 0700 when
// missing; mkdir never follows a link, and an existing item must be a directory (not a link)
// owned by this user with no access for group or others. Throws FileError when neither serves.
std::filesystem::path location();

} // namespace vell::PrivateTemporaryDirectory
