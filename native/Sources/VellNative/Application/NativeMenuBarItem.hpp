#pragma once

#include "Application/NativeBrand.hpp"
#include "Session/DictationPhase.hpp"

#include <filesystem>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace vell {

// The application's menu-bar item: a StatusNotifierItem with the brand mark, whose accessible
// description follows the dictation phase. The mark never changes (hosts draw it in their own
// colours; the protocol has no template flag). Main thread only.
class NativeMenuBarItem {
  public:
    static constexpr const char* identifier = "com.vell.app";

    explicit NativeMenuBarItem(
        const std::vector<std::filesystem::path>& brandFolders = NativeBrand::defaultBrandFolders());
    ~NativeMenuBarItem();
    NativeMenuBarItem(const NativeMenuBarItem&) = delete;
    NativeMenuBarItem& operator=(const NativeMenuBarItem&) = delete;

    // Sets the accessible description of `phase` (and the mark again).
    void setPhase(DictationPhase phase);
    DictationPhase phase() const noexcept { return phase_; }
    // Replaces the item's menu with `menu` (a new GtkMenu, floating or not); the item keeps it.
    void setMenu(GtkWidget* menu);

    static std::string accessibilityLabel(DictationPhase phase) { return std::string(phase.tooltip()); }

  private:
    std::vector<std::filesystem::path> brandFolders_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    DictationPhase phase_ = DictationPhase::idle;
};

} // namespace vell
