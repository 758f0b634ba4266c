// A bus monitor that counts the GlobalShortcuts calls made on a desktop's session bus.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::test {

// The GlobalShortcuts calls made on a desktop's bus, by method, as a bus monitor sees them: Plasma
// 5.27 answers each BindShortcuts by opening System Settings over everything.
class PortalCallMonitor {
  public:
    explicit PortalCallMonitor(const std::string& address) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection_) throw std::runtime_error("no connection to the desktop's bus");
        g_dbus_connection_add_filter(connection_, &PortalCallMonitor::filter, this, nullptr);
        const gchar* rules[] = {"type='method_call',interface='org.freedesktop.portal.GlobalShortcuts'", nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        if (!reply) throw std::runtime_error("the bus refused a monitor");
        g_variant_unref(reply);
    }
    ~PortalCallMonitor() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    PortalCallMonitor(const PortalCallMonitor&) = delete;
    PortalCallMonitor& operator=(const PortalCallMonitor&) = delete;

    std::size_t count(const std::string& method) {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), method));
    }

  private:
    // On GDBus's own thread. Every call seen is the monitor's to drop: a monitor never answers.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* self = static_cast<PortalCallMonitor*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        if (g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.portal.GlobalShortcuts") == 0) {
            std::lock_guard guard(self->lock_);
            self->calls_.emplace_back(g_dbus_message_get_member(message));
        }
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> calls_;
};

} // namespace vell::test
