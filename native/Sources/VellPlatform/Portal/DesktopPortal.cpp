/*
 * Opens a private session bus connection, registers the application on it and turns the portal's
 * call-then-signal requests into one callback each. open() hands out the shared connection while
 * isCurrent() holds, else connects and registers before any caller can use it. request()
 * subscribes to the Response at a path worked out from the sender name and the token, then makes
 * the call; the signal and a failed call both end in answer(), which lets only the first through.
 * The destructor silences requests still waiting.
 */
#include "VellPlatform/Portal/DesktopPortal.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace vell {

// Kept alive by the shared_ptr copies that the signal subscription and the call's callback hold;
// pending_ only watches it. While subscribed it also keeps the bus connection referenced, until
// answer() or the portal's destructor unsubscribes.
struct DesktopPortal::PendingRequest {
    ~PendingRequest() {
        if (connection) g_object_unref(connection);
    }
    GDBusConnection* connection = nullptr; // a reference of its own
    guint subscription = 0;
    bool answered = false;
    DesktopPortal::ResponseHandler onResponse;
};

namespace {

using PendingRequest = DesktopPortal::PendingRequest;

void answer(PendingRequest* pending, std::uint32_t response, GVariant* results) {
    if (pending->answered) return;
    // Set before the handler runs, so whatever comes in later for this request, such as a second
    // Response, returns above.
    pending->answered = true;
    if (pending->subscription != 0) g_dbus_connection_signal_unsubscribe(pending->connection, pending->subscription);
    pending->subscription = 0;
    // Moved out first, so what the handler captured is released when this returns, not when the
    // last holder of the record goes.
    auto handler = std::move(pending->onResponse);
    if (handler) handler(response, results);
}

// Pushes `context` as the thread's default for what subscribes or calls meanwhile: GDBus runs
// their callbacks there.
class ThreadDefault {
  public:
    // Null means the global default context; the resolved pointer is kept because the pop must
    // name the same context as the push.
    explicit ThreadDefault(GMainContext* context) : context_(context ? context : g_main_context_default()) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefault() { g_main_context_pop_thread_default(context_); }
    ThreadDefault(const ThreadDefault&) = delete;
    ThreadDefault& operator=(const ThreadDefault&) = delete;

  private:
    GMainContext* context_;
};

// Weak, so the last holder to let go closes the connection and the next open() starts over.
std::weak_ptr<DesktopPortal>& sharedPortal() {
    static std::weak_ptr<DesktopPortal> portal;
    return portal;
}

std::string busNamedByEnvironment() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address ? address : "";
}

} // namespace

std::shared_ptr<DesktopPortal> DesktopPortal::open() {
    if (auto existing = sharedPortal().lock(); existing && existing->isCurrent()) return existing;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    // The message bus flag makes GIO say Hello to the bus, which gives the connection the unique
    // name the constructor reads.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection) return nullptr;
    // A lost bus must not end the process: isCurrent() sees the closed connection and open() makes
    // another.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    std::shared_ptr<DesktopPortal> portal(new DesktopPortal(connection));
    portal->busNamed_ = busNamedByEnvironment();
    portal->registerApplication();
    sharedPortal() = portal;
    return portal;
}

bool DesktopPortal::isCurrent() const {
    return !g_dbus_connection_is_closed(connection_) && busNamed_ == busNamedByEnvironment();
}

DesktopPortal::DesktopPortal(GDBusConnection* connection) : connection_(connection) {
    std::string sender = g_dbus_connection_get_unique_name(connection) + 1; // without the ':'
    // ":1.42" becomes "1_42", the form the portal uses in its request paths.
    for (char& c : sender)
        if (c == '.') c = '_';
    senderPath_ = sender;
}

DesktopPortal::~DesktopPortal() {
    for (const auto& weak : pending_) {
        const auto pending = weak.lock();
        if (!pending || pending->answered) continue;
        // Closing the connection makes outstanding calls fail, and their callbacks may still run
        // later; this mark turns them away in answer().
        pending->answered = true;
        pending->onResponse = nullptr;
        if (pending->subscription != 0) g_dbus_connection_signal_unsubscribe(connection_, pending->subscription);
        pending->subscription = 0;
    }
    // Closed explicitly, as a pending record may hold a reference that outlives ours and would
    // keep the connection open.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

// Blocks for up to 10 seconds. A failure shows only in registered_; open() hands the connection
// out either way.
void DesktopPortal::registerApplication() {
    GError* error = nullptr;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, busName, objectPath, "org.freedesktop.host.portal.Registry", "Register",
        g_variant_new("(sa{sv})", applicationId, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &error);
    // A portal before 1.20 has no registry and takes our calls without an id.
    registered_ = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
}

std::uint32_t DesktopPortal::version(const char* interface) const {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, busName, objectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        nullptr);
    if (!reply) return 0;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    // The property arrives boxed in a variant; one of another type counts as version 0, like a
    // failed call.
    const std::uint32_t version = g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(boxed) : 0;
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return version;
}

// With process id 4321 the first token is "vell4321_1": letters, digits and an underscore only, as
// it becomes an element of an object path.
std::string DesktopPortal::newToken() {
    return "vell" + std::to_string(::getpid()) + "_" + std::to_string(nextToken_++);
}

void DesktopPortal::request(const char* interface, const char* method, GVariant* parameters,
                            const std::string& token, GMainContext* context, ResponseHandler onResponse) {
    ThreadDefault scope(context);
    auto pending = std::make_shared<PendingRequest>();
    pending->connection = G_DBUS_CONNECTION(g_object_ref(connection_));
    pending->onResponse = std::move(onResponse);
    // A record expires once both callbacks have freed their copies; dropping those here keeps the
    // list from growing with each request.
    std::erase_if(pending_, [](const std::weak_ptr<PendingRequest>& weak) { return weak.expired(); });
    pending_.push_back(pending);
    // Sender "1_42" and token "vell4321_1" give
    // /org/freedesktop/portal/desktop/request/1_42/vell4321_1.
    const std::string path = std::string(objectPath) + "/request/" + senderPath_ + "/" + token;
    // The signal must come from the portal's own name: anyone on the bus can emit one.
    pending->subscription = g_dbus_connection_signal_subscribe(
        connection_, busName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) {
            // A copy, because answer() unsubscribes and so gives up the subscription's own hold on
            // the record while it is still in use.
            const auto pending = *static_cast<std::shared_ptr<PendingRequest>*>(data);
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            guint32 response = 2;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &response, &results);
            answer(pending.get(), response, results);
            g_variant_unref(results);
        },
        new std::shared_ptr<PendingRequest>(pending),
        +[](gpointer data) { delete static_cast<std::shared_ptr<PendingRequest>*>(data); });
    // The default timeout (-1) covers only the reply that names the Request; the wait for the
    // Response itself has no limit.
    g_dbus_connection_call(
        connection_, busName, objectPath, interface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::shared_ptr<PendingRequest>> pending(
                static_cast<std::shared_ptr<PendingRequest>*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // The portal has only accepted the request here; the outcome comes with the Response.
            if (reply) {
                g_variant_unref(reply);
                return;
            }
            // No Request object: no Response will come.
            g_clear_error(&error);
            answer(pending->get(), 2, nullptr);
        },
        new std::shared_ptr<PendingRequest>(pending));
}

void DesktopPortal::callAndForget(const char* path, const char* interface, const char* method, GVariant* parameters) {
    g_dbus_connection_call(connection_, busName, path, interface, method, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

} // namespace vell
