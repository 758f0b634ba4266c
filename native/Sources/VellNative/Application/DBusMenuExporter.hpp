#pragma once

#include <cstdint>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWidget GtkWidget;

namespace vell {

// Exports the top level of a GtkMenu over com.canonical.dbusmenu, the menu protocol that
// StatusNotifierItem hosts read: labels, separators and enabling as layout properties, a
// "clicked" event activates the menu item. Main thread only.
class DBusMenuExporter {
  public:
    static constexpr const char* objectPath = "/MenuBar";

    DBusMenuExporter() = default;
    ~DBusMenuExporter();
    DBusMenuExporter(const DBusMenuExporter&) = delete;
    DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;

    // Exports on `connection` (kept until this exporter goes); once.
    bool exportOn(GDBusConnection* connection);
    // The menu whose items are shown from now on. The caller keeps `menu` alive until the next
    // call or this exporter's end. Items get new ids, so an event for an old layout reaches none.
    void setMenu(GtkWidget* menu);

  private:
    struct Entry {
        std::int32_t id = 0;
        GtkWidget* widget = nullptr;
    };
    const Entry* find(std::int32_t id) const;
    // The D-Bus handlers, in the source file.
    struct Handlers;
    friend struct Handlers;

    GDBusConnection* connection_ = nullptr;
    unsigned registration_ = 0;
    std::vector<Entry> entries_;
    std::int32_t nextId_ = 1;
    std::uint32_t revision_ = 1;
};

} // namespace vell
