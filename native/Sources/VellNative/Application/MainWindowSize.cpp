#include "Application/MainWindowSize.hpp"

#include <algorithm>
#include <optional>

namespace vell::MainWindowSize {

namespace {

// Room left around the window for what the window manager draws: a title bar and borders on X11,
// the title bar GTK draws itself on Wayland.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;
// A panel the desktop does not tell of: Wayland gives applications no work area, so GTK answers
// the whole monitor, and a top bar or task bar of the usual height takes part of it.
constexpr int kUntoldPanel = 32;

std::optional<Size> workAreaOf(GdkMonitor* monitor) {
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    GdkRectangle whole{};
    gdk_monitor_get_workarea(monitor, &area);
    gdk_monitor_get_geometry(monitor, &whole);
    if (area.width == whole.width && area.height == whole.height) area.height -= kUntoldPanel;
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return Size{area.width, area.height};
}

// The work area the window will show in: the primary monitor's, where GTK centres it. Without
// one (Wayland, where the compositor chooses the output) the smallest, so that it fits anywhere.
std::optional<Size> workAreaFor(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (display == nullptr) return std::nullopt;
    if (auto primary = workAreaOf(gdk_display_get_primary_monitor(display))) return primary;
    std::optional<Size> smallest;
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
        const auto area = workAreaOf(gdk_display_get_monitor(display, index));
        if (area && (!smallest || area->width * area->height < smallest->width * smallest->height))
            smallest = area;
    }
    return smallest;
}

} // namespace

Sizes forWorkArea(Size workArea) {
    const Size room{std::max(workArea.width - kFrameWidth, 1), std::max(workArea.height - kFrameHeight, 1)};
    const Size initial{std::min(preferred.width, room.width), std::min(preferred.height, room.height)};
    return {initial, {std::min(minimum.width, initial.width), std::min(minimum.height, initial.height)}};
}

void apply(GtkWindow* window) {
    const Sizes sizes = forWorkArea(
        workAreaFor(window).value_or(Size{preferred.width + kFrameWidth, preferred.height + kFrameHeight}));
    gtk_widget_set_size_request(GTK_WIDGET(window), sizes.least.width, sizes.least.height);
    gtk_window_set_default_size(window, sizes.initial.width, sizes.initial.height);
}

} // namespace vell::MainWindowSize
