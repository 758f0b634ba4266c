// KWin's answer to who owns the active window, on a headless KWin 5.27 with XWayland of this test
// program's own (its own runtime folder and session bus), GTK 3 windows as the applications on
// Wayland and on XWayland, wl-clipboard and xclip as other programs reading the clipboard.

#include "Clipboard/DataControlPasteboard.hpp"
#include "FocusedWindow/KWinFocus.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>

namespace vell::test {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// KWin with XWayland, headless, on a session bus and in a runtime folder of its own; the
// environment names them while it runs.
class KWinSession {
  public:
    KWinSession() {
        std::string name = (fs::temp_directory_path() / "vell-kwin-focus-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("no scratch folder");
        folder_ = name;
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_); // clears DISPLAY and XDG_RUNTIME_DIR
        fs::create_directories(folder_ / "run");
        ::chmod((folder_ / "run").c_str(), 0700);
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            ::setenv(variable, (folder_ / variable).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("DISPLAY");
        // The installed binary carries a file capability a container may refuse: a plain copy runs.
        fs::copy_file("/usr/bin/kwin_wayland", folder_ / "kwin_wayland");
        // KWin runs one program and ends with it: this one tells KWin's XWayland display and lives
        // as long as this process.
        std::ofstream(folder_ / "session") << "#!/bin/sh\necho \"$DISPLAY\" > '" << (folder_ / "display").string()
                                           << "'\nexec tail --pid=" << ::getpid() << " -f /dev/null\n";
        ::chmod((folder_ / "session").c_str(), 0755);
        ChildProcess::Options options;
        options.executable = (folder_ / "kwin_wayland").string();
        options.arguments = {"--virtual", "--xwayland", "--socket", "vell-kwin-focus", "--width", "1280",
                             "--height", "800", "--no-lockscreen", (folder_ / "session").string()};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        options.environment = std::move(environment);
        kwin_ = std::make_unique<ChildProcess>(std::move(options));
        const double deadline = uptimeNow() + 60;
        while (contentsOf(folder_ / "display").empty() || !kwinOnBus()) {
            if (uptimeNow() > deadline || !kwin_->isRunning()) throw std::runtime_error("KWin never started");
            ::usleep(50'000);
        }
        std::string display = contentsOf(folder_ / "display");
        display.erase(display.find_last_not_of('\n') + 1);
        x11Display_ = display;
        ::setenv("WAYLAND_DISPLAY", "vell-kwin-focus", 1);
    }
    ~KWinSession() {
        kwin_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    pid_t pid() const { return kwin_->pid(); }
    const std::string& x11Display() const { return x11Display_; }
    fs::path runtimeFolder() const { return folder_ / "run"; }

    // A call on a connection of the test's own (another bus name than KWin's).
    static GVariant* call(const std::string& name, const char* path, const char* interface, const char* method,
                          GVariant* parameters, GError** error = nullptr) {
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path, interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error);
        g_object_unref(connection);
        return reply;
    }

    // The scripts loaded into KWin: its object tree's numbered nodes (5.27 puts a script at /<id>).
    static int scriptsLoaded() {
        GVariant* reply = call("org.kde.KWin", "/", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
        if (reply == nullptr) return -1;
        const gchar* xml = nullptr;
        g_variant_get(reply, "(&s)", &xml);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        g_variant_unref(reply);
        if (node == nullptr) return -1;
        int count = 0;
        for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child)
            if (std::isdigit(static_cast<unsigned char>((*child)->path[0]))) ++count;
        g_dbus_node_info_unref(node);
        return count;
    }

  private:
    bool kwinOnBus() {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", "org.kde.KWin"));
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    fs::path folder_;
    GTestDBus* bus_ = nullptr;
    std::unique_ptr<ChildProcess> kwin_;
    std::string x11Display_;
};

KWinSession* session = nullptr;

class KWinFocusedWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        session = new KWinSession;
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

    // Waits (turning `context`) until KWin's answer names `process`.
    static bool answerBecomes(FocusedWindowSource& focus, GMainContext* context, pid_t process, bool x11) {
        return turnUntil(context, [&] {
            const auto owner = focus.focusedWindowOwner();
            return owner && owner->process == process && owner->x11 == x11;
        }, 30);
    }

    GMainContext* context = g_main_context_new();
    ~KWinFocusedWindow() override { g_main_context_unref(context); }
};

TEST_F(KWinFocusedWindow, NamesTheProcessOfTheActiveWindowOnWaylandOrXWaylandAndLeavesNoScriptBehind) {
    const int scriptsBefore = KWinSession::scriptsLoaded();
    ASSERT_GE(scriptsBefore, 0);
    WaylandWindow wayland("org.example.Focused", "Focused");
    ASSERT_TRUE(turnUntil(context, [&] { return wayland.focused(); }, 30)) << "KWin never focused the window";
    {
        KWinFocus focus(session->pid());
        EXPECT_TRUE(answerBecomes(focus, context, wayland.pid(), false));
        // Named by its app id, as a toplevel is where no X server tells WM_CLASS.
        EXPECT_EQ(focus.focusedWindowOwner().value_or(FocusedWindowOwner{}).appId, "org.example.Focused");
        EXPECT_EQ(KWinSession::scriptsLoaded(), scriptsBefore + 1);
        // KWin read the script: nothing of it is left in the runtime folder.
        for (const auto& entry : fs::directory_iterator(session->runtimeFolder()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("vell-kwin-script-")) << entry.path();

        WaylandWindow x11("org.example.OnXWayland", "On XWayland", std::nullopt, session->x11Display());
        ASSERT_TRUE(turnUntil(context, [&] { return x11.focused(); }, 30)) << "KWin never focused the X11 window";
        EXPECT_TRUE(answerBecomes(focus, context, x11.pid(), true));
        x11.close();
        EXPECT_TRUE(turnUntil(context, [&] {
            const auto owner = focus.focusedWindowOwner();
            return !owner || owner->process != x11.pid();
        }, 30)) << "the closed window is still named";
    }
    // KWin drops an unloaded script's object on its next turn.
    EXPECT_TRUE(turnUntil(context, [&] { return KWinSession::scriptsLoaded() == scriptsBefore; }, 10))
        << "the script stayed loaded";
}

TEST_F(KWinFocusedWindow, RefusesReportsFromAnyBusNameButKWinsAndAnswersNothingForAnotherCompositor) {
    WaylandWindow wayland("org.example.Focused", "Focused");
    ASSERT_TRUE(turnUntil(context, [&] { return wayland.focused(); }, 30)) << "KWin never focused the window";
    KWinFocus focus(session->pid());
    ASSERT_TRUE(answerBecomes(focus, context, wayland.pid(), false));

    // Another program on the bus says some other process owns the active window.
    for (const bool x11 : {false, true}) {
        GError* error = nullptr;
        GVariant* reply = KWinSession::call(focus.busName(), KWinFocus::objectPath, KWinFocus::interfaceName,
                                            "Activated",
                                            g_variant_new("(ibs)", static_cast<gint32>(::getpid()), x11, "org.example.Not"),
                                            &error);
        EXPECT_EQ(reply, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        ASSERT_NE(error, nullptr);
        gchar* remote = g_dbus_error_get_remote_error(error);
        EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.AccessDenied");
        g_free(remote);
        g_error_free(error);
        const auto owner = focus.focusedWindowOwner();
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(owner->process, wayland.pid());
        EXPECT_FALSE(owner->x11);
    }

    // KWin's bus name belongs to another process than the compositor asked about: no script, no answer.
    const int scripts = KWinSession::scriptsLoaded();
    KWinFocus elsewhere(::getpid());
    EXPECT_EQ(elsewhere.focusedWindowOwner(), std::nullopt);
    EXPECT_EQ(KWinSession::scriptsLoaded(), scripts);
}

// With KWin naming the active window, a program reading the clipboard for itself after the keys is
// no paste; the compositor's read for an X11 window is.
TEST_F(KWinFocusedWindow, OnlyTheActiveWindowsReadCountsAsThePaste) {
    struct Case {
        const char* name;
        bool x11Window;
        bool readOnXWayland; // xclip on XWayland (KWin reads for it), else wl-paste
        int counted;
    };
    const Case cases[] = {
        {"a Wayland window, a poller reads", false, false, 0},
        {"an X11 window, a poller reads", true, false, 0},
        {"an X11 window pastes through the compositor", true, true, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WaylandWindow window("org.example.Destination", "Destination", std::nullopt,
                             test.x11Window ? session->x11Display() : "");
        ASSERT_TRUE(turnUntil(context, [&] { return window.focused(); }, 30));
        const auto writer = openDataControlWriter("CLIPBOARD");
        writer->attach(context);
        // The writer's own source (one per compositor): the window is named before the text goes.
        const auto focus = focusedWindowSourceFor(session->pid());
        ASSERT_TRUE(dynamic_cast<KWinFocus*>(focus.get()) != nullptr);
        ASSERT_TRUE(answerBecomes(*focus, context, window.pid(), test.x11Window));
        const std::string words = std::string("words for ") + test.name;
        ASSERT_TRUE(writer->writeText(words));
        int served = 0;
        writer->setOnTextServed([&] { ++served; }, {});
        const auto read = test.readOnXWayland
                              ? outputOf(context, "/usr/bin/xclip",
                                         {"-display", session->x11Display(), "-o", "-selection", "clipboard"})
                              : outputOf(context, "/usr/bin/wl-paste", {"-n"});
        EXPECT_EQ(read, words);
        turnUntil(context, [] { return false; }, 0.2);
        EXPECT_EQ(served, test.counted);
        writer->setOnTextServed(nullptr, {});
        writer->attach(nullptr);
    }
}

} // namespace
} // namespace vell::test
