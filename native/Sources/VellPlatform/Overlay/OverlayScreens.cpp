#include "Overlay/OverlayScreens.hpp"

#include "Overlay/OverlayDisplay.hpp"

#include <gtk/gtk.h>

namespace vell::OverlayScreens {

namespace {

// Height of the whole desktop in logical pixels; 0 without a display.
double desktopHeight(GdkDisplay* display) {
    GdkScreen* screen = gdk_display_get_default_screen(display);
    if (screen == nullptr) return 0;
    GdkWindow* root = gdk_screen_get_root_window(screen);
    return root != nullptr ? gdk_window_get_height(root) : 0;
}

OverlayRect convert(const GdkRectangle& rectangle, double rootHeight) {
    return fromTopLeft(rectangle.x, rectangle.y, rectangle.width, rectangle.height, rootHeight);
}

} // namespace

OverlayRect fromTopLeft(double x, double y, double width, double height, double rootHeight) noexcept {
    return OverlayRect{{x, rootHeight - y - height}, {width, height}};
}

OverlayPoint topLeftOrigin(const OverlayRect& frame, double rootHeight) noexcept {
    return {frame.minX(), rootHeight - frame.maxY()};
}

OverlayScreenList current() {
    OverlayScreenList list;
    // The display the panels are made on: on GNOME's Wayland session, XWayland's.
    GdkDisplay* display = OverlayDisplay::current().display;
    if (display == nullptr) return list;
    const double rootHeight = desktopHeight(display);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int index = 0; index < count; ++index) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, index);
        if (monitor == nullptr) continue;
        GdkRectangle geometry{};
        GdkRectangle workarea{};
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
        if (monitor == primary) list.mainIndex = list.screens.size();
        list.screens.push_back({convert(geometry, rootHeight), convert(workarea, rootHeight)});
    }
    return list;
}

std::optional<OverlayPoint> pointerLocation() {
    const OverlayDisplay& where = OverlayDisplay::current();
    GdkDisplay* display = where.display;
    if (display == nullptr) return std::nullopt;
    // A Wayland client learns no global pointer position: the main screen serves.
    if (where.kind == OverlayDisplay::Kind::layerShell || where.kind == OverlayDisplay::Kind::waylandToplevel)
        return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pixel under the pointer, flipped as a one-pixel rectangle so that it lands inside the
    // monitor that shows it.
    return convert(GdkRectangle{x, y, 1, 1}, desktopHeight(display)).origin;
}

std::optional<std::size_t> screenForPointer(const OverlayScreenList& list,
                                            std::optional<OverlayPoint> pointer) {
    if (pointer) {
        for (std::size_t index = 0; index < list.screens.size(); ++index)
            if (list.screens[index].frame.contains(*pointer)) return index;
    }
    if (list.mainIndex && *list.mainIndex < list.screens.size()) return list.mainIndex;
    if (!list.screens.empty()) return 0;
    return std::nullopt;
}

} // namespace vell::OverlayScreens
