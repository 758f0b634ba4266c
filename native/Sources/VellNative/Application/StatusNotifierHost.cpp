/*
 * Asks the watcher in two asynchronous steps, first the bus and then a property read, passing one
 * heap-allocated answer through both as callback data. Whichever step ends the chain takes
 * ownership, runs the answer and frees it.
 */
#include "Application/StatusNotifierHost.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace vell::StatusNotifierHost {

namespace {

using Answer = std::function<void(bool)>;

void replied(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    bool registered = false;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // A "v" reply can wrap a value of another type, so the type is tested before the boolean
        // is read; a mismatch counts as not registered.
        registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    (*answer)(registered);
}

void connected(GObject*, GAsyncResult* result, gpointer data) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) {
        std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
        (*answer)(false);
        return;
    }
    g_dbus_connection_call(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, answerTimeoutMilliseconds, nullptr, replied,
        data);
    // The pending call keeps its own reference to the connection.
    g_object_unref(bus);
}

} // namespace

void askRegistered(std::function<void(bool)> answer) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, connected, new Answer(std::move(answer)));
}

} // namespace vell::StatusNotifierHost
