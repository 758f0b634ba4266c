#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vell::SwayIpc {

// Message types of sway's IPC (the i3 protocol).
constexpr std::uint32_t runCommand = 0;
constexpr std::uint32_t getTree = 4;

// A connection to the IPC socket of the sway that runs as `compositor` (the Wayland connection's
// peer): $SWAYSOCK where that socket is served by the same process, else the socket sway keeps in
// $XDG_RUNTIME_DIR under its process id. A socket served by any other process is never used, so
// the environment cannot point us at another program. -1 where there is none.
int connect(pid_t compositor);

// One request over `fd` and its reply's payload, within a short bound; none where sway does not
// answer in time or answers with another type.
std::optional<std::string> request(int fd, std::uint32_t type, std::string_view payload);

} // namespace vell::SwayIpc
