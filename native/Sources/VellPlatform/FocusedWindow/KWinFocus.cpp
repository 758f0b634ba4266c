/*
 * Keeps the latest active window that a script inside KWin reports, so that asking for it is
 * normally just a read under a mutex. The constructor starts a thread whose setUp() connects to
 * the bus, checks KWin, exports an object and loads the script. The thread's loop then hands each
 * D-Bus call to reported(), which stores the owner through settle(). The destructor cancels
 * pending calls, quits the loop and joins; the thread itself runs tearDown() before it ends.
 */
#include "FocusedWindow/KWinFocus.hpp"
#include "FocusedWindow/KWinScript.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

namespace vell {

namespace {

constexpr char kKWin[] = "org.kde.KWin";
constexpr char kBus[] = "org.freedesktop.DBus";
// Only the first question waits, and only while the script's first report may still come.
constexpr auto kFirstAnswerBound = std::chrono::milliseconds(300);

constexpr char kIntrospection[] = "<node><interface name='com.vell.app.FocusedWindow'>"
                                  "<method name='Activated'><arg type='i' name='pid' direction='in'/>"
                                  "<arg type='b' name='x11' direction='in'/>"
                                  "<arg type='s' name='app_id' direction='in'/></method>"
                                  "</interface></node>";

// Reports the active window now and at each activation. Plasma 6 names it activeWindow and its
// signal windowActivated, 5.27 activeClient and clientActivated; only X11 windows have a window id.
// A Wayland window's app id is its desktop file name (its resource class where it set none).
std::string scriptText(const std::string& busName) {
    // A JSON string is also a valid JavaScript literal, so dumping adds the quotes and escapes
    // whatever the text holds.
    const auto quoted = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
    // With no active window the script sends 0, false and an empty string, which reported() stores
    // as no owner.
    return "(function () {\n"
           "    var report = function (window) {\n"
           "        callDBus(" +
           quoted(busName) + ", " + quoted(KWinFocus::objectPath) + ", " + quoted(KWinFocus::interfaceName) +
           ", \"Activated\",\n"
           "                 window ? (window.pid || 0) : 0, window ? !!window.windowId : false,\n"
           "                 window ? String(window.desktopFileName || window.resourceClass || \"\") : \"\");\n"
           "    };\n"
           "    (workspace.windowActivated || workspace.clientActivated).connect(report);\n"
           "    report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);\n"
           "})();\n";
}

} // namespace

// The thread and the GLib callbacks hold this as a raw pointer, so it must outlive the thread:
// ~KWinFocus joins before impl_ is destroyed.
struct KWinFocus::Impl {
    pid_t compositor;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GCancellable* cancellable = g_cancellable_new();
    std::thread thread;

    // On the thread only.
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    guint ownerChanges = 0;
    std::unique_ptr<KWinScript> script; // its KWin's unique bus name is the only sender trusted

    // Shared with callers.
    mutable std::mutex mutex;
    std::condition_variable answered;
    bool settled = false; // a report came, or none can come
    // Set after the first wait even if it timed out, so a silent KWin does not delay every later
    // question.
    bool waitedOnce = false;
    std::optional<FocusedWindowOwner> owner;
    std::string busName;

    explicit Impl(pid_t kwinProcess) : compositor(kwinProcess) {}

    ~Impl() {
        g_object_unref(cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // GDBus delivers signals and method calls to the context that was the thread's default when
    // they were subscribed or registered. The push must therefore come before setUp(), or the
    // handlers would land in the global default context.
    void run() {
        g_main_context_push_thread_default(context);
        if (setUp()) {
            g_main_loop_run(loop);
        } else {
            settle(std::nullopt, true);
        }
        tearDown();
        g_main_context_pop_thread_default(context);
    }

    // `never` drops the owner for cases where no report can be expected. Either way `settled`
    // stays true from here on, so callers stop waiting. Waiters are notified after the lock is
    // released, so they do not wake only to block on it.
    void settle(std::optional<FocusedWindowOwner> now, bool never) {
        {
            const std::lock_guard lock(mutex);
            owner = now;
            settled = true;
            if (never) owner.reset();
        }
        answered.notify_all();
    }

    bool connect() {
        // Never autolaunch a bus: a session without one has no KWin to ask.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string own;
        // A bus address that is set is used as it stands. Otherwise the socket at
        // $XDG_RUNTIME_DIR/bus is tried: /run/user/1000/bus becomes unix:path=/run/user/1000/bus.
        // `own` is declared outside this block because `address` points into it.
        if (address == nullptr || *address == '\0') {
            if (runtime == nullptr || *runtime != '/') return false;
            const std::string socket = std::string(runtime) + "/bus";
            struct stat status {};
            if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            own = std::string("unix:path=") + escaped;
            g_free(escaped);
            address = own.c_str();
        }
        // A private connection, not the process-wide shared one, so tearDown() can close it
        // without cutting off other users. The message-bus flag makes it register with the bus and
        // so receive its unique name.
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, nullptr);
        return connection != nullptr;
    }

    // May stop halfway and return false; run() then settles with no owner, and tearDown() releases
    // whatever was already made.
    bool setUp() {
        if (!connect()) return false;
        // Watched before asking, so that a KWin that goes meanwhile is seen.
        ownerChanges = g_dbus_connection_signal_subscribe(
            connection, kBus, kBus, "NameOwnerChanged", "/org/freedesktop/DBus", kKWin, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* self = static_cast<Impl*>(data);
                const gchar* now = nullptr;
                g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &now);
                // The signal carries the name, its old owner and its new owner, and only the last
                // matters. An empty new owner means that KWin left the bus, which also differs
                // from the stored name.
                if (!self->script || self->script->kwin().empty() || self->script->kwin() == now) return;
                // Another KWin, or none: its answers are not about our compositor.
                self->script->forget();
                self->settle(std::nullopt, true);
            },
            this, nullptr);
        script = std::make_unique<KWinScript>(connection, cancellable);
        if (!script->trust(compositor)) return false;
        const gchar* unique = g_dbus_connection_get_unique_name(connection);
        if (unique == nullptr) return false;
        {
            // Locked because busName() may read it from another thread.
            const std::lock_guard lock(mutex);
            busName = unique;
        }
        // The object must exist before the script starts, since the script reports as soon as it
        // runs. A call that arrives before the loop turns waits in the context.
        if (!exportObject()) return false;
        // Unique on this bus and in this process: never another instance's script.
        std::string name = "vell-focused-window-" + std::to_string(::getpid());
        // For process 1234 and the bus name :1.57 this gives vell-focused-window-1234-1-57.
        for (const char c : std::string_view(unique))
            name += (c >= '0' && c <= '9') ? c : '-';
        return script->run(name, scriptText(unique));
    }

    bool exportObject() {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        if (node == nullptr) return false;
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                static_cast<Impl*>(data)->reported(parameters, invocation);
            },
            nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(connection, KWinFocus::objectPath, node->interfaces[0],
                                                         &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go.
        g_dbus_node_info_unref(node);
        return registration != 0;
    }

    // A report of the script: taken only from KWin's own bus name (the bus daemon sets the sender).
    void reported(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
        if (!script || script->kwin().empty() || sender == nullptr || script->kwin() != sender) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "Only KWin reports its active window here.");
            return;
        }
        gint32 pid = 0;
        gboolean x11 = FALSE;
        const gchar* appId = nullptr;
        // The &s format borrows the string from `parameters`; it is copied into the owner before
        // the invocation is finished.
        g_variant_get(parameters, "(ib&s)", &pid, &x11, &appId);
        std::optional<FocusedWindowOwner> now;
        // A pid of 0 clears the owner, as when nothing has the focus. The window id stays 0
        // because the script sends only whether there is one.
        if (pid > 0) now = FocusedWindowOwner{static_cast<pid_t>(pid), x11 != FALSE, 0, appId};
        settle(now, false);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The script goes first, because unloading it is a call over this connection. Ids of 0 mark
    // steps that setUp() never reached.
    void tearDown() {
        script.reset(); // unloaded from KWin
        if (connection != nullptr) {
            if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
            if (ownerChanges != 0) g_dbus_connection_signal_unsubscribe(connection, ownerChanges);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            connection = nullptr;
        }
    }
};

KWinFocus::KWinFocus(pid_t compositor) : impl_(std::make_unique<Impl>(compositor)) {
    // Started only once impl_ is fully built, as run() uses its members at once.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

KWinFocus::~KWinFocus() {
    // Ends a blocking call that setUp() may be in, so that the join below need not wait for its
    // timeout.
    g_cancellable_cancel(impl_->cancellable);
    // Quits the loop once it runs, if it has not yet begun.
    GSource* quit = g_idle_source_new();
    // Quitting a loop that has not started would be lost, because running it sets it going again.
    // An idle source is dispatched only while the loop turns, so it works in both cases. It holds
    // its own reference to the loop.
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(impl_->loop), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
    g_source_attach(quit, impl_->context);
    g_source_unref(quit);
    impl_->thread.join();
}

std::optional<FocusedWindowOwner> KWinFocus::focusedWindowOwner() {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->settled && !impl_->waitedOnce) {
        // The wait releases the mutex, so settle() can store a report meanwhile. After a timeout
        // the owner is still empty, and a later report is seen by the next call.
        impl_->answered.wait_for(lock, kFirstAnswerBound, [&] { return impl_->settled; });
        impl_->waitedOnce = true;
    }
    return impl_->owner;
}

std::string KWinFocus::busName() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->busName;
}

} // namespace vell
