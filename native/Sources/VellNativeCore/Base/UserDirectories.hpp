#pragma once

#include <filesystem>
#include <optional>

// The user's base folders as the XDG base-directory rules name them, with one home rule for
// every folder of the application, so the application and its workers agree on where things are.
// Only computes locations: nothing is created, read or checked on disk. Never fails.
namespace vell::UserDirectories {

// An environment value that names an absolute path; unset, empty or relative counts as absent.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name);

// $HOME, or the account's entry when HOME is unset, empty or relative; none when neither gives
// an absolute path.
std::optional<std::filesystem::path> home();

// The base folder named by `variable` (such as "XDG_STATE_HOME") when it is absolute, else
// `homeRelative` (such as ".local/state") under home(). With no usable home: the user's private
// $XDG_RUNTIME_DIR, and failing that a per-user folder under the temporary folder, which whoever
// creates it must make 0700 and check that the user owns.
std::filesystem::path baseDirectory(const char* variable, const std::filesystem::path& homeRelative);

} // namespace vell::UserDirectories
