#include "Wayland/WaylandConnection.hpp"

#include <glib.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>

namespace vell::wayland {

struct Connection::Source {
    GSource base;
    Connection* connection;
    gpointer tag;
};

namespace {

void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    static_cast<std::vector<Connection::Global>*>(data)->push_back({name, interface, version});
}

void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto& globals = *static_cast<std::vector<Connection::Global>*>(data);
    std::erase_if(globals, [name](const Connection::Global& global) { return global.name == name; });
}

const wl_registry_listener registryListener{onGlobal, onGlobalRemove};

gboolean prepareSource(GSource* base, gint* timeout) {
    wl_display* display = reinterpret_cast<Connection::Source*>(base)->connection->display();
    *timeout = -1;
    wl_display_dispatch_pending(display);
    wl_display_flush(display);
    return FALSE;
}

gboolean checkSource(GSource* base) {
    auto* source = reinterpret_cast<Connection::Source*>(base);
    return g_source_query_unix_fd(base, source->tag) != 0;
}

gboolean dispatchSource(GSource* base, GSourceFunc, gpointer) {
    auto* source = reinterpret_cast<Connection::Source*>(base);
    const GIOCondition ready = g_source_query_unix_fd(base, source->tag);
    // Readable: this reads and dispatches without blocking. A hang-up or an error leaves the
    // connection failed, and the source goes.
    if ((ready & G_IO_IN) != 0 && wl_display_dispatch(source->connection->display()) >= 0)
        return G_SOURCE_CONTINUE;
    return (ready & (G_IO_HUP | G_IO_ERR)) != 0 || source->connection->failed() ? G_SOURCE_REMOVE
                                                                                 : G_SOURCE_CONTINUE;
}

GSourceFuncs sourceFuncs{prepareSource, checkSource, dispatchSource, nullptr, nullptr, nullptr};

void destroySource(Connection::Source* source) {
    g_source_destroy(&source->base);
    g_source_unref(&source->base);
}

} // namespace

std::unique_ptr<Connection> Connection::open() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    wl_display* display = wl_display_connect(name);
    if (display == nullptr) return nullptr;
    std::unique_ptr<Connection> connection(new Connection);
    connection->display_ = display;
    connection->registry_ = wl_display_get_registry(display);
    wl_registry_add_listener(connection->registry_, &registryListener, &connection->globals_);
    if (!connection->roundtrip()) return nullptr;
    return connection;
}

Connection::~Connection() {
    if (source_ != nullptr) destroySource_(source_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

bool Connection::offers(const std::string& interface) const {
    return std::any_of(globals_.begin(), globals_.end(),
                       [&](const Global& global) { return global.interface == interface; });
}

void* Connection::bind(const wl_interface* interface, std::uint32_t maximumVersion) {
    for (const Global& global : globals_) {
        if (global.interface != interface->name) continue;
        const std::uint32_t version =
            std::min({global.version, maximumVersion, static_cast<std::uint32_t>(interface->version)});
        return wl_registry_bind(registry_, global.name, interface, version);
    }
    return nullptr;
}

bool Connection::roundtrip() {
    return wl_display_roundtrip(display_) >= 0;
}

bool Connection::flush() {
    return wl_display_flush(display_) >= 0 && !failed();
}

bool Connection::failed() const {
    return wl_display_get_error(display_) != 0;
}

void Connection::attach(GMainContext* context) {
    if (source_ != nullptr) return;
    GSource* base = g_source_new(&sourceFuncs, sizeof(Source));
    source_ = reinterpret_cast<Source*>(base);
    destroySource_ = destroySource;
    source_->connection = this;
    source_->tag =
        g_source_add_unix_fd(base, wl_display_get_fd(display_), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_attach(base, context);
}

} // namespace vell::wayland
