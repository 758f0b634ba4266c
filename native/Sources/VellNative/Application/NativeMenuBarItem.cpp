#include "Application/NativeMenuBarItem.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace vell {

NativeMenuBarItem::NativeMenuBarItem(const std::vector<std::filesystem::path>& brandFolders)
    : brandFolders_(brandFolders) {
    const NativeBrand::Mark mark = NativeBrand::menuBarMark(brandFolders_);
    const std::string icon = mark.file ? mark.file->string() : std::string();
    indicator_ = app_indicator_new(identifier, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Quendle");
    // Hosts show an item only with a menu; its items come with the menu itself.
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    setPhase(DictationPhase::idle);
}

NativeMenuBarItem::~NativeMenuBarItem() {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

void NativeMenuBarItem::setMenu(GtkWidget* menu) {
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    menu_ = menu;
}

void NativeMenuBarItem::setPhase(DictationPhase phase) {
    phase_ = phase;
    const NativeBrand::Mark mark = NativeBrand::menuBarMark(brandFolders_);
    const std::string icon = mark.file ? mark.file->string() : std::string();
    app_indicator_set_icon_full(indicator_, icon.c_str(), accessibilityLabel(phase).c_str());
}

} // namespace vell
