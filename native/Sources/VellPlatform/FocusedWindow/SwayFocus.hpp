#pragma once

#include <optional>

#include <sys/types.h>

namespace vell {

// The process that owns the focused window, as sway tells it over its IPC socket (the `pid` of
// the focused node of its tree; Xwayland windows have one too). A paste goes to that window.
struct FocusedWindowOwner {
    pid_t process = 0;
    // An Xwayland window: the compositor reads the clipboard for it.
    bool x11 = false;
    // Its X11 window id, for an Xwayland window; 0 where sway gives none.
    unsigned long x11Window = 0;
};

// Asks the sway that runs as `compositor` (the Wayland connection's peer): through $SWAYSOCK where
// that socket is served by the same process, else through the socket sway keeps in
// $XDG_RUNTIME_DIR under its process id. None where no such sway answers within a short bound
// (another compositor), or no window has the focus. Blocks for one round trip.
std::optional<FocusedWindowOwner> swayFocusedWindowOwner(pid_t compositor);

} // namespace vell
