#include "FocusedWindow/WindowActivation.hpp"
#include "FocusedWindow/KWinScript.hpp"
#include "FocusedWindow/SwayIpc.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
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
    std::function<void(bool)> done;
    int events = -1; // subscribed to window events
    guint watch = 0;
    guint timeout = 0;
    guint answer = 0;
    bool focused = false;

    ~SwayFocus() {
        if (watch != 0) g_source_remove(watch);
        if (timeout != 0) g_source_remove(timeout);
        if (answer != 0) g_source_remove(answer);
        if (events >= 0) ::close(events);
    }

    // Focuses the window where sway's tree has it; whether sway focused it, or nothing where the
    // tree does not have it yet. Sway no longer answering is an answer (false).
    std::optional<bool> focusOnceMapped() {
        const int fd = SwayIpc::connect(compositor);
        if (fd < 0) return false;
        const std::optional<std::string> tree = SwayIpc::request(fd, SwayIpc::getTree, {});
        ::close(fd);
        if (!tree) return false;
        const auto container = swayContainer(nlohmann::json::parse(*tree, nullptr, false), window);
        if (!container) return std::nullopt;
        return focusContainer(compositor, *container);
    }

    // Stops waiting and gives `done` the outcome on a later turn of the main context; deletes this.
    void finish(bool outcome) {
        if (watch != 0) g_source_remove(watch);
        if (timeout != 0) g_source_remove(timeout);
        watch = timeout = 0;
        focused = outcome;
        // At the default priority, not an idle one's: a busy main loop does not hold the answer back.
        answer = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* focus = static_cast<SwayFocus*>(data);
                focus->answer = 0;
                const std::function<void(bool)> done = std::move(focus->done);
                const bool outcome = focus->focused;
                delete focus;
                if (done) done(outcome);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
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

// One activation: asked of KWin on a thread of GIO's pool, answered on the main context.
struct KWinActivation {
    pid_t compositor = 0;
    Window window;
    std::function<void(bool)> done;
};

void activateInThread(GTask* task, gpointer, gpointer data, GCancellable*) {
    const auto* activation = static_cast<const KWinActivation*>(data);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool ran = false;
    if (bus) {
        static std::atomic<unsigned> counter{0};
        KWinScript script(bus, nullptr);
        ran = script.trust(activation->compositor) &&
              script.run("vell-activation-" + std::to_string(::getpid()) + "-" + std::to_string(++counter),
                         kwinScript(activation->window));
        // The script goes with `script`: it did its work when it ran.
    }
    if (bus) g_object_unref(bus);
    g_task_return_boolean(task, ran);
}

} // namespace

bool focusOnSway(pid_t compositor, const Window& window, std::function<void(bool)> done) {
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
    auto* focus = new SwayFocus;
    focus->compositor = compositor;
    focus->window = window;
    focus->done = std::move(done);
    focus->events = events;
    if (const std::optional<bool> focused = focus->focusOnceMapped()) {
        focus->finish(*focused);
        return true;
    }
    focus->watch = g_unix_fd_add(
        events, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](gint fd, GIOCondition condition, gpointer data) -> gboolean {
            auto* focus = static_cast<SwayFocus*>(data);
            const std::optional<SwayIpc::Message> event =
                (condition & G_IO_IN) != 0 ? SwayIpc::receive(fd) : std::nullopt;
            if (!event) {
                focus->watch = 0; // removed by this return
                focus->finish(false);
                return G_SOURCE_REMOVE;
            }
            // Any change of a window may be ours appearing or taking its title: the tree says.
            if (event->type != SwayIpc::windowEvent) return G_SOURCE_CONTINUE;
            const std::optional<bool> focused = focus->focusOnceMapped();
            if (!focused) return G_SOURCE_CONTINUE;
            focus->watch = 0;
            focus->finish(*focused);
            return G_SOURCE_REMOVE;
        },
        focus);
    focus->timeout = g_timeout_add_seconds(
        kSwayMappingSeconds,
        +[](gpointer data) -> gboolean {
            auto* focus = static_cast<SwayFocus*>(data);
            focus->timeout = 0;
            focus->finish(false);
            return G_SOURCE_REMOVE;
        },
        focus);
    return true;
}

void activateOnKWin(pid_t compositor, const Window& window, std::function<void(bool)> done) {
    auto* activation = new KWinActivation{compositor, window, std::move(done)};
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            GTask* finished = G_TASK(result);
            const bool ran = g_task_propagate_boolean(finished, nullptr);
            auto* answered = static_cast<KWinActivation*>(g_task_get_task_data(finished));
            if (answered->done) answered->done(ran);
        },
        nullptr);
    g_task_set_task_data(task, activation, +[](gpointer data) { delete static_cast<KWinActivation*>(data); });
    if (compositor <= 0 || window.process <= 0 || window.title.empty())
        g_task_return_boolean(task, FALSE); // answered on a later turn, as every other outcome
    else
        g_task_run_in_thread(task, activateInThread);
    g_object_unref(task);
}

} // namespace vell::WindowActivation
