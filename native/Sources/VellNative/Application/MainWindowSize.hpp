#pragma once

#include <gtk/gtk.h>

// The main window's size: 1100 by 720 where the screen has room for it, less on a smaller screen,
// and a minimum small enough for half of a 1280-wide screen, as a tiling desktop gives it. The
// page lays itself out for whatever size the window gets (tiling desktops ignore the minimum).
namespace vell::MainWindowSize {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

inline constexpr Size preferred{1100, 720};
inline constexpr Size minimum{400, 360};

struct Sizes {
    Size initial;
    Size least;
    bool operator==(const Sizes&) const = default;
};

// The window's first size and its minimum on a monitor whose work area (the screen less its panels)
// is `workArea`: the window's frame (title bar, borders) is not part of these sizes and must fit too.
Sizes forWorkArea(Size workArea);

// Sets the first size and the minimum of a window not yet shown, for the monitor it will show on.
// Main thread only.
void apply(GtkWindow* window);

} // namespace vell::MainWindowSize
