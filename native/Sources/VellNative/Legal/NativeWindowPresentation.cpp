#include "Legal/NativeWindowPresentation.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace vell::NativeWindowPresentation {

void present(GtkWidget* window) {
    gtk_widget_show(window);
#ifdef GDK_WINDOWING_X11
    GdkWindow* surface = gtk_widget_get_window(window);
    if (surface && GDK_IS_X11_WINDOW(surface)) {
        gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(surface));
        return;
    }
#endif
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace vell::NativeWindowPresentation
