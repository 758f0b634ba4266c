#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace vell::WindowActivation {

// One of our windows: its process (ours) and its exact title.
struct Window {
    pid_t process = 0;
    std::string title;
};

// Asks the sway that runs as `compositor` (the Wayland connection's peer) to focus `window`: the
// node of its tree with that process and title, by its container id. A window shown a moment ago
// is focused once sway has mapped it (it announces that as a window event on the main context),
// within a bound. False where no such sway answers, and `done` is never called. Otherwise `done`
// says on the main context, never inside this call, whether sway focused the window (false when
// the bound passed or sway stopped answering first). Blocks for a few round trips at most.
bool focusOnSway(pid_t compositor, const Window& window, std::function<void(bool)> done);

// Asks KWin to activate `window` through a script loaded over the session bus, where the owner of
// org.kde.KWin there is the process `compositor`: the window of that process with that caption
// (among workspace.clientList(), or windowList() from Plasma 6) becomes the active one. The script
// (KWinScript) goes once it ran. KWin is asked from a thread of GIO's pool; `done` says on the main
// context whether the script ran (the window may still have been missing), never inside this call.
void activateOnKWin(pid_t compositor, const Window& window, std::function<void(bool)> done);

} // namespace vell::WindowActivation
