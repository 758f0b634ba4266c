#pragma once

// Status-notifier items seen the way a panel sees them: a reader of their properties and menus, and
// a watcher for the tests that run the item in their own process (a double; the application's
// process tests run Debian's own watcher and tray instead).

#include "VellNative/Application/Application/PrivateBusTestSupport.hpp"
#include "VellNative/Page/WebShell/WebShellTestSupport.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vell::test {

inline const char* const watcherInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Reads items and their menus the way a panel does, over `connection`, without blocking the
// loop an item in this process answers on.
class StatusNotifierReader {
  public:
    explicit StatusNotifierReader(GDBusConnection* connection) : connection_(connection) {}

    // The items a watcher on the bus holds, as (bus name, object path): an entry is a bus name,
    // whose item is at the protocol's default path, or a bus name followed by the path.
    std::vector<std::pair<std::string, std::string>> registeredItems() {
        std::vector<std::pair<std::string, std::string>> items;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
        if (!reply) return items;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY))
            for (gsize i = 0; i < g_variant_n_children(value); ++i) {
                const gchar* entry = nullptr;
                g_variant_get_child(value, i, "&s", &entry);
                const std::string text(entry);
                const std::size_t slash = text.find('/');
                if (slash == std::string::npos)
                    items.emplace_back(text, "/StatusNotifierItem");
                else
                    items.emplace_back(text.substr(0, slash), text.substr(slash));
            }
        g_variant_unref(value);
        g_variant_unref(reply);
        return items;
    }

    // Reads one property of a registered item without blocking the loop the item answers on.
    std::optional<std::string> itemProperty(const std::pair<std::string, std::string>& item,
                                            const char* name) {
        struct Pending {
            bool done = false;
            std::optional<std::string> value;
        } pending;
        g_dbus_connection_call(
            connection_, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                if (GVariant* reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
                        pending->value = g_variant_get_string(value, nullptr);
                    g_variant_unref(value);
                    g_variant_unref(reply);
                }
                pending->done = true;
            },
            &pending);
        EXPECT_TRUE(pumpUntil([&] { return pending.done; }));
        return pending.value;
    }

    // One entry of a com.canonical.dbusmenu layout, with the properties a panel shows.
    struct MenuEntry {
        std::int32_t id = 0;
        std::string type; // "separator", or "" for a standard item
        std::string label;
        bool enabled = true; // dbusmenu leaves out properties at their defaults
        bool visible = true;
    };

    // The top level of the menu an item exports under its "Menu" property, read with GetLayout.
    std::optional<std::vector<MenuEntry>> menuLayout(const std::pair<std::string, std::string>& item) {
        const std::optional<std::string> path = itemProperty(item, "Menu");
        if (!path) return std::nullopt;
        GVariant* reply = callMenu(item.first, *path, "GetLayout",
                                   g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return std::nullopt;
        std::vector<MenuEntry> entries;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            MenuEntry entry;
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
            const gchar* text = nullptr;
            if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
            if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
            gboolean flag = TRUE;
            if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
            if (g_variant_lookup(properties, "visible", "b", &flag)) entry.visible = flag;
            entries.push_back(entry);
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return entries;
    }

    // A pixmap of an item's icon: ARGB32 in network byte order.
    struct Pixmap {
        int width = 0, height = 0;
        std::vector<std::uint8_t> argb;
    };

    // The item's IconPixmap, read without blocking the loop the item answers on.
    std::vector<Pixmap> itemPixmaps(const std::pair<std::string, std::string>& item) {
        struct Pending {
            bool done = false;
            std::vector<Pixmap> pixmaps;
        } pending;
        g_dbus_connection_call(
            connection_, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                if (GVariant* reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)")))
                        for (gsize i = 0; i < g_variant_n_children(value); ++i) {
                            Pixmap pixmap;
                            GVariant* bytes = nullptr;
                            g_variant_get_child(value, i, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
                            gsize size = 0;
                            const auto* data =
                                static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
                            pixmap.argb.assign(data, data + size);
                            g_variant_unref(bytes);
                            pending->pixmaps.push_back(std::move(pixmap));
                        }
                    g_variant_unref(value);
                    g_variant_unref(reply);
                }
                pending->done = true;
            },
            &pending);
        EXPECT_TRUE(pumpUntil([&] { return pending.done; }));
        return pending.pixmaps;
    }

    // The answer to a menu call: true when it came; the D-Bus error's text when it did not.
    struct Answer {
        bool answered = false;
        std::string error;
        explicit operator bool() const { return answered; }
    };

    // Sends the "clicked" event a panel sends when the user picks entry `id`.
    Answer clickMenuEntry(const std::pair<std::string, std::string>& item, std::int32_t id) {
        const std::optional<std::string> path = itemProperty(item, "Menu");
        if (!path) return {false, "the item has no Menu property"};
        Answer answer;
        GVariant* reply =
            callMenu(item.first, *path, "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &answer.error);
        if (!reply) return answer;
        g_variant_unref(reply);
        answer.answered = true;
        return answer;
    }

  protected:
    // Calls a com.canonical.dbusmenu method without blocking the loop the item answers on; a
    // failed call leaves its error's text in `error`.
    GVariant* callMenu(const std::string& name, const std::string& path, const char* method,
                       GVariant* parameters, std::string* error = nullptr) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } pending;
        g_dbus_connection_call(
            connection_, name.c_str(), path.c_str(), "com.canonical.dbusmenu", method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                GError* failure = nullptr;
                pending->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
                if (failure) pending->error = failure->message;
                g_clear_error(&failure);
                pending->done = true;
            },
            &pending);
        EXPECT_TRUE(pumpUntil([&] { return pending.done; }));
        if (error) *error = pending.error;
        return pending.reply;
    }

    GDBusConnection* connection_;
};

// How many opaque pixels of `pixmap` are light and how many dark: a mark that reads on dark and
// light panels alike has plenty of both.
struct Ink {
    int light = 0, dark = 0;
};
inline Ink inkOf(const StatusNotifierReader::Pixmap& pixmap) {
    Ink ink;
    for (std::size_t at = 0; at + 3 < pixmap.argb.size(); at += 4) {
        if (pixmap.argb[at] < 200) continue;
        const int luminance = (2 * pixmap.argb[at + 1] + 7 * pixmap.argb[at + 2] + pixmap.argb[at + 3]) / 10;
        ink.light += luminance > 190;
        ink.dark += luminance < 70;
    }
    return ink;
}

// Owns org.kde.StatusNotifierWatcher on its own connection and records which items register.
class FakeStatusNotifierWatcher : public StatusNotifierReader {
  public:
    explicit FakeStatusNotifierWatcher(const std::string& address)
        : StatusNotifierReader(nullptr), bus_(address, watcherInterface, "/StatusNotifierWatcher", vtable(),
                                              this, "org.kde.StatusNotifierWatcher") {
        connection_ = bus_.connection();
    }

  private:
    static const GDBusInterfaceVTable* vtable() {
        static const GDBusInterfaceVTable table = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
                if (std::string(method) == "RegisterStatusNotifierItem") {
                    const gchar* path = nullptr;
                    g_variant_get(parameters, "(&s)", &path);
                    self->items.emplace_back(sender, path);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer) -> GVariant* {
                const std::string name(property);
                if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (name == "ProtocolVersion") return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        return &table;
    }

  public:
    std::vector<std::pair<std::string, std::string>> items;

  private:
    OwnedBusObject bus_;
};

} // namespace vell::test
