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
    : brandFolders_(brandFolders) {
    // XEmbed trays are X11's alone.
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) statusIcon_ = gtk_status_icon_new();
#endif
    if (statusIcon_) createStatusIcon();
    item_ = std::make_unique<StatusNotifierItem>(identifier, title, [this](bool shown) {
        if (statusIcon_) gtk_status_icon_set_visible(statusIcon_, !shown);
    });
    // Hosts show an item only with a menu; its items come with the menu itself.
    setMenu(gtk_menu_new());
    setPhase(DictationPhase::idle);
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
    const NativeBrand::Mark mark = NativeBrand::menuBarMark(brandFolders_);
    const std::string label = accessibilityLabel(phase);
    // The file at its own size, for hosts that scale it to their panel.
    std::shared_ptr<GdkPixbuf> pixels = mark.image;
    if (mark.file)
        if (GdkPixbuf* loaded = gdk_pixbuf_new_from_file(mark.file->c_str(), nullptr))
            pixels = std::shared_ptr<GdkPixbuf>(loaded, g_object_unref);
    item_->setIcon(mark.file ? mark.file->string() : std::string(), pixels, label);
    if (!statusIcon_) return;
    gtk_status_icon_set_from_pixbuf(statusIcon_, pixels.get());
    gtk_status_icon_set_tooltip_text(statusIcon_, label.c_str());
}

void NativeMenuBarItem::popUpMenu(unsigned button, unsigned time) {
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, statusIcon_, button,
                   time);
}

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace vell
