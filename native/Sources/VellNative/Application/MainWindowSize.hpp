#pragma once

#include <gtk/gtk.h>

// The main window's size: 1100 by 720 where the screen has room for it, less on a smaller screen,
// and a minimum small enough for a third of a 1280-wide screen or half of a 720-high one, as a
// tiling desktop gives it: GTK draws the window at least at its minimum whatever the tile, and the
// tile cuts off the rest. The page lays itself out for whatever size the window gets.
namespace vell::MainWindowSize {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

inline constexpr Size preferred{1100, 720};
inline constexpr Size minimum{400, 320};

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
