/*
 * Finds out whether a system tray runs on the default X screen; the answer is no off X11.
 */
#include "Application/XEmbedTray.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

namespace vell::XEmbedTray {

bool present() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    // A tray owns this selection while it runs; screen 0 gives _NET_SYSTEM_TRAY_S0.
    return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != 0;
#else
    return false;
#endif
}

} // namespace vell::XEmbedTray
