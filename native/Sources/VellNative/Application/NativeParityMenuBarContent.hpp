#pragma once

#include "Controller/NativeParityController.hpp"
#include "Session/DictationPhase.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace vell {

class NativeMenuBarItem;

// The menu of the menu-bar item: status line, start/stop, "Show Quendle", the update notice and
// Quit, rebuilt from the controller's state whenever it changes. Main thread only.
class NativeParityMenuBarContent {
  public:
    enum class Action { none, toggleRecording, openWindow, reviewUpdate, quit };
    struct Entry {
        enum class Kind { text, button, separator };
        Kind kind = Kind::text;
        std::string title;
        bool enabled = false;
        Action action = Action::none;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    static constexpr const char* showTitle = "Show Quendle";
    static constexpr const char* quitTitle = "Quit Quendle";
    static constexpr const char* deferredUpdateText = "Update will install after current work finishes";

    // The entries, top to bottom, for a phase and the two update fields. `idleNotice` replaces the
    // status line while nothing is recorded (a missing speech model).
    static std::vector<Entry> entries(DictationPhase phase, bool updateInstallDeferred,
                                      const std::optional<std::string>& availableUpdateVersion,
                                      const std::optional<std::string>& idleNotice = std::nullopt);

    // Gives `item` the menu of `controller`'s current state and follows its changes. `openWindow`
    // shows and activates the main window.
    NativeParityMenuBarContent(const std::shared_ptr<NativeParityController>& controller,
                               std::function<void()> openWindow, NativeMenuBarItem& item);
    ~NativeParityMenuBarContent();
    NativeParityMenuBarContent(const NativeParityMenuBarContent&) = delete;
    NativeParityMenuBarContent& operator=(const NativeParityMenuBarContent&) = delete;

    const std::vector<Entry>& shown() const noexcept { return shown_; }

    // Shows `window` and makes it the active one, even over another application's window.
    static void presentWindow(GtkWidget* window);

  private:
    void rebuild();
    void perform(Action action);

    std::weak_ptr<NativeParityController> controller_;
    std::function<void()> openWindow_;
    NativeMenuBarItem& item_;
    NativeParityController::ObserverID observer_ = 0;
    std::vector<Entry> shown_;
    bool built_ = false;
    // Outlives this content in the menu items' handlers, which run on later loop turns.
    std::shared_ptr<NativeParityMenuBarContent*> self_;
};

} // namespace vell
