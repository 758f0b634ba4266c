#pragma once

#include "Application/NativeBrand.hpp"
#include "Session/DictationPhase.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace vell {

class StatusNotifierItem;

// The application's menu-bar item with the brand mark, whose accessible description follows the
// dictation phase. A StatusNotifierItem for panels that host those; while none does, GTK's status
// icon for a system tray of the older kind (XEmbed, on X11). The mark never changes: the tray's
// symbolic icon, which hosts draw in their panel's colours, and pixmaps that read on dark and light
// panels (NativeBrand::trayIcon). Main thread only.
class NativeMenuBarItem {
  public:
    static constexpr const char* identifier = "com.vell.app";
    static constexpr const char* title = "Quendle";

    explicit NativeMenuBarItem(
        const std::vector<std::filesystem::path>& brandFolders = NativeBrand::defaultBrandFolders());
    ~NativeMenuBarItem();
    NativeMenuBarItem(const NativeMenuBarItem&) = delete;
    NativeMenuBarItem& operator=(const NativeMenuBarItem&) = delete;

    // Sets the accessible description of `phase` (and the mark again) when the phase moves.
    void setPhase(DictationPhase phase);
    DictationPhase phase() const noexcept { return phase_; }
    // Replaces the item's menu with `menu` (a new GtkMenu, floating or not); the item keeps it.
    void setMenu(GtkWidget* menu);

    static std::string accessibilityLabel(DictationPhase phase) { return std::string(phase.tooltip()); }

    // Whether a panel shows the item now: a status-notifier host has it, or an XEmbed tray holds
    // the status icon.
    bool shownOnAPanel() const noexcept { return shownOnAPanel_; }
    // Runs at each change of shownOnAPanel().
    std::function<void(bool shown)> shownOnAPanelChanged;

  private:
    void createStatusIcon();
    void popUpMenu(unsigned button, unsigned time);
    void updateShownOnAPanel();

    NativeBrand::TrayIcon trayIcon_;
    std::unique_ptr<StatusNotifierItem> item_;
    GtkStatusIcon* statusIcon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    DictationPhase phase_ = DictationPhase::idle;
    bool iconSet_ = false;
    bool shownByHost_ = false;
    bool shownOnAPanel_ = false;
};

} // namespace vell
