#include "Application/NativeMenuBarItem.hpp"

#include "Application/StatusNotifierItem.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace vell {

// GtkStatusIcon is GTK 3's only way into an XEmbed tray, deprecated without a successor.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

NativeMenuBarItem::NativeMenuBarItem(const std::vector<std::filesystem::path>& brandFolders)
    : trayIcon_(NativeBrand::trayIcon(brandFolders)) {
    // XEmbed trays are X11's alone.
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) statusIcon_ = gtk_status_icon_new();
#endif
    if (statusIcon_) createStatusIcon();
    item_ = std::make_unique<StatusNotifierItem>(identifier, title, [this](bool shown) {
        shownByHost_ = shown;
        if (statusIcon_) gtk_status_icon_set_visible(statusIcon_, !shown);
        updateShownOnAPanel();
    });
    // Hosts show an item only with a menu; its items come with the menu itself.
    setMenu(gtk_menu_new());
    setPhase(DictationPhase::idle);
}

void NativeMenuBarItem::updateShownOnAPanel() {
    const bool shown = shownByHost_ || (statusIcon_ && gtk_status_icon_get_visible(statusIcon_) &&
                                        gtk_status_icon_is_embedded(statusIcon_));
    if (shown == shownOnAPanel_) return;
    shownOnAPanel_ = shown;
    if (shownOnAPanelChanged) shownOnAPanelChanged(shown);
}

void NativeMenuBarItem::createStatusIcon() {
    // Hidden until the session bus has told whether a panel hosts the item: a desktop whose panel
    // shows both kinds would show two icons.
    gtk_status_icon_set_visible(statusIcon_, FALSE);
    gtk_status_icon_set_title(statusIcon_, title);
    gtk_status_icon_set_name(statusIcon_, identifier);
    // Either button opens the menu, as a panel's item does.
    g_signal_connect(statusIcon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                         static_cast<NativeMenuBarItem*>(data)->popUpMenu(1, gtk_get_current_event_time());
                     }),
                     this);
    // The tray tells the size it draws icons at: the drawn pixmap nearest to it, not one scaled.
    g_signal_connect(statusIcon_, "size-changed",
                     G_CALLBACK(+[](GtkStatusIcon* icon, gint size, gpointer data) {
                         const auto* self = static_cast<NativeMenuBarItem*>(data);
                         gtk_status_icon_set_from_pixbuf(
                             icon, NativeBrand::trayPixmapFor(self->trayIcon_.pixmaps, size).get());
                         return gboolean(FALSE);
                     }),
                     this);
    // A tray that comes (or goes) takes the icon in (or lets it go).
    g_signal_connect(statusIcon_, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         static_cast<NativeMenuBarItem*>(data)->updateShownOnAPanel();
                     }),
                     this);
    g_signal_connect(statusIcon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer data) {
                         static_cast<NativeMenuBarItem*>(data)->popUpMenu(button, time);
                     }),
                     this);
}

NativeMenuBarItem::~NativeMenuBarItem() {
    item_.reset();
    if (statusIcon_) g_object_unref(statusIcon_);
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

void NativeMenuBarItem::setMenu(GtkWidget* menu) {
    g_object_ref_sink(menu);
    item_->setMenu(menu);
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    menu_ = menu;
}

void NativeMenuBarItem::setPhase(DictationPhase phase) {
    // Called at every change of the controller: the icon is set again only when the phase moves.
    if (iconSet_ && phase == phase_) return;
    iconSet_ = true;
    phase_ = phase;
    const std::string label = accessibilityLabel(phase);
    item_->setIcon(trayIcon_.name, trayIcon_.themeFolder ? trayIcon_.themeFolder->string() : std::string(),
                   trayIcon_.pixmaps, label);
    if (!statusIcon_) return;
    const int size = gtk_status_icon_get_size(statusIcon_);
    gtk_status_icon_set_from_pixbuf(
        statusIcon_, NativeBrand::trayPixmapFor(trayIcon_.pixmaps, size > 0 ? size : 22).get());
    gtk_status_icon_set_tooltip_text(statusIcon_, label.c_str());
}

void NativeMenuBarItem::popUpMenu(unsigned button, unsigned time) {
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, statusIcon_, button,
                   time);
}

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace vell
