#include "Legal/NativeWindowPresentation.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "FocusedWindow/WindowActivation.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <unistd.h>

namespace vell::NativeWindowPresentation {

namespace {

void dismissTrayNotice() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(item->data)), "vell-tray-notice") == 0)
            gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(windows);
}

// The compositor of a Wayland session gives the focus to a window on request only from an input
// event the window saw itself: ours come from elsewhere. sway's IPC and KWin's scripting can
// activate a window of any client: whichever of them is the compositor is asked.
void activateThroughCompositor(GtkWindow* window) {
    if (!DesktopSession::current().wayland) return;
    const std::optional<pid_t> compositor = DesktopSession::compositorProcess();
    const char* title = gtk_window_get_title(window);
    if (!compositor || title == nullptr) return;
    const WindowActivation::Window ours{::getpid(), title};
    if (WindowActivation::focusOnSway(*compositor, ours)) return;
    // KWin keeps the "still running" notice above the application's window it follows, over its
    // centre: the user came back to a window, so the notice has said what it had to, and goes.
    WindowActivation::activateOnKWin(*compositor, ours, [](bool ran) {
        if (ran) dismissTrayNotice();
    });
}

} // namespace

void present(GtkWidget* window) {
    gtk_widget_show(window);
#ifdef GDK_WINDOWING_X11
    GdkWindow* surface = gtk_widget_get_window(window);
    if (surface && GDK_IS_X11_WINDOW(surface)) {
        gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(surface));
        activateThroughCompositor(GTK_WINDOW(window));
        return;
    }
#endif
    gtk_window_present(GTK_WINDOW(window));
    activateThroughCompositor(GTK_WINDOW(window));
}

} // namespace vell::NativeWindowPresentation
