#include "FocusedWindow/WindowActivation.hpp"
#include "FocusedWindow/SwayIpc.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace vell::WindowActivation {

namespace {

// The container id of the node with `window`'s process and title; none where the tree has none.
std::optional<long long> swayContainer(const nlohmann::json& root, const Window& window) {
    const nlohmann::json* node = SwayIpc::firstNode(root, [&](const nlohmann::json& candidate) {
        const auto pid = candidate.find("pid");
        const auto name = candidate.find("name");
        const auto id = candidate.find("id");
        return pid != candidate.end() && pid->is_number_integer() && pid->get<long long>() == window.process &&
               name != candidate.end() && name->is_string() && name->get<std::string>() == window.title &&
               id != candidate.end() && id->is_number_integer();
    });
    if (node == nullptr) return std::nullopt;
    return node->at("id").get<long long>();
}

// How long a window shown a moment ago may take to appear in sway's tree; a window that never
// does (hidden again meanwhile) is not waited for beyond it.
constexpr guint kSwayMappingSeconds = 10;

// Focuses `container` through a connection of its own (the other one carries events); whether sway
// did it.
bool focusContainer(pid_t compositor, long long container) {
    const int fd = SwayIpc::connect(compositor);
    if (fd < 0) return false;
    // By its id: the title never goes into a command.
    const std::optional<std::string> reply =
        SwayIpc::request(fd, SwayIpc::runCommand, "[con_id=" + std::to_string(container) + "] focus");
    ::close(fd);
    const nlohmann::json results = nlohmann::json::parse(reply.value_or("null"), nullptr, false);
    return results.is_array() && !results.empty() && results[0].is_object() &&
           results[0].value("success", false);
}

// A window to focus on sway once sway has mapped it: a window just shown is in sway's tree only
// after its first frame, and sway cannot focus it before. Waits on sway's window events.
struct SwayFocus {
    pid_t compositor = 0;
    Window window;
    int events = -1; // subscribed to window events
    guint watch = 0;
    guint timeout = 0;

    ~SwayFocus() {
        if (watch != 0) g_source_remove(watch);
        if (timeout != 0) g_source_remove(timeout);
        if (events >= 0) ::close(events);
    }

    // Focuses the window where sway's tree has it; whether nothing is left to wait for (it was
    // there, or sway no longer answers).
    bool focusOnceMapped() {
        const int fd = SwayIpc::connect(compositor);
        if (fd < 0) return true;
        const std::optional<std::string> tree = SwayIpc::request(fd, SwayIpc::getTree, {});
        ::close(fd);
        if (!tree) return true;
        const auto container = swayContainer(nlohmann::json::parse(*tree, nullptr, false), window);
        if (!container) return false;
        focusContainer(compositor, *container);
        return true;
    }
};

// The script KWin runs: the window of our process with our title becomes the active one. The
// title goes in as a JSON string in ASCII, which is a JavaScript string literal whatever it holds.
std::string kwinScript(const Window& window) {
    const std::string title =
        nlohmann::json(window.title).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "(function () {\n"
           "    var pid = " +
           std::to_string(window.process) + ", caption = " + title +
           ";\n"
           "    var plasma6 = typeof workspace.windowList === \"function\";\n"
           "    var windows = plasma6 ? workspace.windowList() : workspace.clientList();\n"
           "    for (var i = 0; i < windows.length; ++i) {\n"
           "        var window = windows[i];\n"
           "        if (window.pid !== pid || window.caption !== caption) continue;\n"
           "        if (window.minimized) window.minimized = false;\n"
           "        if (plasma6) workspace.activeWindow = window; else workspace.activeClient = window;\n"
           "        return;\n"
           "    }\n"
           "})();\n";
}

// One activation on its way through KWin's D-Bus calls; its script and folder go with it.
struct KWinActivation {
    GDBusConnection* bus = nullptr;
    pid_t compositor = 0;
    Window window;
    std::function<void(bool)> done;
    std::string kwin; // KWin's unique name, once its process is known to be the compositor
    std::filesystem::path folder;
    std::string name;
    int script = -1;        // its id once loaded
    bool olderPath = false; // served where Plasma 5.27 serves it
    bool ran = false;

    ~KWinActivation() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
        if (bus) g_object_unref(bus);
        if (done) done(ran);
    }
};

using Step = void (*)(std::unique_ptr<KWinActivation>, GVariant* reply);

// Calls `method` and hands the activation and the reply (null on failure) to `next`.
void call(std::unique_ptr<KWinActivation> activation, const char* destination, const char* path,
          const char* interface, const char* method, GVariant* parameters, const char* replyType, Step next) {
    struct Pending {
        std::unique_ptr<KWinActivation> activation;
        Step next;
    };
    GDBusConnection* bus = activation->bus;
    g_dbus_connection_call(
        bus, destination, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            pending->next(std::move(pending->activation), reply);
            if (reply) g_variant_unref(reply);
        },
        new Pending{std::move(activation), next});
}

void unloaded(std::unique_ptr<KWinActivation>, GVariant*) {}

void unload(std::unique_ptr<KWinActivation> activation) {
    const std::string kwin = activation->kwin;
    const std::string name = activation->name;
    call(std::move(activation), kwin.c_str(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
         g_variant_new("(s)", name.c_str()), "(b)", unloaded);
}

// Plasma 6 serves a loaded script at /Scripting/Script<id>, 5.27 at /<id>.
std::string scriptPath(const KWinActivation& activation) {
    return (activation.olderPath ? "/" : "/Scripting/Script") + std::to_string(activation.script);
}

void ran(std::unique_ptr<KWinActivation> activation, GVariant* reply) {
    if (!reply && !activation->olderPath) {
        activation->olderPath = true;
        const std::string kwin = activation->kwin;
        const std::string path = scriptPath(*activation);
        call(std::move(activation), kwin.c_str(), path.c_str(), "org.kde.kwin.Script", "run", nullptr, "()",
             ran);
        return;
    }
    // KWin answers once the script was evaluated; from then on it is not read again.
    activation->ran = reply != nullptr;
    unload(std::move(activation));
}

void loaded(std::unique_ptr<KWinActivation> activation, GVariant* reply) {
    gint32 id = -1;
    if (reply) g_variant_get(reply, "(i)", &id);
    if (id < 0) return;
    activation->script = id;
    const std::string kwin = activation->kwin;
    const std::string path = scriptPath(*activation);
    call(std::move(activation), kwin.c_str(), path.c_str(), "org.kde.kwin.Script", "run", nullptr, "()", ran);
}

// A folder of our own (mode 0700) in the runtime folder with the script in it.
bool writeScript(KWinActivation& activation) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    std::string pattern = std::string(runtime) + "/vell-activation-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    activation.folder = pattern;
    const std::filesystem::path file = activation.folder / "activate.js";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = kwinScript(activation.window);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

void ownerProcess(std::unique_ptr<KWinActivation> activation, GVariant* reply) {
    guint32 pid = 0;
    if (reply) g_variant_get(reply, "(u)", &pid);
    // Only the compositor's own KWin is given a script.
    if (pid == 0 || static_cast<pid_t>(pid) != activation->compositor) return;
    if (!writeScript(*activation)) return;
    static std::atomic<unsigned> counter{0};
    activation->name = "vell-activation-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const std::string kwin = activation->kwin;
    const std::string file = (activation->folder / "activate.js").string();
    const std::string name = activation->name;
    call(std::move(activation), kwin.c_str(), "/Scripting", "org.kde.kwin.Scripting", "loadScript",
         g_variant_new("(ss)", file.c_str(), name.c_str()), "(i)", loaded);
}

void owner(std::unique_ptr<KWinActivation> activation, GVariant* reply) {
    const gchar* unique = nullptr;
    if (!reply) return;
    g_variant_get(reply, "(&s)", &unique);
    activation->kwin = unique;
    // Asked by the unique name: a later owner of org.kde.KWin is never the one given the script.
    call(std::move(activation), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "GetConnectionUnixProcessID", g_variant_new("(s)", unique), "(u)", ownerProcess);
}

} // namespace

bool focusOnSway(pid_t compositor, const Window& window) {
    if (window.process <= 0 || window.title.empty()) return false;
    const int events = SwayIpc::connect(compositor);
    if (events < 0) return false;
    // Subscribed before the tree is read: a window sway maps in between is announced all the same.
    const std::optional<std::string> subscribed =
        SwayIpc::request(events, SwayIpc::subscribe, R"(["window"])");
    const nlohmann::json answer = nlohmann::json::parse(subscribed.value_or("null"), nullptr, false);
    if (!answer.is_object() || !answer.value("success", false)) {
        ::close(events);
        return false;
    }
    auto focus = std::make_unique<SwayFocus>();
    focus->compositor = compositor;
    focus->window = window;
    focus->events = events;
    if (focus->focusOnceMapped()) return true;
    SwayFocus* waiting = focus.release();
    waiting->watch = g_unix_fd_add(
        events, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](gint fd, GIOCondition condition, gpointer data) -> gboolean {
            auto* focus = static_cast<SwayFocus*>(data);
            const std::optional<SwayIpc::Message> event =
                (condition & G_IO_IN) != 0 ? SwayIpc::receive(fd) : std::nullopt;
            // Any change of a window may be ours appearing or taking its title: the tree says.
            if (event && (event->type != SwayIpc::windowEvent || !focus->focusOnceMapped()))
                return G_SOURCE_CONTINUE;
            focus->watch = 0;
            delete focus;
            return G_SOURCE_REMOVE;
        },
        waiting);
    waiting->timeout = g_timeout_add_seconds(
        kSwayMappingSeconds,
        +[](gpointer data) -> gboolean {
            auto* focus = static_cast<SwayFocus*>(data);
            focus->timeout = 0;
            delete focus;
            return G_SOURCE_REMOVE;
        },
        waiting);
    return true;
}

void activateOnKWin(pid_t compositor, const Window& window, std::function<void(bool)> done) {
    auto activation = std::make_unique<KWinActivation>();
    activation->compositor = compositor;
    activation->window = window;
    activation->done = std::move(done);
    if (compositor <= 0 || window.process <= 0 || window.title.empty()) {
        // Answered on a later turn, as every other outcome.
        g_idle_add_full(
            G_PRIORITY_DEFAULT, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, activation.release(),
            +[](gpointer data) { delete static_cast<KWinActivation*>(data); });
        return;
    }
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<KWinActivation> activation(static_cast<KWinActivation*>(data));
            activation->bus = g_bus_get_finish(result, nullptr);
            if (!activation->bus) return;
            call(std::move(activation), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", "org.kde.KWin"), "(s)", owner);
        },
        activation.release());
}

} // namespace vell::WindowActivation
