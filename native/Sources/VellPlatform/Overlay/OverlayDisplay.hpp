#pragma once

typedef struct _GdkDisplay GdkDisplay;

namespace vell {

// Where this process's overlay panels live, chosen once on the first call from the default GDK
// display. On X11, ordinary X11 windows the window manager keeps above, as before. In a Wayland
// session a panel must never take the keyboard focus and must sit where the settings put it, which
// an ordinary Wayland window cannot do: a compositor that offers the layer shell
// (zwlr_layer_shell_v1: sway, KDE) gets layer surfaces on its overlay layer that take no keyboard;
// elsewhere (GNOME) the panels are override-redirect windows on XWayland, which the window manager
// neither focuses nor places; so they are too when GTK itself runs on XWayland (GDK_BACKEND=x11 in
// a Wayland session). Without either, an ordinary Wayland window is all there is.
//
// Main thread only; GTK must be initialised.
struct OverlayDisplay {
    enum class Kind { x11, layerShell, xwaylandPopup, waylandToplevel };
    Kind kind = Kind::x11;
    // The display the panels are made on (owned by GDK; the default one except for xwaylandPopup).
    // Null without any display.
    GdkDisplay* display = nullptr;

    static const OverlayDisplay& current();
    // "x11", "layer-shell", "xwayland-popup" or "wayland-toplevel".
    static const char* name(Kind kind) noexcept;
};

} // namespace vell
