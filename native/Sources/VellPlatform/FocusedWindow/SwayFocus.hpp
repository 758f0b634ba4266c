#pragma once

#include "FocusedWindow/FocusedWindowSource.hpp"

#include <optional>

#include <sys/types.h>

namespace vell {

// The process that owns the focused window as sway tells it over its IPC socket: the `pid` of the
// focused node of its tree (Xwayland windows have one too).
// Asks the sway that runs as `compositor` (the Wayland connection's peer): through $SWAYSOCK where
// that socket is served by the same process, else through the socket sway keeps in
// $XDG_RUNTIME_DIR under its process id. None where no such sway answers within a short bound
// (another compositor), or no window has the focus. Blocks for one round trip.
std::optional<FocusedWindowOwner> swayFocusedWindowOwner(pid_t compositor);

// Whether a sway IPC socket served by `compositor` is found as above; connects and asks nothing.
bool swayServes(pid_t compositor);

} // namespace vell
