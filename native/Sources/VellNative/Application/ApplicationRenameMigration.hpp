#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Copies of the application still installed under its former folder name "Vell", which the
// application warns about so the user removes the old copy (and not the shared data).
namespace vell::ApplicationRenameMigration {

// The folders "<root>/Vell", in root order, that hold an application whose information file
// names `expectedBundleIdentifier`, as built (links not resolved). Skips the running copy
// (compared with links resolved), missing folders and folders whose information file cannot be
// read or names another identifier. Empty unless `current`, links resolved, is named "Quendle".
// Never fails.
std::vector<std::filesystem::path> legacyCopies(const std::filesystem::path& current,
                                                const std::vector<std::filesystem::path>& applicationRoots,
                                                const std::string& expectedBundleIdentifier);

} // namespace vell::ApplicationRenameMigration
