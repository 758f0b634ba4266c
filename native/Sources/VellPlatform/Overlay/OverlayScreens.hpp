#pragma once

#include "Overlay/OverlayGeometry.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace vell {

// One monitor: its whole frame and the part that windows may use (without panels and docks).
struct OverlayScreen {
    OverlayRect frame;
    OverlayRect visibleFrame;
    friend constexpr bool operator==(const OverlayScreen&, const OverlayScreen&) noexcept = default;
};

// The monitors in the system's order (GDK's monitor order) and which one is the main screen (the
// primary monitor; none when the desktop names none). Work areas come from the window manager's
// _NET_WORKAREA as GDK reads it; without a window manager they equal the frames.
struct OverlayScreenList {
    std::vector<OverlayScreen> screens;
    std::optional<std::size_t> mainIndex;
};

namespace OverlayScreens {

// Main thread only; GTK must be initialised. Empty without a display.
OverlayScreenList current();
// Where the pointer is, as the pixel under it; none without a display or pointer.
std::optional<OverlayPoint> pointerLocation();

// The screen a panel should appear on: the first whose frame holds the pointer, else the main
// screen, else the first; none when there is no screen.
std::optional<std::size_t> screenForPointer(const OverlayScreenList& list,
                                            std::optional<OverlayPoint> pointer);

// Converts between GDK's top-left desktop coordinates and ours, for a desktop `rootHeight` high.
OverlayRect fromTopLeft(double x, double y, double width, double height, double rootHeight) noexcept;
// The top-left corner (GDK's window position) of a frame given in our coordinates.
OverlayPoint topLeftOrigin(const OverlayRect& frame, double rootHeight) noexcept;

} // namespace OverlayScreens

} // namespace vell
