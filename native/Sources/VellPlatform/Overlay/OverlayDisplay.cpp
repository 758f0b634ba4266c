#include "Overlay/OverlayDisplay.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

namespace vell {

namespace {

bool isWayland(GdkDisplay* display) {
    // GDK's type names, so that no backend header is needed.
    return display != nullptr && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

bool isX11(GdkDisplay* display) {
    return display != nullptr && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
}

OverlayDisplay choose() {
    OverlayDisplay chosen;
    GdkDisplay* display = gdk_display_get_default();
    chosen.display = display;
    if (isX11(display)) {
        // X11 in a Wayland session is XWayland, whose window manager is the compositor's: sway
        // floats an ordinary X11 window in the middle and gives it the focus.
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland != nullptr && wayland[0] != '\0') chosen.kind = OverlayDisplay::Kind::xwaylandPopup;
        return chosen;
    }
    if (!isWayland(display)) return chosen;
    if (gtk_layer_is_supported()) {
        chosen.kind = OverlayDisplay::Kind::layerShell;
        return chosen;
    }
    const char* x11 = std::getenv("DISPLAY");
    if (x11 != nullptr && x11[0] != '\0') {
        GdkDisplay* xwayland = gdk_display_open(x11);
        if (isX11(xwayland)) {
            chosen.kind = OverlayDisplay::Kind::xwaylandPopup;
            chosen.display = xwayland; // kept open for the process's life
            return chosen;
        }
        if (xwayland != nullptr) gdk_display_close(xwayland);
    }
    chosen.kind = OverlayDisplay::Kind::waylandToplevel;
    return chosen;
}

} // namespace

const OverlayDisplay& OverlayDisplay::current() {
    static const OverlayDisplay chosen = choose();
    return chosen;
}

const char* OverlayDisplay::name(Kind kind) noexcept {
    switch (kind) {
    case Kind::x11:
        return "x11";
    case Kind::layerShell:
        return "layer-shell";
    case Kind::xwaylandPopup:
        return "xwayland-popup";
    case Kind::waylandToplevel:
        return "wayland-toplevel";
    }
    return "x11";
}

} // namespace vell
