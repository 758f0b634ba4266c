// Whole dictations through the real application executable on KDE Plasma 5.27's own stack,
// headless: KWin with XWayland (and the kglobalaccel inside it), the real portal with KDE's
// backend, KRunner's Alt+Space held, and Konsole and KWrite as the Wayland applications the text
// goes to. The desktop binds the dictation shortcut with no key until the user gives it one;
// nothing asks the desktop to bind anything (on Plasma 5.27 that opens System Settings over
// everything), so the first dictation after the start is pasted where the user was.

#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "Support/PortalCallMonitor.hpp"
#include "Support/TestRunMark.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "X11Display/X11Connection.hpp"

#include <X11/extensions/XRes.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>

namespace vell::test::endToEnd {
namespace {

constexpr int kQtControl = 0x04000000, kQtAlt = 0x08000000, kQtShift = 0x02000000;

// KWin, KDE's portal backend and the portal on a session bus and in a runtime folder of their own,
// for one test. The environment names them from then on. `restartsXwayland` false gives KWin the
// setting that has it start no new XWayland after one ended (as it does by itself after the
// fourth crash in ten minutes).
class KdeDesktop {
  public:
    explicit KdeDesktop(const fs::path& folder, bool restartsXwayland = true) : folder_(folder) {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_); // clears DISPLAY and XDG_RUNTIME_DIR
        fs::create_directories(folder_ / "run");
        ::chmod((folder_ / "run").c_str(), 0700);
        environment_ = std::make_unique<test::ScopedEnvironment>(std::map<std::string, std::optional<std::string>>{
            {"HOME", folder_.string()},
            {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
            {"XDG_CONFIG_HOME", (folder_ / "config").string()},
            {"XDG_DATA_HOME", (folder_ / "data").string()},
            {"XDG_CACHE_HOME", (folder_ / "cache").string()},
            {"XDG_CURRENT_DESKTOP", "KDE"},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DISPLAY", std::nullopt},
        });
        connection_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!restartsXwayland) {
            fs::create_directories(folder_ / "config");
            test::writeFile(folder_ / "config" / "kwinrc", "[Xwayland]\nXwaylandCrashPolicy=Stop\n");
        }
        // The installed binary carries a file capability a container may refuse: a plain copy runs.
        fs::copy_file("/usr/bin/kwin_wayland", folder_ / "kwin_wayland");
        // KWin runs one program and ends with it: this one tells KWin's XWayland display and lives
        // until the test ends it (its pid is in the folder) or this process ends. KWin starts it
        // detached, so its parent is not KWin.
        test::writeFile(folder_ / "session", "#!/bin/sh\necho $$ > '" + (folder_ / "session-pid").string() +
                                                 "'\necho \"$DISPLAY\" > '" + (folder_ / "display").string() +
                                                 "'\nexec tail --pid=" + std::to_string(::getpid()) +
                                                 " -f /dev/null\n");
        ::chmod((folder_ / "session").c_str(), 0755);
        ChildProcess::Options kwin;
        kwin.executable = (folder_ / "kwin_wayland").string();
        kwin.arguments = {"--virtual", "--xwayland", "--socket", "vell-kwin", "--width", "1280", "--height", "800",
                          "--no-lockscreen", (folder_ / "session").string()};
        kwin.environment = environment({"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1", "QT_QPA_PLATFORM=wayland"});
        programs_.push_back(std::make_unique<ChildProcess>(std::move(kwin)));
        if (!pumpUntil([&] { return !test::readFile(folder_ / "display").empty(); }, 60))
            throw std::runtime_error("KWin never started its XWayland");
        std::string display = test::readFile(folder_ / "display");
        display.erase(display.find_last_not_of("\n") + 1);
        ::setenv("WAYLAND_DISPLAY", "vell-kwin", 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        if (!pumpUntil([&] { return hasOwner("org.kde.kglobalaccel"); }, 60))
            throw std::runtime_error("KWin's kglobalaccel never came on the bus");
        start("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde", "org.freedesktop.impl.portal.desktop.kde",
              {"QT_QPA_PLATFORM=wayland"});
        start("/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop", {});
    }
    ~KdeDesktop() {
        const std::string session = test::readFile(folder_ / "session-pid");
        if (const long pid = std::atol(session.c_str()); pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
        for (auto it = programs_.rbegin(); it != programs_.rend(); ++it)
            it->reset(); // killed and reaped, KWin last
        if (reportObject_) g_dbus_connection_unregister_object(connection_, reportObject_);
        if (connection_) g_object_unref(connection_);
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    KdeDesktop(const KdeDesktop&) = delete;
    KdeDesktop& operator=(const KdeDesktop&) = delete;

    std::string busAddress() const { return g_test_dbus_get_bus_address(bus_); }

    // KWin's XWayland, which KWin starts itself, other than `other`; 0 while none runs. One that
    // ended and KWin has not yet reaped is none.
    pid_t xwayland(pid_t other = 0) const {
        for (const pid_t pid : test::childrenOf(programs_.front()->pid())) {
            const std::string proc = "/proc/" + std::to_string(pid);
            const std::string stat = test::readFile(proc + "/stat");
            const auto close = stat.rfind(") ");
            if (pid != other && test::readFile(proc + "/comm") == "Xwayland\n" && close != std::string::npos &&
                stat.compare(close + 2, 1, "Z") != 0)
                return pid;
        }
        return 0;
    }

    // KWin's whole workspace as a PNG where VELL_TEST_SCREENSHOT_DIR asks for it.
    void keepShot(const std::string& name) {
        const char* keep = std::getenv("VELL_TEST_SCREENSHOT_DIR");
        if (keep == nullptr || keep[0] == '\0') return;
        int ends[2];
        if (::pipe(ends) != 0) return;
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1); // takes the write end
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            connection_, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureWorkspace",
            g_variant_new("(a{sv}h)", &options, 0), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 20000, fds,
            nullptr, nullptr, nullptr);
        g_object_unref(fds);
        std::string bytes;
        char buffer[65536];
        for (ssize_t got; reply && (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(got));
        ::close(ends[0]);
        if (!reply) return;
        guint32 width = 0, height = 0, stride = 0;
        GVariant* results = g_variant_get_child_value(reply, 0);
        g_variant_lookup(results, "width", "u", &width);
        g_variant_lookup(results, "height", "u", &height);
        g_variant_lookup(results, "stride", "u", &stride);
        g_variant_unref(results);
        g_variant_unref(reply);
        if (bytes.size() < static_cast<std::size_t>(stride) * height) return;
        // ARGB32 as Qt keeps it: B, G, R, A in memory.
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(width), static_cast<int>(height));
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
        for (guint32 y = 0; y < height; ++y)
            for (guint32 x = 0; x < width; ++x) {
                const char* from = bytes.data() + y * stride + x * 4;
                guchar* to = pixels + y * static_cast<guint32>(rowstride) + x * 3;
                to[0] = static_cast<guchar>(from[2]);
                to[1] = static_cast<guchar>(from[1]);
                to[2] = static_cast<guchar>(from[0]);
            }
        gdk_pixbuf_save(pixbuf, (fs::path(keep) / (name + ".png")).c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
    }

    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
        return g_dbus_connection_call_sync(connection_, name, path, interface, method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
    }
    bool accel(const char* method, GVariant* parameters) {
        GVariant* reply = call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", method, parameters);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }
    // The first name on the bus that starts with `prefix`; empty when none does.
    std::string nameStartingWith(const std::string& prefix) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                               nullptr);
        std::string found;
        if (!reply) return found;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        for (const gchar* name = nullptr; found.empty() && g_variant_iter_next(names, "&s", &name);)
            if (std::string_view(name).starts_with(prefix)) found = name;
        g_variant_iter_free(names);
        g_variant_unref(reply);
        return found;
    }

    // Runs `script` in KWin (loaded under a name of its own, run, unloaded); whether KWin ran it.
    bool runScript(const std::string& script) {
        static int count = 0;
        const std::string name = "vell-test-" + std::to_string(++count);
        const fs::path file = folder_ / (name + ".js");
        test::writeFile(file, script);
        GVariant* loaded = call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                g_variant_new("(ss)", file.c_str(), name.c_str()));
        if (!loaded) return false;
        gint32 id = -1;
        g_variant_get(loaded, "(i)", &id);
        g_variant_unref(loaded);
        // Plasma 5.27 serves the script at /<id>.
        GVariant* ran = id < 0 ? nullptr
                               : call("org.kde.KWin", ("/" + std::to_string(id)).c_str(),
                                      "org.kde.kwin.Script", "run", nullptr);
        if (ran) g_variant_unref(ran);
        GVariant* unloaded = call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                                  g_variant_new("(s)", name.c_str()));
        if (unloaded) g_variant_unref(unloaded);
        return ran != nullptr;
    }

    // KWin's windows as a script sees them: each one's process, caption and frame, and which is
    // active.
    struct Windows {
        bool answered = false; // KWin ran the script and it reported
        json active; // {"pid", "caption"}, null when none is
        std::vector<json> all; // {"pid", "caption", "x", "y", "width", "height"}
        // The captions of the other windows of `pid` that overlap its window titled `caption`. KWin
        // keeps a window it takes for a transient above the one it follows, whatever its script
        // API's stacking order says: only a window of ours that overlaps nothing never covers.
        std::vector<std::string> overlapping(pid_t pid, const std::string& caption) const {
            std::vector<std::string> found;
            const auto window = std::find_if(all.begin(), all.end(), [&](const json& candidate) {
                return candidate.value("pid", 0) == pid && candidate.value("caption", "") == caption;
            });
            if (window == all.end()) return found;
            const auto overlaps = [](const json& a, const json& b) {
                const double ax = a.value("x", 0.0), ay = a.value("y", 0.0), bx = b.value("x", 0.0),
                             by = b.value("y", 0.0);
                return ax < bx + b.value("width", 0.0) && bx < ax + a.value("width", 0.0) &&
                       ay < by + b.value("height", 0.0) && by < ay + a.value("height", 0.0);
            };
            for (const json& other : all)
                if (&other != &*window && other.value("pid", 0) == pid && overlaps(*window, other))
                    found.push_back(other.value("caption", ""));
            return found;
        }
        bool has(pid_t pid, const std::string& caption) const {
            return std::any_of(all.begin(), all.end(), [&](const json& window) {
                return window.value("pid", 0) == pid && window.value("caption", "") == caption;
            });
        }
        bool activeIs(pid_t pid, const std::string& caption) const {
            return active.is_object() && active.value("pid", 0) == pid && activeCaption() == caption;
        }
        std::string activeCaption() const { return active.is_object() ? active.value("caption", "") : ""; }
    };
    Windows windows() {
        reported_.reset();
        // A report of an earlier script that came late is not this one's.
        const std::string asked = std::to_string(++asked_);
        if (!reportObject_) {
            static const GDBusInterfaceVTable table = {
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                    const gchar* text = nullptr;
                    g_variant_get(parameters, "(&s)", &text);
                    static_cast<KdeDesktop*>(data)->reported_ = text;
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr,
                nullptr,
                {}};
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.example.KWinWindows'><method name='Report'>"
                "<arg type='s' direction='in'/></method></interface></node>",
                nullptr);
            reportObject_ = g_dbus_connection_register_object(
                connection_, "/org/example/KWinWindows", node->interfaces[0], &table, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
        }
        const std::string script =
            "var list = typeof workspace.windowList === 'function' ? workspace.windowList() : "
            "workspace.clientList();\n"
            "var active = typeof workspace.windowList === 'function' ? workspace.activeWindow : "
            "workspace.activeClient;\n"
            "var all = [];\n"
            "for (var i = 0; i < list.length; ++i) {\n"
            "    var frame = list[i].frameGeometry;\n"
            "    all.push({pid: list[i].pid, caption: list[i].caption, x: frame.x, y: frame.y,\n"
            "              width: frame.width, height: frame.height});\n"
            "}\n"
            "callDBus('" +
            std::string(g_dbus_connection_get_unique_name(connection_)) +
            "', '/org/example/KWinWindows', 'org.example.KWinWindows', 'Report', JSON.stringify({asked: " +
            asked + ", all: all, active: active ? {pid: active.pid, caption: active.caption} : null}));\n";
        Windows found;
        json report;
        const bool answered =
            runScript(script) && pumpUntil(
                                     [&] {
                                         if (reported_) report = json::parse(*reported_, nullptr, false);
                                         return report.is_object() && report.value("asked", 0) == asked_;
                                     },
                                     10);
        if (!answered) return found;
        found.answered = true;
        found.active = report.value("active", json());
        for (const json& window : report.value("all", json::array()))
            found.all.push_back(window);
        return found;
    }
    std::string describeWindows() {
        const Windows found = windows();
        return "KWin's windows " + json(found.all).dump() + ", the active one " + found.active.dump();
    }

    // Whether KWin has let go of every window titled `caption` and its main loop answers after that.
    // KWin 5.27 handles an X11 window's closing with round trips to XWayland, and waits for ever on
    // one whose XWayland dies meanwhile (it keeps its own copy of the socket it hands XWayland, so it
    // never hears the end): XWayland may be ended only once this holds.
    bool letGoOf(const std::string& caption) {
        const auto gone = [&] {
            const Windows found = windows();
            return found.answered && std::none_of(found.all.begin(), found.all.end(), [&](const json& window) {
                       return window.value("caption", "") == caption;
                   });
        };
        // Once more after: whatever KWin had queued behind the release has been handled.
        return pumpUntil(gone, 30) && windows().answered;
    }

    // The close button of the window of `pid` titled `caption`, as the user clicks it.
    bool closeWindow(pid_t pid, const std::string& caption) {
        return runScript("var list = typeof workspace.windowList === 'function' ? workspace.windowList() : "
                         "workspace.clientList();\n"
                         "for (var i = 0; i < list.length; ++i)\n"
                         "    if (list[i].pid === " +
                         std::to_string(pid) + " && list[i].caption === " + json(caption).dump() +
                         ") list[i].closeWindow();\n");
    }

    static GVariant* actionId(const char* component, const char* action, const char* actionName) {
        const gchar* id[] = {component, action, component, actionName, nullptr};
        return g_variant_new_strv(id, -1);
    }
    static GVariant* keys(int key) {
        const gint32 list[] = {key};
        return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, list, 1, sizeof(gint32));
    }

    // The environment of a program of this desktop, with `own` over it.
    static std::vector<std::string> environment(const std::vector<std::string>& own) {
        std::vector<std::string> values(own);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string key = text.substr(0, text.find('=') + 1);
            if (std::none_of(own.begin(), own.end(), [&](const std::string& mine) { return mine.starts_with(key); }))
                values.push_back(text);
        }
        return test::withTestRunMark(values);
    }

  private:
    void start(const std::string& program, const std::string& name, const std::vector<std::string>& own) {
        ChildProcess::Options options;
        options.executable = program;
        options.environment = environment(own);
        programs_.push_back(std::make_unique<ChildProcess>(std::move(options)));
        if (!pumpUntil([&] { return hasOwner(name); }, 60)) throw std::runtime_error(name + " never came on the bus");
    }
    bool hasOwner(const std::string& name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", name.c_str()));
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    fs::path folder_;
    GTestDBus* bus_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint reportObject_ = 0;
    int asked_ = 0;
    std::optional<std::string> reported_;
    std::unique_ptr<test::ScopedEnvironment> environment_;
    std::vector<std::unique_ptr<ChildProcess>> programs_;
};

// Whether `pid` has a connection to the X server of `display`, as that server knows its clients.
bool isXClient(const std::string& display, pid_t pid) {
    Display* x = X11Connection::open(display.c_str());
    if (x == nullptr) return false;
    XResClientIdSpec all{0, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    bool found = false;
    if (XResQueryClientIds(x, 1, &all, &count, &values) == Success) {
        for (long index = 0; index < count; ++index)
            found = found || XResGetClientPid(&values[index]) == pid;
        XResClientIdsDestroy(count, values);
    }
    X11Connection::close(x);
    return found;
}

class KdeWaylandDictation : public Dictation {
  protected:
    // The session's environment as Plasma gives it to the application.
    std::vector<std::string> sessionEnvironment() {
        std::vector<std::string> environment = applicationEnvironment(microphone_->address(), runtimeScript_);
        std::erase_if(environment, [](const std::string& entry) {
            return entry.starts_with("GDK_BACKEND=") || entry.starts_with("DISPLAY=") ||
                   entry.starts_with("DBUS_SESSION_BUS_ADDRESS=");
        });
        const fs::path wayland = fs::path(std::getenv("XDG_RUNTIME_DIR")) / std::getenv("WAYLAND_DISPLAY");
        for (const std::string& entry :
             {"WAYLAND_DISPLAY=" + wayland.string(), "DISPLAY=" + std::string(std::getenv("DISPLAY")),
              "DBUS_SESSION_BUS_ADDRESS=" + desktop_->busAddress(), std::string("XDG_CURRENT_DESKTOP=KDE"),
              std::string("XDG_SESSION_TYPE=wayland")})
            environment.push_back(entry);
        return environment;
    }

    // A press of the dictation shortcut's keys, as kglobalaccel reports one: the portal's Activated.
    bool pressShortcutKeys() {
        const std::size_t before = logged("shortcut_received");
        GVariant* reply = desktop_->call("org.kde.kglobalaccel", "/component/Quendle", "org.kde.kglobalaccel.Component",
                                         "invokeShortcut", g_variant_new("(s)", "toggle-dictation"));
        if (reply) g_variant_unref(reply);
        return pumpUntil([&] { return logged("shortcut_received") > before; }, 30);
    }

    // One whole dictation, from the first press of the shortcut to its delivery.
    void dictate() {
        const std::size_t completed = logged("dictation_completed");
        const std::size_t opened = logged("audio_start_completed");
        ASSERT_TRUE(pressShortcutKeys()) << logText() << applicationErrors();
        ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > opened; }, 60)) << logText();
        sayPhrase();
        ASSERT_TRUE(pressShortcutKeys()) << logText();
        ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > completed; }, 90)) << logText();
    }

    // One whole dictation into the focused window; `received` reads what it got.
    void dictateInto(const std::function<std::string()>& received, const std::string& already) {
        dictate();
        if (HasFatalFailure()) return;
        const std::string expected = already + expectedText();
        EXPECT_TRUE(pumpUntil([&] { return received() == expected; }, 30))
            << "the window received \"" << received() << "\"\n"
            << logText();
        json last;
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_completed") last = record;
        EXPECT_EQ(last["fields"].value("delivery", ""), "pasted") << last.dump();
    }

    // KWin and the portal, then the application started as Plasma starts it, its shortcut given
    // Ctrl+Alt+Shift+D by the user (KRunner holds Alt+Space, as Plasma ships it).
    void startOnKde() {
        prepareKdeUser();
        phrase_ = spoken(folder_.path(), kSpokenPhrase);
        startApplication();
        if (HasFatalFailure()) return;
        const auto records = logRecords();
        for (const json& record : records) {
            if (record.value("event", "") == "desktop_session") {
                EXPECT_EQ(record["fields"].value("paste_keystroke", ""), "remote-desktop-portal") << record.dump();
            }
        }
    }

    // KWin and the application of a user who has not yet accepted the terms, up to its page loaded
    // and its shortcut bound.
    void startBeforeTheTermsAreAccepted() {
        prepareKdeUser();
        forgetTheWelcome();
        startApplication();
    }

    void prepareKdeUser() {
        ::signal(SIGPIPE, SIG_IGN);
        microphone_ = std::make_unique<PipeMicrophone>(folder_ / "pulse");
        runtimeScript_ = folder_ / "runtime.json";
        prepareUser(runtimeScript_);
    }

    // The desktop and the application of the prepared user, up to its page loaded and its shortcut given a key by the user. Alt+Space is KRunner's whether or
    // not Plasma's own KRunner entry is installed on this machine: the claim is staged here, so the
    // desktop binds ours with no key either way until the user gives it one.
    void startApplication() {
        const fs::path applicationFolder = folder_ / "Quendle";
        layOutApplication(applicationFolder);
        fs::create_directories(folder_ / "kde");
        desktop_ = std::make_unique<KdeDesktop>(folder_ / "kde", restartsXwayland_);
        ASSERT_TRUE(desktop_->accel("doRegister", g_variant_new("(@as)", KdeDesktop::actionId("org.kde.krunner", "_launch", "KRunner"))));
        ASSERT_TRUE(desktop_->accel("setShortcut", g_variant_new("(@as@aiu)", KdeDesktop::actionId("org.kde.krunner", "_launch", "KRunner"),
                                                                 KdeDesktop::keys(kQtAlt | 0x20), 6u)));

        calls_ = std::make_unique<test::PortalCallMonitor>(desktop_->busAddress());
        ChildProcess::Options options;
        options.environment = sessionEnvironment();
        options.arguments = {"-c", "exec \"$0\" 2>>\"$1\"", (applicationFolder / "bin" / "VellNative").string(),
                             (folder_ / "application-errors").string()};
        options.executable = "/bin/sh";
        application_ = std::make_unique<ChildProcess>(std::move(options));
        ASSERT_TRUE(pumpUntil([&] { return logged("interface_ready") > 0 || !application_->isRunning(); }, 120))
            << "the page never finished loading\n"
            << applicationErrors();
        ASSERT_TRUE(pumpUntil([&] { return logged("shortcut_unbound") > 0; }, 30)) << logText();
        desktop_->keepShot("kde-started");
        // The user gives it Ctrl+Alt+Shift+D in System Settings, as its Shortcuts page does.
        ASSERT_TRUE(desktop_->accel("setForeignShortcut",
                                    g_variant_new("(@as@ai)", KdeDesktop::actionId("Quendle", "toggle-dictation", "Start or stop dictation"),
                                                  KdeDesktop::keys(kQtControl | kQtAlt | kQtShift | 'D'))));
        ASSERT_TRUE(pumpUntil([&] { return logged("shortcut_bound") > 0; }, 30)) << logText();
    }

    // The user turns to Konsole, whose program writes every byte the terminal sends it to `input`.
    void openKonsole(const fs::path& input) {
        ChildProcess::Options terminal;
        terminal.executable = "/usr/bin/konsole";
        terminal.arguments = {"--nofork", "-e", "sh", "-c", "stty raw; exec cat > '" + input.string() + "'"};
        terminal.environment = KdeDesktop::environment({"QT_QPA_PLATFORM=wayland"});
        terminal_ = std::make_unique<ChildProcess>(std::move(terminal));
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(input); }, 60)) << "Konsole never started its program";
        pumpUntil([] { return false; }, 1.0);
    }

    // The newest record of the history (it keeps the newest first).
    json newestHistoryRecord() const {
        const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
        json newest;
        if (history.is_array())
            for (const json& record : history)
                if (newest.is_null() || record.value("createdAt", 0.0) > newest.value("createdAt", 0.0)) newest = record;
        return newest;
    }

    // xterm on KWin's XWayland, active, its program writing every byte the terminal sends it to
    // `input`. Known by its title: KWin does not always know the process of a window on an XWayland
    // it restarted.
    std::unique_ptr<ChildProcess> openXterm(const fs::path& input) {
        const std::string title = "xterm " + input.filename().string();
        ChildProcess::Options terminal;
        terminal.executable = "/usr/bin/xterm";
        terminal.arguments = {"-T", title, "-e", "sh", "-c", "stty raw; exec cat > '" + input.string() + "'"};
        terminal.environment = KdeDesktop::environment({"LANG=C.UTF-8"});
        auto xterm = std::make_unique<ChildProcess>(std::move(terminal));
        EXPECT_TRUE(pumpUntil([&] { return fs::exists(input) && desktop_->windows().activeCaption() == title; }, 60))
            << "xterm never became the active window: " << desktop_->describeWindows();
        return xterm;
    }

    std::unique_ptr<KdeDesktop> desktop_;
    bool restartsXwayland_ = true; // KWin starts a new XWayland after one ended
    std::unique_ptr<test::PortalCallMonitor> calls_;
    std::unique_ptr<ChildProcess> terminal_;
    std::unique_ptr<ChildProcess> editor_;
};

TEST_F(KdeWaylandDictation, TheFirstDictationsAfterAStartArePastedIntoKonsoleAndKWriteAndTheShortcutIsBoundOnlyWithAKey) {
    startOnKde();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path input = folder_ / "terminal-input";
    openKonsole(input);
    ASSERT_FALSE(HasFatalFailure());

    desktop_->keepShot("kde-konsole");
    const auto typed = [&] { return test::readFile(input); };
    dictateInto(typed, "");
    if (HasFatalFailure()) return;
    desktop_->keepShot("kde-first-dictation");
    dictateInto(typed, expectedText());
    if (HasFatalFailure()) return;
    desktop_->keepShot("kde-second-dictation");

    // Then to KWrite, a Wayland window of KDE's text editor; the test has it save its document
    // (its main window's Save All over D-Bus) to read what it holds.
    const fs::path document = folder_ / "notes.txt";
    test::writeFile(document, "");
    ChildProcess::Options editor;
    editor.executable = "/usr/bin/kwrite";
    editor.arguments = {document.string()};
    editor.environment = KdeDesktop::environment({"QT_QPA_PLATFORM=wayland"});
    editor_ = std::make_unique<ChildProcess>(std::move(editor));
    std::string service;
    const auto active = [&] {
        if (service.empty()) service = desktop_->nameStartingWith("org.kde.kwrite");
        if (service.empty()) return false;
        GVariant* reply = desktop_->call(service.c_str(), "/kwrite/MainWindow_1", "org.freedesktop.DBus.Properties",
                                         "Get", g_variant_new("(ss)", "org.qtproject.Qt.QWidget", "isActiveWindow"));
        if (!reply) return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool yes = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return yes;
    };
    ASSERT_TRUE(pumpUntil(active, 60)) << "KWrite never took the focus (" << service << ")";
    const auto saved = [&] {
        GVariant* reply = desktop_->call(service.c_str(), "/kwrite/MainWindow_1", "org.kde.KMainWindow",
                                         "activateAction", g_variant_new("(s)", "file_save_all"));
        if (reply) g_variant_unref(reply);
        std::string text = test::readFile(document);
        if (!text.empty() && text.back() == '\n') text.pop_back(); // the editor ends its file with a line
        return text;
    };
    dictateInto(saved, "");
    desktop_->keepShot("kde-kwrite");
    // Neither the start nor a dictation asked the desktop to bind anything (Plasma 5.27 opens
    // System Settings for it): one session, made at the start.
    EXPECT_EQ(calls_->count("CreateSession"), 1u);
    EXPECT_EQ(calls_->count("BindShortcuts"), 0u);
    EXPECT_EQ(logged("cancel_shortcut_unavailable"), 0u) << logText();
}

// A program that polls the clipboard (a new wl-paste each second, as a user's script or a sync
// tool does) reads each transcript at any time, after the paste keys too. KWin names the process
// of the active window: the poller's read is never the paste, so a window that takes no paste keys
// gets each transcript copied, kept on the clipboard with nothing put back over it; Konsole's read
// is the paste.
TEST_F(KdeWaylandDictation, WithAClipboardPollerOnlyTheActiveWindowsReadIsThePaste) {
    startOnKde();
    ASSERT_FALSE(HasFatalFailure());
    // The user copied something before (wl-paste waits while KWin's clipboard was never set).
    ASSERT_EQ(test::runProgram("/usr/bin/wl-copy", {"the user's own words"}, KdeDesktop::environment({})).status, 0);
    const fs::path polls = folder_ / "poller-reads";
    ChildProcess::Options polling;
    polling.executable = "/bin/sh";
    polling.arguments = {"-c", "while :; do sleep 1; wl-paste -n > /dev/null && echo >> '" + polls.string() +
                                   "'; done"};
    polling.environment = KdeDesktop::environment({});
    ChildProcess poller(std::move(polling));
    const auto readsOf = [&] {
        const std::string text = test::readFile(polls);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    ASSERT_TRUE(pumpUntil([&] { return readsOf() > 0; }, 30)) << "the poller never read";

    test::WaylandWindow ignoring("org.example.Ignoring", "Ignoring", "--ignore-keys");
    ASSERT_TRUE(pumpUntil([&] { return ignoring.focused(); }, 30)) << "KWin never focused the window";
    const auto clipboard = [] {
        const auto read = test::runProgram("/usr/bin/wl-paste", {"--no-newline"}, KdeDesktop::environment({}));
        return read.status == 0 ? read.output : std::string("(wl-paste failed)");
    };
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round) + " into the window that takes no paste keys");
        const std::size_t polled = readsOf();
        const std::size_t keys = ignoring.linesStartingWith("key ").size();
        dictate();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(pumpUntil([&] { return ignoring.linesStartingWith("key ").size() > keys; }, 10))
            << "the paste keys never reached the window: " << ::testing::PrintToString(ignoring.lines());
        json delivered;
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_delivered") delivered = record;
        EXPECT_EQ(delivered["fields"], (json{{"delivery", "copied"}, {"reason", "pasteNotRead"}})) << logText();
        EXPECT_EQ(historyCount(), static_cast<std::size_t>(round));
        EXPECT_EQ(newestHistoryRecord()["wasAutoPasted"], false) << newestHistoryRecord().dump();
        EXPECT_EQ(clipboard(), expectedText());
        pumpUntil([] { return false; }, 1.5);
        EXPECT_EQ(clipboard(), expectedText()) << "something was put back over the transcript";
        EXPECT_GT(readsOf(), polled) << "the poller read nothing while the paste was awaited";
    }
    ignoring.close();

    // Konsole's own read is the paste, the poller's reads around it notwithstanding.
    const fs::path input = folder_ / "terminal-input";
    openKonsole(input);
    ASSERT_FALSE(HasFatalFailure());
    dictateInto([&] { return test::readFile(input); }, "");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(newestHistoryRecord()["wasAutoPasted"], true) << newestHistoryRecord().dump();
}

// Before the terms are accepted a press asks for them in the main window's page; while they are
// shown, each further press brings that window forward from behind another application's window,
// which a Wayland window cannot do by itself. Closed with no panel to show the tray icon, the
// window leaves the "still running" notice up, and a press then is heard and shows the terms again,
// whole: the notice, which KWin would keep above the window it follows, goes as they come.
TEST_F(KdeWaylandDictation, TheTermsComeForwardAtEachPressAndAPressIsHeardWithTheStillRunningNoticeUp) {
    ASSERT_NO_FATAL_FAILURE(startBeforeTheTermsAreAccepted());
    const pid_t application = application_->pid();
    const auto termsInFront = [&] { return desktop_->windows().activeIs(application, "Quendle"); };

    // The first press asks for the terms in the page of the window, which has the focus already.
    ASSERT_TRUE(pressShortcutKeys()) << logText();
    ASSERT_TRUE(pumpUntil(termsInFront, 30)) << desktop_->describeWindows();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("behind another window, round " + std::to_string(round));
        const std::string title = "Other window " + std::to_string(round);
        test::WaylandWindow other("org.example.Other", title);
        ASSERT_TRUE(pumpUntil([&] { return desktop_->windows().activeCaption() == title; }, 30))
            << "the other window took no focus: " << desktop_->describeWindows();
        ASSERT_TRUE(pressShortcutKeys()) << logText();
        EXPECT_TRUE(pumpUntil(termsInFront, 30)) << desktop_->describeWindows();
        EXPECT_TRUE(pumpUntil([&] { return !other.focused(); }, 10)) << "the other window kept the keyboard";
    }

    // Closed with no panel on this desktop: the window goes, the notice says how to come back.
    ASSERT_TRUE(pumpUntil([&] { return desktop_->closeWindow(application, "Quendle"); }, 30));
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto found = desktop_->windows();
            return !found.has(application, "Quendle") && found.has(application, "Quendle is still running");
        },
        30))
        << desktop_->describeWindows();
    ASSERT_TRUE(pressShortcutKeys()) << "the press with the notice up was not heard\n" << logText();
    // In front and whole: the notice went, as the user came back.
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto found = desktop_->windows();
            return found.activeIs(application, "Quendle") && found.overlapping(application, "Quendle").empty();
        },
        30))
        << desktop_->describeWindows();
    desktop_->keepShot("kde-terms-after-the-notice");
    EXPECT_TRUE(application_->isRunning());
}

// Closed before any press, with no panel on this desktop: the "still running" notice is up and has
// the focus when a press asks for the terms, which come in a window of their own. That window is
// not made a child of the notice (KWin 5.27 spun in its tool-window update with a modal window
// transient for it, and no shortcut reached anyone from then on): each further press is heard, and
// brings the terms forward from behind another window, never under the notice, which goes as they
// first come.
TEST_F(KdeWaylandDictation, WithTheStillRunningNoticeUpThePressesAreHeardAndTheTermsWindowComesForward) {
    ASSERT_NO_FATAL_FAILURE(startBeforeTheTermsAreAccepted());
    const pid_t application = application_->pid();
    ASSERT_TRUE(pumpUntil([&] { return desktop_->closeWindow(application, "Quendle"); }, 30));
    ASSERT_TRUE(
        pumpUntil([&] { return desktop_->windows().activeIs(application, "Quendle is still running"); }, 30))
        << desktop_->describeWindows();

    constexpr const char* terms = "Quendle \u2014 Legal & Licenses";
    // In front and whole: nothing of ours over them.
    const auto termsInFront = [&] {
        const auto found = desktop_->windows();
        return found.activeIs(application, terms) && found.overlapping(application, terms).empty();
    };
    ASSERT_TRUE(pressShortcutKeys()) << logText();
    ASSERT_TRUE(pumpUntil(termsInFront, 30)) << desktop_->describeWindows();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("behind another window, round " + std::to_string(round));
        const std::string title = "Other window " + std::to_string(round);
        test::WaylandWindow other("org.example.Other", title);
        ASSERT_TRUE(pumpUntil([&] { return desktop_->windows().activeCaption() == title; }, 30))
            << "the other window took no focus: " << desktop_->describeWindows();
        ASSERT_TRUE(pressShortcutKeys()) << "the press was not heard\n" << logText();
        EXPECT_TRUE(pumpUntil(termsInFront, 30)) << desktop_->describeWindows();
    }
    // The user came back: the notice went with the first press, never covering the terms.
    EXPECT_FALSE(desktop_->windows().has(application, "Quendle is still running"));
    EXPECT_TRUE(application_->isRunning());
}

// KWin's XWayland killed while the application sits idle after a dictation into xterm there: KWin
// starts a new one at once. The application lives on; its watch of the active X11 window finds the
// new server, so a dictation into an xterm there pastes, and one into Konsole on Wayland too.
TEST_F(KdeWaylandDictation, XwaylandKilledWhileIdleKWinStartsANewOneAndDictationsGoOnIntoItAndWayland) {
    startOnKde();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path before = folder_ / "xterm-input-before";
    {
        const auto xterm = openXterm(before);
        ASSERT_FALSE(HasFatalFailure());
        dictateInto([&] { return test::readFile(before); }, "");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(newestHistoryRecord().value("application", ""), "XTerm") << newestHistoryRecord().dump();
    }
    // Not while KWin still handles the closed xterm (see letGoOf).
    ASSERT_TRUE(desktop_->letGoOf("xterm " + before.filename().string())) << desktop_->describeWindows();

    const pid_t killed = desktop_->xwayland();
    ASSERT_GT(killed, 0) << "KWin runs no XWayland";
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(pumpUntil([&] { return test::processGone(killed); }, 30));
    ASSERT_TRUE(pumpUntil([&] { return desktop_->xwayland(killed) > 0; }, 60)) << "KWin started no new XWayland";
    // The application looks for a new server once a second after the loss: a press before it found
    // it would name no application.
    ASSERT_TRUE(pumpUntil([&] { return isXClient(std::getenv("DISPLAY"), application_->pid()); }, 30))
        << "the application never connected to the new XWayland\n"
        << logText();
    desktop_->keepShot("kde-xwayland-restarted");

    const fs::path after = folder_ / "xterm-input-after";
    const auto xterm = openXterm(after);
    ASSERT_FALSE(HasFatalFailure());
    dictateInto([&] { return test::readFile(after); }, "");
    ASSERT_FALSE(HasFatalFailure());
    // Pasted: without the new server the press would find no destination. Its name is not checked:
    // KWin 5.27 gave the XWayland it started again no _NET_ACTIVE_WINDOW (nor any other EWMH
    // property of its root) for 30 s and more, so History may say "the active app".
    EXPECT_EQ(newestHistoryRecord().value("wasAutoPasted", false), true) << newestHistoryRecord().dump();

    const fs::path input = folder_ / "terminal-input";
    openKonsole(input);
    ASSERT_FALSE(HasFatalFailure());
    dictateInto([&] { return test::readFile(input); }, "");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(application_->isRunning()) << applicationErrors();
}

// KWin's XWayland killed while Konsole has the focus, and KWin starts no new one: the application
// has no X server to tell it that a Wayland window has the focus, and asks KWin instead, so a
// dictation into Konsole pastes and History names it.
TEST_F(KdeWaylandDictation, XwaylandGoneForGoodADictationIntoKonsolePastesAndHistoryNamesIt) {
    restartsXwayland_ = false;
    startOnKde();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path input = folder_ / "terminal-input";
    openKonsole(input);
    ASSERT_FALSE(HasFatalFailure());

    const pid_t killed = desktop_->xwayland();
    ASSERT_GT(killed, 0) << "KWin runs no XWayland";
    // KWin idle, as in the case above: its main loop answers.
    ASSERT_TRUE(desktop_->windows().answered);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(pumpUntil([&] { return test::processGone(killed); }, 30));
    // KWin has heard of the end and answers still.
    ASSERT_TRUE(desktop_->windows().answered) << "KWin stopped answering after XWayland's end";

    dictateInto([&] { return test::readFile(input); }, "");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(newestHistoryRecord().value("wasAutoPasted", false), true) << newestHistoryRecord().dump();
    EXPECT_EQ(newestHistoryRecord().value("application", ""), "Konsole") << newestHistoryRecord().dump();
    EXPECT_EQ(desktop_->xwayland(), 0) << "KWin started XWayland again";
    EXPECT_TRUE(application_->isRunning()) << applicationErrors();
}

// The same with KWin's XWayland stopped (SIGSTOP) while Konsole has the focus: the application's
// wait on it ends at its bound, KWin names Konsole, and the paste keys go there. Once in a run of
// the whole suite they did not reach Konsole while XWayland stayed stopped: the paste is then
// reported not read, and the transcript stays on the clipboard, where Konsole has it once XWayland
// runs again.
TEST_F(KdeWaylandDictation, XwaylandStoppedADictationGoesToKonsoleAndHistoryNamesIt) {
    startOnKde();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path input = folder_ / "terminal-input";
    openKonsole(input);
    ASSERT_FALSE(HasFatalFailure());

    const pid_t stopped = desktop_->xwayland();
    ASSERT_GT(stopped, 0) << "KWin runs no XWayland";
    ASSERT_TRUE(desktop_->windows().answered);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{stopped};

    dictate();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(newestHistoryRecord().value("application", ""), "Konsole") << newestHistoryRecord().dump();
    json delivered;
    for (const json& record : logRecords())
        if (record.value("event", "") == "dictation_delivered") delivered = record;
    const bool pasted = newestHistoryRecord().value("wasAutoPasted", false);
    if (!pasted) {
        EXPECT_EQ(delivered["fields"], (json{{"delivery", "copied"}, {"reason", "pasteNotRead"}})) << logText();
    }
    ::kill(stopped, SIGCONT);
    EXPECT_TRUE(pumpUntil([&] { return test::readFile(input) == expectedText(); }, 30))
        << "Konsole received \"" << test::readFile(input) << "\"\n"
        << logText();
    EXPECT_TRUE(application_->isRunning()) << applicationErrors();
}

} // namespace
} // namespace vell::test::endToEnd
