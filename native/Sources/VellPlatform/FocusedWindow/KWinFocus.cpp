#include "FocusedWindow/KWinFocus.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// KWin answers from its own loop; one that does not within this is taken for absent.
constexpr int kCallMilliseconds = 2000;
// Only the first question waits, and only while the script's first report may still come.
constexpr auto kFirstAnswerBound = std::chrono::milliseconds(300);

constexpr char kIntrospection[] = "<node><interface name='com.vell.app.FocusedWindow'>"
                                  "<method name='Activated'><arg type='i' name='pid' direction='in'/>"
                                  "<arg type='b' name='x11' direction='in'/></method>"
                                  "</interface></node>";

// Reports the active window now and at each activation. Plasma 6 names it activeWindow and its
// signal windowActivated, 5.27 activeClient and clientActivated; only X11 windows have a window id.
std::string scriptText(const std::string& busName) {
    const auto quoted = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
    return "(function () {\n"
           "    var report = function (window) {\n"
           "        callDBus(" +
           quoted(busName) + ", " + quoted(KWinFocus::objectPath) + ", " + quoted(KWinFocus::interfaceName) +
           ", \"Activated\",\n"
           "                 window ? (window.pid || 0) : 0, window ? !!window.windowId : false);\n"
           "    };\n"
           "    (workspace.windowActivated || workspace.clientActivated).connect(report);\n"
           "    report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);\n"
           "})();\n";
}

} // namespace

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
    std::string kwin; // KWin's unique bus name: the only sender trusted
    std::string scriptName;
    std::string scriptFolder;
    bool loaded = false;

    // Shared with callers.
    mutable std::mutex mutex;
    std::condition_variable answered;
    bool settled = false; // a report came, or none can come
    bool waitedOnce = false;
    std::optional<FocusedWindowOwner> owner;
    std::string busName;

    explicit Impl(pid_t kwinProcess) : compositor(kwinProcess) {}

    ~Impl() {
        g_object_unref(cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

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

    void settle(std::optional<FocusedWindowOwner> now, bool never) {
        {
            const std::lock_guard lock(mutex);
            owner = now;
            settled = true;
            if (never) owner.reset();
        }
        answered.notify_all();
    }

    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType, GCancellable* cancel = nullptr) {
        return g_dbus_connection_call_sync(connection, name, path, interface, method, parameters,
                                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                           kCallMilliseconds, cancel ? cancel : cancellable, nullptr);
    }

    bool connect() {
        // Never autolaunch a bus: a session without one has no KWin to ask.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string own;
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
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, nullptr);
        return connection != nullptr;
    }

    // Which name owns org.kde.KWin, and whether its process is our compositor.
    bool findKWin() {
        GVariant* reply = call(kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner", g_variant_new("(s)", kKWin), "(s)");
        if (reply == nullptr) return false;
        const gchar* name = nullptr;
        g_variant_get(reply, "(&s)", &name);
        kwin = name;
        g_variant_unref(reply);
        reply = call(kBus, "/org/freedesktop/DBus", kBus, "GetConnectionUnixProcessID",
                     g_variant_new("(s)", kwin.c_str()), "(u)");
        if (reply == nullptr) return false;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid) == compositor;
    }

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
                if (self->kwin.empty() || self->kwin == now) return;
                // Another KWin, or none: its answers are not about our compositor.
                self->kwin.clear();
                self->settle(std::nullopt, true);
            },
            this, nullptr);
        if (!findKWin()) return false;
        const gchar* unique = g_dbus_connection_get_unique_name(connection);
        if (unique == nullptr) return false;
        {
            const std::lock_guard lock(mutex);
            busName = unique;
        }
        if (!exportObject()) return false;
        return loadScript(unique);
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
        g_dbus_node_info_unref(node);
        return registration != 0;
    }

    // A report of the script: taken only from KWin's own bus name (the bus daemon sets the sender).
    void reported(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
        if (kwin.empty() || sender == nullptr || kwin != sender) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "Only KWin reports its active window here.");
            return;
        }
        gint32 pid = 0;
        gboolean x11 = FALSE;
        g_variant_get(parameters, "(ib)", &pid, &x11);
        // KWin has read the script once it runs; gone before anyone hears its first answer.
        removeScriptFile();
        std::optional<FocusedWindowOwner> now;
        if (pid > 0) now = FocusedWindowOwner{static_cast<pid_t>(pid), x11 != FALSE};
        settle(now, false);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    bool loadScript(const std::string& unique) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime != '/') return false;
        std::string folder = std::string(runtime) + "/vell-kwin-script-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) return false; // 0700
        scriptFolder = folder;
        const std::string file = folder + "/focus.js";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string text = scriptText(unique);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        ::close(fd);
        if (done != text.size()) return false;
        // Unique on this bus and in this process: never another instance's script.
        scriptName = "vell-focused-window-" + std::to_string(::getpid());
        for (const char c : unique)
            scriptName += (c >= '0' && c <= '9') ? c : '-';
        GVariant* reply = call(kwin.c_str(), "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                               g_variant_new("(ss)", file.c_str(), scriptName.c_str()), "(i)");
        if (reply == nullptr) return false;
        gint32 id = -1;
        g_variant_get(reply, "(i)", &id);
        g_variant_unref(reply);
        if (id < 0) return false;
        loaded = true;
        // Plasma 6 puts the script at /Scripting/Script<id>, 5.27 at /<id>.
        for (const std::string& path : {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)}) {
            reply = call(kwin.c_str(), path.c_str(), "org.kde.kwin.Script", "run", nullptr, "()");
            if (reply != nullptr) {
                g_variant_unref(reply);
                return true;
            }
        }
        return false;
    }

    void removeScriptFile() {
        if (scriptFolder.empty()) return;
        ::unlink((scriptFolder + "/focus.js").c_str());
        ::rmdir(scriptFolder.c_str());
        scriptFolder.clear();
    }

    void tearDown() {
        if (loaded && !kwin.empty()) {
            // Not cancellable: the script must not outlive us in KWin.
            GCancellable* fresh = g_cancellable_new();
            GVariant* reply = call(kwin.c_str(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                                   g_variant_new("(s)", scriptName.c_str()), "(b)", fresh);
            if (reply != nullptr) g_variant_unref(reply);
            g_object_unref(fresh);
        }
        removeScriptFile();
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
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

KWinFocus::~KWinFocus() {
    g_cancellable_cancel(impl_->cancellable);
    // Quits the loop once it runs, if it has not yet begun.
    GSource* quit = g_idle_source_new();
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
