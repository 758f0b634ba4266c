#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vell {

// Starting the installed copy in place of the running one.
namespace UpdateRelaunch {

// The running process's arguments, argv[0] included, read from /proc/self/cmdline.
std::vector<std::string> currentArguments();

// Replaces this process with `applicationFolder`/bin/VellNative, given `arguments`. Descriptors
// opened with O_CLOEXEC (all of ours, the instance lock among them) close on the way. Call it
// after the application's normal quit has run. Returns only by throwing UpdateError
// relaunchFailed.
[[noreturn]] void execute(const std::filesystem::path& applicationFolder,
                          const std::vector<std::string>& arguments);

} // namespace UpdateRelaunch

} // namespace vell
