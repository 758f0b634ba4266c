#include "Workspace/FileManager.hpp"

#include "Workspace/DefaultApplication.hpp"

#include <gio/gio.h>

#include <memory>

namespace vell::FileManager {

namespace {

constexpr int kCallTimeoutMilliseconds = 5000;

GDBusConnection* connect(const std::optional<std::string>& busAddress) {
    GError* error = nullptr;
    GDBusConnection* connection =
        busAddress ? g_dbus_connection_new_for_address_sync(
                         busAddress->c_str(),
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &error)
                   : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return connection;
}

bool askFileManager(const std::string& uri, const std::optional<std::string>& busAddress) {
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> connection(connect(busAddress),
                                                                           &g_object_unref);
    if (!connection) return false;
    const gchar* uris[] = {uri.c_str(), nullptr};
    GError* error = nullptr;
    // Auto-start stays allowed: a file manager that is installed but not running is started.
    GVariant* reply = g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr, &error);
    if (busAddress) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

std::string fileURI(const std::filesystem::path& path) {
    std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr), &g_free);
    return uri ? std::string(uri.get()) : std::string();
}

} // namespace

bool showItem(const std::filesystem::path& file, const std::optional<std::string>& busAddress) {
    const std::string uri = fileURI(file);
    if (uri.empty()) return false;
    if (askFileManager(uri, busAddress)) return true;
    const std::string folder = fileURI(file.parent_path());
    return !folder.empty() && DefaultApplication::open(folder);
}

} // namespace vell::FileManager
