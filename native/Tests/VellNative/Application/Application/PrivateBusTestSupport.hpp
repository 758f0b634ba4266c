#pragma once

// A private session bus for one test, and objects exported on it under a well-known name.

#include <gio/gio.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace vell::test {

// An object exported on a connection of its own to the bus at `address`, whose first interface
// in `xml` answers through `vtable` (with `data`), under the well-known name `busName`.
class OwnedBusObject {
  public:
    OwnedBusObject(const std::string& address, const char* xml, const char* objectPath,
                   const GDBusInterfaceVTable* vtable, gpointer data, const char* busName) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) throw std::runtime_error(error->message);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        registration_ = g_dbus_connection_register_object(connection_, objectPath, node->interfaces[0],
                                                          vtable, data, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus",
                                                      "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "RequestName", g_variant_new("(su)", busName, 0u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) throw std::runtime_error(error->message);
        g_variant_unref(reply);
    }
    ~OwnedBusObject() {
        g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    OwnedBusObject(const OwnedBusObject&) = delete;
    OwnedBusObject& operator=(const OwnedBusObject&) = delete;
    GDBusConnection* connection() const { return connection_; }

  private:
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
};

// A private session bus for one test; DBUS_SESSION_BUS_ADDRESS points at it while it lives.
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        previous_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        const char* display = std::getenv("DISPLAY");
        const std::optional<std::string> keptDisplay =
            display ? std::optional<std::string>(display) : std::nullopt;
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // Bringing the bus up unsets DISPLAY, which the test's own X server still needs.
        if (keptDisplay) ::setenv("DISPLAY", keptDisplay->c_str(), 1);
    }
    ~PrivateSessionBus() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        if (previous_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    std::string address() const { return g_test_dbus_get_bus_address(bus_); }

  private:
    GTestDBus* bus_ = nullptr;
    std::optional<std::string> previous_;
};

} // namespace vell::test
