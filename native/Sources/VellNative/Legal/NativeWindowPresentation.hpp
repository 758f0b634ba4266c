#pragma once

typedef struct _GtkWidget GtkWidget;

namespace vell::NativeWindowPresentation {

// Shows `window` and makes it the active one, even over another application's window. On X11 the
// request carries the X server's time: window managers refuse to raise or focus a window for a
// request without a recent one, and our requests come over D-Bus, a socket or a key grab of our
// own connection rather than with an input event GTK has seen. In a Wayland session, where a window
// cannot take the focus without such an event, sway or KWin is asked to focus the window by its
// title (FocusedWindow/WindowActivation); other compositors leave it where it is. Main thread only.
void present(GtkWidget* window);

} // namespace vell::NativeWindowPresentation
