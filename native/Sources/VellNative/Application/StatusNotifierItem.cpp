/*
 * Exports the tray icon as an object on the session bus and tracks whether a panel shows it. The
 * constructor starts an asynchronous chain: connect, export the item and its menu, look out for
 * the watcher, register with it, then ask whether a host is present. The outcomes end in report(),
 * which tells the owner about changes. Icon values are stored independently of that chain and read
 * whenever a property is requested. The callbacks carry a bare pointer to the item, so destruction
 * cancels pending calls and removes the timer and the watches.
 */
#include "Application/StatusNotifierItem.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <utility>

namespace vell {

namespace {

// GDBus checks property reads against this description, so the getter below has to return the type
// declared here for each name.
const char* const itemInterfaceXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="AttentionAccessibleDesc" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
  </interface>
</node>)xml";

constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr int callTimeoutMilliseconds = 5000;
// The first call counts too: ten calls with nine waits of 500 ms between them, about 4.5 seconds
// plus the time the calls themselves take.
constexpr int maximumAttempts = 10;
constexpr unsigned retryMilliseconds = 500;

GVariant* noPixmaps() {
    // An array without children cannot infer its element type, so it is given explicitly.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The protocol's pixmaps: ARGB32 in network byte order, one entry a size.
GVariant* pixmaps(const std::vector<std::shared_ptr<GdkPixbuf>>& images) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    for (const std::shared_ptr<GdkPixbuf>& shared : images) {
        GdkPixbuf* image = shared.get();
        // A null image is left out, so the result may hold fewer entries than the input, or none.
        if (!image) continue;
        const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
        const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
        const bool alpha = gdk_pixbuf_get_has_alpha(image);
        const guchar* pixels = gdk_pixbuf_read_pixels(image);
        GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(width * height * 4));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Rows can be padded, so the row offset comes from the stride and not from width
                // times channels.
                const guchar* p = pixels + y * stride + x * channels;
                // The alpha byte moves to the front, and images without alpha become opaque: an
                // RGB pixel 10, 20, 30 is written as 255, 10, 20, 30.
                const guchar argb[4] = {alpha ? p[3] : guchar(255), p[0], p[1], p[2]};
                g_byte_array_append(bytes, argb, 4);
            }
        // The variant takes over the byte array and releases it through the destroy notify, so the
        // pixels are not copied again.
        GVariant* data = g_variant_new_from_data(G_VARIANT_TYPE("ay"), bytes->data, bytes->len, TRUE,
                                                 reinterpret_cast<GDestroyNotify>(g_byte_array_unref), bytes);
        g_variant_builder_add(&list, "(ii@ay)", width, height, data);
    }
    return g_variant_builder_end(&list);
}

// A finished call's reply, or null; `cancelled` tells a call given up because its owner went.
GVariant* finish(GObject* source, GAsyncResult* result, bool& cancelled) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Has to be read before the error is cleared. After a cancellation the owner may already be
    // freed, so callers test this flag before they touch their data.
    cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    return reply;
}

} // namespace

// The callbacks GDBus runs for the item, which each receives as its data pointer. Being nested in
// the class gives them access to its members.
struct StatusNotifierItem::Handlers {
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer data) {
        const auto& self = *static_cast<StatusNotifierItem*>(data);
        const std::string property(name);
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(self.id_.c_str());
        if (property == "Title") return g_variant_new_string(self.title_.c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "IconName") return g_variant_new_string(self.iconName_.c_str());
        if (property == "IconThemePath") return g_variant_new_string(self.iconThemePath_.c_str());
        if (property == "IconPixmap") return pixmaps(self.pixmaps_);
        if (property == "IconAccessibleDesc")
            return g_variant_new_string(self.accessibleDescription_.c_str());
        if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (property == "Menu") return g_variant_new_object_path(DBusMenuExporter::objectPath);
        // Catches the overlay and attention pixmaps, since IconPixmap was answered above. The
        // names that remain are all declared as strings, so an empty string fits them.
        if (property.ends_with("Pixmap")) return noPixmaps();
        return g_variant_new_string("");
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        // Returns before the cast: a cancelled connect means the item has been destroyed.
        if (cancelled) return;
        auto& self = *static_cast<StatusNotifierItem*>(data);
        if (!connection) return self.report(false);
        // The reference from g_bus_get_finish is kept here until the destructor releases it.
        self.connection_ = connection;
        static const GDBusInterfaceVTable table = {nullptr, property, nullptr, {}};
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(itemInterfaceXml, nullptr);
        self.registration_ = g_dbus_connection_register_object(connection, objectPath, node->interfaces[0],
                                                               &table, &self, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go.
        g_dbus_node_info_unref(node);
        self.menu_.exportOn(connection);
        // A panel that comes or goes says so through the watcher.
        self.watcherSignals_ = g_dbus_connection_signal_subscribe(
            connection, watcherName, nullptr, nullptr, watcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                gpointer data) {
                const std::string name(signal);
                // The subscription names no interface, so it delivers the watcher's own signals
                // and the standard PropertiesChanged alike. Each one merely triggers a fresh
                // question; askHost() ignores it while the item is unregistered.
                if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered" ||
                    name == "PropertiesChanged")
                    static_cast<StatusNotifierItem*>(data)->askHost();
            },
            &self, nullptr);
        // Comes after the exports, because registering invites the watcher and its hosts to read
        // the item. The first callback also fires for a watcher that is already running.
        self.watch_ = g_bus_watch_name_on_connection(
            connection, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto& self = *static_cast<StatusNotifierItem*>(data);
                self.watcherPresent_ = true;
                // A newly appeared watcher gets the full number of attempts, whatever an earlier
                // one used up.
                self.attempts_ = 0;
                self.register_();
            },
            +[](GDBusConnection*, const gchar*, gpointer data) {
                auto& self = *static_cast<StatusNotifierItem*>(data);
                self.watcherPresent_ = false;
                // A registration lives in the watcher that took it, so one that comes back has to
                // be told again.
                self.registered_ = false;
                self.report(false);
            },
            &self, nullptr);
    }

    static void registered(GObject* source, GAsyncResult* result, gpointer data) {
        bool cancelled = false;
        GVariant* reply = finish(source, result, cancelled);
        if (cancelled) return;
        auto& self = *static_cast<StatusNotifierItem*>(data);
        // The reply's content does not matter: a non-null reply means that the call succeeded.
        self.registered_ = reply != nullptr;
        if (reply) g_variant_unref(reply);
        // Registration alone does not count as shown, because a watcher can run without a host;
        // the next answer decides.
        if (self.registered_) return self.askHost();
        self.report(false);
        // A watcher may own its name a moment before it answers on it: ask again, a few times.
        if (self.watcherPresent_ && self.attempts_ < maximumAttempts && !self.retry_)
            self.retry_ = g_timeout_add(
                retryMilliseconds,
                +[](gpointer data) -> gboolean {
                    auto& self = *static_cast<StatusNotifierItem*>(data);
                    // Cleared first, because the source ends with this return. The destructor must
                    // not remove it again, and a further failure must be able to start a new
                    // timer.
                    self.retry_ = 0;
                    // The watcher may have left during the wait. If it returns, the name watch
                    // registers the item itself.
                    if (self.watcherPresent_) self.register_();
                    return G_SOURCE_REMOVE;
                },
                &self);
    }

    static void hostAnswered(GObject* source, GAsyncResult* result, gpointer data) {
        bool cancelled = false;
        GVariant* reply = finish(source, result, cancelled);
        if (cancelled) return;
        auto& self = *static_cast<StatusNotifierItem*>(data);
        bool host = false;
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        // The registration may have been lost while the answer was on its way, so it is tested
        // again here.
        self.report(self.registered_ && host);
    }
};

StatusNotifierItem::StatusNotifierItem(std::string id, std::string title,
                                       std::function<void(bool)> shownChanged)
    : id_(std::move(id)), title_(std::move(title)), shownChanged_(std::move(shownChanged)),
      cancellable_(g_cancellable_new()) {
    // Returns at once; icons set before the connection arrives are stored and served once the
    // object is exported.
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, Handlers::connected, this);
}

// Cancelling comes first: callbacks of pending calls still run later, but see the cancellation and
// return without touching the item. The timer and the watches have no such check and are removed
// outright. Without a connection there is nothing more to undo.
StatusNotifierItem::~StatusNotifierItem() {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (retry_) g_source_remove(retry_);
    if (!connection_) return;
    if (watch_) g_bus_unwatch_name(watch_);
    if (watcherSignals_) g_dbus_connection_signal_unsubscribe(connection_, watcherSignals_);
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    // The menu's last answer may still wait in the connection's queue: a Quit's is sent moments
    // before the process ends, which would otherwise leave the panel without it.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

void StatusNotifierItem::setIcon(const std::string& name, const std::string& themePath,
                                 const std::vector<std::shared_ptr<GdkPixbuf>>& pixmaps,
                                 const std::string& accessibleDescription) {
    // Images are compared by pointer, so passing the same shared images again counts as unchanged,
    // while a reloaded copy with equal pixels counts as a change.
    const bool changed = name != iconName_ || themePath != iconThemePath_ || pixmaps != pixmaps_ ||
                         accessibleDescription != accessibleDescription_;
    iconName_ = name;
    iconThemePath_ = themePath;
    pixmaps_ = pixmaps;
    accessibleDescription_ = accessibleDescription;
    // Before the export there is no one to notify. A change of the accessible description alone is
    // announced as NewIcon too, as the interface declares no signal for it.
    if (changed && connection_ && registration_)
        g_dbus_connection_emit_signal(connection_, nullptr, objectPath, itemInterface, "NewIcon", nullptr,
                                      nullptr);
}

void StatusNotifierItem::report(bool shown) {
    // Drops repeats: when a host leaves and its watcher then quits, both lead to false, but the
    // owner hears it once.
    if (shown_ == shown) return;
    shown_ = shown;
    if (shownChanged_) shownChanged_(shown);
}

void StatusNotifierItem::register_() {
    // Counted on sending, so the limit covers calls that time out as well as those refused.
    ++attempts_;
    g_dbus_connection_call(connection_, watcherName, watcherPath, watcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", objectPath), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           callTimeoutMilliseconds, cancellable_, Handlers::registered, this);
}

void StatusNotifierItem::askHost() {
    // Signals from the watcher can arrive before registration has succeeded; the success itself
    // asks again, so nothing is missed.
    if (!registered_) return;
    g_dbus_connection_call(connection_, watcherName, watcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", watcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMilliseconds,
                           cancellable_, Handlers::hostAnswered, this);
}

} // namespace vell
