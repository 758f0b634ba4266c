#pragma once

#include "Application/DBusMenuExporter.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;

namespace vell {

// A StatusNotifierItem (org.kde.StatusNotifierItem) on the session bus, with its menu over
// com.canonical.dbusmenu: registered with the status-notifier watcher whenever one runs, so the
// panel that hosts items shows it. Main thread only.
class StatusNotifierItem {
  public:
    static constexpr const char* objectPath = "/StatusNotifierItem";

    // `shownChanged` runs once the bus has told whether a host shows the item, and again at
    // each change: true while the item is registered with a watcher that has a host.
    StatusNotifierItem(std::string id, std::string title, std::function<void(bool shown)> shownChanged);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // The icon: a name in the icon theme below `themePath` (both may be empty), its pixels in
    // several sizes for hosts that take no name, and the description a screen reader says.
    void setIcon(const std::string& name, const std::string& themePath,
                 const std::vector<std::shared_ptr<GdkPixbuf>>& pixmaps,
                 const std::string& accessibleDescription);
    // The menu shown from now on; the caller keeps it alive until the next call.
    void setMenu(GtkWidget* menu) { menu_.setMenu(menu); }

    std::optional<bool> shown() const noexcept { return shown_; }

  private:
    struct Handlers;
    friend struct Handlers;

    void report(bool shown);
    void register_();
    void askHost();

    std::string id_;
    std::string title_;
    std::function<void(bool)> shownChanged_;
    std::string iconName_;
    std::string iconThemePath_;
    std::vector<std::shared_ptr<GdkPixbuf>> pixmaps_;
    std::string accessibleDescription_;
    DBusMenuExporter menu_;

    GCancellable* cancellable_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    unsigned registration_ = 0;
    unsigned watch_ = 0;
    unsigned watcherSignals_ = 0;
    bool watcherPresent_ = false;
    bool registered_ = false;
    int attempts_ = 0;
    unsigned retry_ = 0;
    std::optional<bool> shown_;
};

} // namespace vell
