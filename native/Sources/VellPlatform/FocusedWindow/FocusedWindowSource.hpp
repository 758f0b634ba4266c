#pragma once

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace vell {

// The process that owns the focused window, as the compositor tells it. A paste goes to that window.
struct FocusedWindowOwner {
    pid_t process = 0;
    // An Xwayland window: the compositor reads the clipboard for it.
    bool x11 = false;
    // Its X11 window id, for an Xwayland window; 0 where the compositor gives none.
    unsigned long x11Window = 0;
    // The name its window gives (a Wayland window's app id); empty where the compositor gives none.
    std::string appId;
};

// Where the answer comes from depends on the compositor (sway's IPC, a script in KWin); the
// clipboard asks the same question of each.
class FocusedWindowSource {
  public:
    virtual ~FocusedWindowSource() = default;
    // The owner of the focused window now; none where the compositor does not say (no window has
    // the focus, no answer within a short bound). May block for a short bound; any thread.
    virtual std::optional<FocusedWindowOwner> focusedWindowOwner() = 0;
};

// The source for the compositor that runs as `compositor` (the Wayland connection's peer): sway
// where its IPC socket is served by that process, else KWin's (which answers nothing where no KWin
// of that process is on the session bus). One per compositor in this process, shared while used.
std::shared_ptr<FocusedWindowSource> focusedWindowSourceFor(pid_t compositor);

} // namespace vell
