#pragma once

#include <filesystem>

// Where the application keeps its private data (settings, history, legal records, models). Every
// process computes the same folder from the same environment, so the workers find what the
// application wrote.
namespace vell::VellDataDirectory {

// "$XDG_DATA_HOME/com.vell.app/native", with XDG_DATA_HOME defaulting to "~/.local/share"; an
// XDG_DATA_HOME that is empty or relative is ignored. The home folder is $HOME, or the account's
// entry when HOME is unset, empty or relative. With no usable home the folder goes to the user's
// private $XDG_RUNTIME_DIR, and failing that to a per-user folder under the temporary folder,
// which whoever creates it must make 0700 and check that the user owns.
// Only computes the location: nothing is created, read or checked on disk. Never fails.
std::filesystem::path defaultDirectory();

} // namespace vell::VellDataDirectory
