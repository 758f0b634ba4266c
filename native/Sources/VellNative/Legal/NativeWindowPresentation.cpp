#include "Legal/NativeWindowPresentation.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "FocusedWindow/WindowActivation.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <unistd.h>

#include <memory>

namespace vell::NativeWindowPresentation {

namespace {

// The "still running" notice is a dialog without a parent: KWin, and mutter and openbox with X11
// windows, keep such a dialog above the other windows of its application, and sway floats it above
// every tiled window. A window of ours brought forward means the user came back: the notice has
// said what it had to, and goes as the window comes, never over it.
void dismissTrayNotice() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(item->data)), "vell-tray-notice") == 0)
            gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(windows);
}

// A window presented, held without keeping it alive: whether it is still shown.
class ShownWindow {
  public:
    explicit ShownWindow(GtkWindow* window) { g_weak_ref_init(&window_, window); }
    ~ShownWindow() { g_weak_ref_clear(&window_); }
    ShownWindow(const ShownWindow&) = delete;
    ShownWindow& operator=(const ShownWindow&) = delete;

    bool shown() {
        GObject* window = static_cast<GObject*>(g_weak_ref_get(&window_));
        if (window == nullptr) return false;
        const bool visible = gtk_widget_get_visible(GTK_WIDGET(window));
        g_object_unref(window);
        return visible;
    }

  private:
    GWeakRef window_;
};

// The compositor of a Wayland session gives the focus to a window on request only from an input
// event the window saw itself: ours come from elsewhere. sway's IPC and KWin's scripting can
// activate a window of any client: whichever of them is the compositor is asked. The notice goes
// once sway has focused the window; elsewhere once KWin was asked (answered at once where the
// compositor is not KWin: GNOME's mutter); on X11 at once, the window manager raising the window
// on our request.
void activateThroughCompositor(GtkWindow* window) {
    const pid_t compositor =
        DesktopSession::current().wayland ? DesktopSession::compositorProcess().value_or(0) : 0;
    const char* title = gtk_window_get_title(window);
    if (compositor <= 0 || title == nullptr) {
        dismissTrayNotice();
        return;
    }
    const WindowActivation::Window ours{::getpid(), title};
    // The answer comes later: a window closed again meanwhile leaves up the notice its closing
    // brought, and one sway never showed leaves it too.
    const auto presented = std::make_shared<ShownWindow>(window);
    if (WindowActivation::focusOnSway(compositor, ours, [presented](bool focused) {
            if (focused && presented->shown()) dismissTrayNotice();
        }))
        return;
    WindowActivation::activateOnKWin(compositor, ours, [presented](bool) {
        if (presented->shown()) dismissTrayNotice();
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
