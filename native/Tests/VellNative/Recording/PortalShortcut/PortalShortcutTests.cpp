// The dictation and cancel shortcuts in a Wayland session, bound by the desktop's GlobalShortcuts
// portal: on Plasma 5.27's own portal backend (kglobalaccel, headless), and on a stand-in portal
// for what Debian 12's portal cannot show (the application id registry, a refused binding,
// Deactivated). On GNOME, where Debian 12's portal hands GlobalShortcuts to KDE's backend, they are
// not bound through it.

#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "VellNative/NativeTestSupport.hpp"
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"
#include "Support/PortalCallMonitor.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Base/ChildProcess.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/Portal/PortalShortcutKeys.hpp"
#include "VellPlatform/Portal/RemoteDesktopPaste.hpp"
#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;
using test::TestMainContext;

// One program of a desktop, and the name it takes on the bus; `environment` ("NAME=value") is its
// own on top of the desktop's.
struct DesktopProgram {
    std::string path;
    std::string busName;
    std::vector<std::string> environment = {};
};

// A private session bus and the programs of one desktop on it, started once per test process.
class PortalDesktop {
  public:
    // Each program is started once the one before has its name on the bus. `portals` (file name →
    // contents): the backends the portal service reads, in place of the system's.
    PortalDesktop(const std::string& desktop, const std::vector<DesktopProgram>& programs,
                  const std::optional<std::map<std::string, std::string>>& portals = std::nullopt) {
        const fs::path run = folder_ / "run";
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        std::optional<std::string> portalsFolder;
        if (portals) {
            portalsFolder = (folder_ / "portals").string();
            fs::create_directories(*portalsFolder);
            for (const auto& [name, text] : *portals)
                test::writeFile(fs::path(*portalsFolder) / name, text);
        }
        environment_ =
            std::make_unique<test::ScopedEnvironment>(std::map<std::string, std::optional<std::string>>{
                {"XDG_CURRENT_DESKTOP", desktop},
                {"QT_QPA_PLATFORM", "offscreen"},
                // The facility choice reads it; nothing here talks to a compositor.
                {"WAYLAND_DISPLAY", "vell-test-no-compositor"},
                {"HOME", folder_.path().string()},
                {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                {"XDG_DATA_HOME", (folder_ / "data").string()},
                {"XDG_RUNTIME_DIR", run.string()},
                {"XDG_DESKTOP_PORTAL_DIR", portalsFolder},
            });
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // The bus cleared it: without it KDE's programs make their runtime folder in TMPDIR and
        // leave it there.
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        connection_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        TestMainContext context;
        for (const DesktopProgram& entry : programs) {
            const std::string& program = entry.path;
            const std::string& name = entry.busName;
            ChildProcess::Options options;
            options.executable = program;
            if (program.ends_with(".py")) {
                options.executable = "/usr/bin/python3";
                options.arguments = {program};
            }
            if (!entry.environment.empty()) {
                std::vector<std::string> environment(entry.environment);
                for (char** variable = environ; *variable; ++variable) {
                    const std::string text = *variable;
                    const std::string key = text.substr(0, text.find('=') + 1);
                    if (std::none_of(entry.environment.begin(), entry.environment.end(),
                                     [&](const std::string& own) { return own.starts_with(key); }))
                        environment.push_back(text);
                }
                options.environment = std::move(environment);
            }
            programs_.push_back(std::make_unique<ChildProcess>(std::move(options)));
            const bool owned = test::runUntil(
                context.get(), [&] { return hasOwner(name); }, 60);
            if (!owned) throw std::runtime_error(name + " never came on the bus");
        }
    }
    ~PortalDesktop() {
        g_object_unref(connection_);
        programs_.clear(); // killed and reaped
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    std::string address() const { return g_test_dbus_get_bus_address(bus_); }

    // A call on our own connection to the desktop's bus; nullptr on an error.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters = nullptr) {
        return g_dbus_connection_call_sync(connection_, name, path, interface, method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
    }

  private:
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

    TemporaryFolder folder_;
    std::unique_ptr<test::ScopedEnvironment> environment_;
    GTestDBus* bus_ = nullptr;
    std::vector<std::unique_ptr<ChildProcess>> programs_;
    GDBusConnection* connection_ = nullptr;
};

// The shortcuts kglobalaccel holds under our component (the portal session's token) by id, each with
// its keys in Qt's form; none while it has no such component. Only our component is judged: other
// packages install components of their own (System Settings does).
std::map<std::string, std::vector<int>> heldShortcuts(PortalDesktop& desktop) {
    std::map<std::string, std::vector<int>> held;
    GVariant* reply = desktop.call("org.kde.kglobalaccel", "/component/Quendle",
                                   "org.kde.kglobalaccel.Component", "allShortcutInfos");
    if (!reply) return held;
    GVariantIter* infos = nullptr;
    g_variant_get(reply, "(a(ssssssaiai))", &infos);
    const gchar* name = nullptr;
    GVariantIter* active = nullptr;
    while (g_variant_iter_next(infos, "(&ssssssaiai)", &name, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &active, nullptr)) {
        std::vector<int>& keys = held[name];
        for (gint32 key = 0; g_variant_iter_next(active, "i", &key);)
            keys.push_back(key);
        g_variant_iter_free(active);
    }
    g_variant_iter_free(infos);
    g_variant_unref(reply);
    return held;
}

// A case's main context. The portal calls a case leaves under way answer there (once the
// connection closes with the last shortcut, at the latest): they end before the context goes.
class PortalCase : public ::testing::Test {
  protected:
    void TearDown() override { test::runFor(context.get(), 0.5); }

    TestMainContext context;
    MainExecutor executor{context.get()};
};

// --- Plasma 5.27: its backend reads the shortcuts only from CreateSession ---

constexpr int qtControl = 0x04000000, qtAlt = 0x08000000, qtShift = 0x02000000, qtMeta = 0x10000000;

class KdePortalShortcuts : public PortalCase {
  protected:
    static void SetUpTestSuite() {
        desktop =
            new PortalDesktop("KDE", {{"/usr/bin/kglobalaccel5", "org.kde.kglobalaccel"},
                                      {"/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
                                       "org.freedesktop.impl.portal.desktop.kde"},
                                      {"/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop"}});
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    static inline PortalDesktop* desktop = nullptr;

    // The keys kglobalaccel holds for the shortcut, in Qt's form; none while it has not got it.
    std::optional<int> keysOf(const std::string& id) {
        const auto held = heldShortcuts(*desktop);
        const auto found = held.find(id);
        if (found == held.end() || found->second.empty()) return std::nullopt;
        return found->second.front();
    }
    void press(const char* id) {
        GVariant* reply =
            desktop->call("org.kde.kglobalaccel", "/component/Quendle", "org.kde.kglobalaccel.Component",
                          "invokeShortcut", g_variant_new("(s)", id));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }
};

TEST_F(KdePortalShortcuts, BothShortcutsAreBoundWithTheirKeysAndEachPressArrives) {
    ASSERT_EQ(DesktopFacilities::shortcuts(), ShortcutFacility::globalShortcutsPortal);
    NativeShortcutController shortcuts(executor, context.get());
    NativeCancelShortcutMonitor monitor(executor, context.get());
    int presses = 0, cancels = 0;
    shortcuts.onPressed = [&] { ++presses; };
    monitor.onMatch = [&] { ++cancels; };

    test::PortalCallMonitor calls(desktop->address());
    // As at the application's start: both in one turn of the loop.
    monitor.setShortcut("Control+Shift+X");
    monitor.bindAhead();
    shortcuts.registerShortcut("Control+Option+Space");
    ASSERT_TRUE(monitor.setActive(true));
    // kglobalaccel takes them one at a time.
    ASSERT_TRUE(test::runUntil(
        context.get(), [&] { return keysOf("cancel-dictation") && keysOf("toggle-dictation"); }, 30));
    EXPECT_EQ(keysOf("toggle-dictation"), qtControl | qtAlt | 0x20);
    EXPECT_EQ(keysOf("cancel-dictation"), qtControl | qtShift | 'X');
    // The session's CreateSession bound both: nothing opened System Settings.
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return calls.count("ListShortcuts") == 1; }));
    EXPECT_EQ(calls.count("CreateSession"), 1u);
    EXPECT_EQ(calls.count("BindShortcuts"), 0u);

    press("toggle-dictation");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return presses == 1; }));
    press("cancel-dictation");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return cancels == 1; }));
    press("toggle-dictation");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return presses == 2; }));
    EXPECT_TRUE(shortcuts.isHotKeyAvailable());

    // Between dictations the cancel keys do nothing.
    ASSERT_TRUE(monitor.setActive(false));
    press("cancel-dictation");
    press("toggle-dictation");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return presses == 3; }));
    test::runFor(context.get(), 0.2);
    EXPECT_EQ(cancels, 1);

    // The next dictation neither makes the session again nor binds anything.
    ASSERT_TRUE(monitor.setActive(true));
    press("cancel-dictation");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return cancels == 2; }));
    ASSERT_TRUE(monitor.setActive(false));
    EXPECT_EQ(calls.count("CreateSession"), 1u);
    EXPECT_EQ(calls.count("BindShortcuts"), 0u);
}

// Plasma's KRunner holds Alt+Space: the portal binds the dictation shortcut with no key, which is
// not a shortcut we hold. Given a key in System Settings, it is; and a later start finds it so
// without asking the desktop to bind anything.
class KdePortalShortcutsWhereKRunnerHoldsAltSpace : public KdePortalShortcuts {
  protected:
    // kglobalaccel's calls by action id: component, action, and their names as shown.
    GVariant* actionId(const char* component, const char* action, const char* componentName,
                       const char* actionName) {
        const gchar* id[] = {component, action, componentName, actionName, nullptr};
        return g_variant_new_strv(id, -1);
    }
    void callAccel(const char* method, GVariant* parameters) {
        GVariant* reply = desktop->call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", method,
                                        parameters);
        ASSERT_NE(reply, nullptr) << method;
        g_variant_unref(reply);
    }
    // kglobalaccel's own word on the keys it holds for our shortcut (0: none).
    std::vector<int> activeKeys(const char* id) {
        GVariant* reply = desktop->call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "shortcut",
                                        g_variant_new("(@as)", actionId("Quendle", id, "Quendle", "")));
        std::vector<int> keys;
        if (!reply) return keys;
        GVariantIter* list = nullptr;
        g_variant_get(reply, "(ai)", &list);
        gint32 key = 0;
        while (g_variant_iter_next(list, "i", &key))
            keys.push_back(key);
        g_variant_iter_free(list);
        g_variant_unref(reply);
        return keys;
    }
};

TEST_F(KdePortalShortcutsWhereKRunnerHoldsAltSpace, UnboundUntilTheUserGivesAKeyThenBoundAtTheNextStartToo) {
    // A stand-in for KRunner: its launcher's shortcut on Alt+Space, as Plasma ships it.
    callAccel("doRegister", g_variant_new("(@as)", actionId("org.kde.krunner", "_launch", "KRunner", "KRunner")));
    const gint32 altSpace[] = {qtAlt | 0x20};
    // SetPresent | NoAutoloading: the keys given, held.
    callAccel("setShortcut",
              g_variant_new("(@as@aiu)", actionId("org.kde.krunner", "_launch", "KRunner", "KRunner"),
                            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, altSpace, 1, sizeof(gint32)), 6u));
    test::PortalCallMonitor calls(desktop->address());
    {
        auto shortcuts = std::make_unique<NativeShortcutController>(executor, context.get());
        NativeCancelShortcutMonitor monitor(executor, context.get());
        std::vector<bool> availability;
        int presses = 0;
        shortcuts->onAvailabilityChanged = [&](bool available) { availability.push_back(available); };
        shortcuts->onPressed = [&] { ++presses; };
        monitor.setShortcut("Option+X");
        monitor.bindAhead();
        shortcuts->registerShortcut("Option+Space");
        ASSERT_TRUE(test::runUntil(context.get(), [&] { return !availability.empty(); }, 30));
        EXPECT_EQ(availability, std::vector<bool>{false});
        EXPECT_FALSE(shortcuts->isHotKeyAvailable());
        EXPECT_EQ(shortcuts->desktopKeys(), "");
        EXPECT_EQ(activeKeys("toggle-dictation"), std::vector<int>{0});
        // Alt+X is free: the cancel shortcut has its key (kglobalaccel lists a shortcut before it
        // sets its keys).
        EXPECT_TRUE(test::runUntil(
            context.get(), [&] { return keysOf("cancel-dictation").has_value(); }, 30));
        EXPECT_EQ(keysOf("cancel-dictation"), qtAlt | 'X');
        EXPECT_TRUE(monitor.setActive(true));
        ASSERT_TRUE(monitor.setActive(false));

        // The user gives it Meta+Ctrl+D in System Settings, as its Shortcuts page does.
        const gint32 metaControlD[] = {qtMeta | qtControl | 'D'};
        callAccel("setForeignShortcut",
                  g_variant_new("(@as@ai)", actionId("Quendle", "toggle-dictation", "Quendle", "Start or stop dictation"),
                                g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, metaControlD, 1, sizeof(gint32))));
        ASSERT_TRUE(test::runUntil(context.get(), [&] { return availability.size() == 2; }, 30));
        EXPECT_EQ(availability.back(), true);
        EXPECT_TRUE(shortcuts->isHotKeyAvailable());
        EXPECT_EQ(shortcuts->desktopKeys(), "Meta+Ctrl+D");
        press("toggle-dictation");
        ASSERT_TRUE(test::runUntil(context.get(), [&] { return presses == 1; }));
    }
    // The next start: kglobalaccel knows both; the desktop lists them with their keys.
    NativeShortcutController shortcuts(executor, context.get());
    NativeCancelShortcutMonitor monitor(executor, context.get());
    monitor.setShortcut("Option+X");
    monitor.bindAhead();
    shortcuts.registerShortcut("Option+Space");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return shortcuts.desktopKeys() == "Meta+Ctrl+D"; }, 30))
        << shortcuts.desktopKeys();
    EXPECT_TRUE(shortcuts.isHotKeyAvailable());
    EXPECT_EQ(calls.count("CreateSession"), 2u);
    EXPECT_EQ(calls.count("BindShortcuts"), 0u);
}

// --- GNOME with KDE's backend installed: the portal would hand GlobalShortcuts to it ---

class GnomeWithKdeShortcutsBackend : public PortalCase {
  protected:
    static void SetUpTestSuite() {
        // The backends as Debian installs them: GNOME 43's has no GlobalShortcuts, so xdg-desktop-portal
        // 1.16 falls back to KDE's. That backend serves GlobalShortcuts only where it believes it runs
        // on KDE (on GNOME it refuses or crashes); told so, it shows what would have been bound.
        std::map<std::string, std::string> portals;
        for (const char* name : {"gnome.portal", "kde.portal"})
            portals[name] = test::readFile(fs::path("/usr/share/xdg-desktop-portal/portals") / name);
        // No X display: what serves the shortcuts instead stays out of the way.
        noDisplay = new test::ScopedEnvironment({{"DISPLAY", std::nullopt}});
        desktop = new PortalDesktop("GNOME",
                                    {{"/usr/bin/kglobalaccel5", "org.kde.kglobalaccel"},
                                     {"/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
                                      "org.freedesktop.impl.portal.desktop.kde",
                                      {"XDG_CURRENT_DESKTOP=KDE"}},
                                     {"/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop"}},
                                    portals);
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
        delete noDisplay;
        noDisplay = nullptr;
    }
    static inline test::ScopedEnvironment* noDisplay = nullptr;
    static inline PortalDesktop* desktop = nullptr;
};

TEST_F(GnomeWithKdeShortcutsBackend, TheShortcutsAreNotBoundThroughAnotherDesktopsBackend) {
    GVariant* reply =
        desktop->call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                      "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"));
    ASSERT_NE(reply, nullptr) << "the portal offers GlobalShortcuts";
    g_variant_unref(reply);

    EXPECT_EQ(DesktopFacilities::shortcuts(), ShortcutFacility::secondStart);
    EXPECT_EQ(DesktopFacilities::shortcutsReason(),
              "the portal's global shortcuts go to kde.portal, a backend not meant for GNOME");
    NativeShortcutController shortcuts(executor, context.get());
    NativeCancelShortcutMonitor monitor(executor, context.get());
    // They go to X11 key grabs, which without an X display here are refused.
    EXPECT_THROW(shortcuts.registerShortcut("Control+Option+Space"), std::exception);
    monitor.setShortcut("Control+Shift+X");
    EXPECT_FALSE(monitor.setActive(true));
    test::runFor(context.get(), 1.0);
    EXPECT_EQ(heldShortcuts(*desktop).size(), 0u);

    // Through the portal the same keys would have been bound, to fire never on GNOME.
    PortalShortcutKeys keys("toggle-dictation", "Start or stop dictation", context.get());
    ASSERT_TRUE(
        keys.grab(49, KeyEventFlag::control | KeyEventFlag::option, [](std::uint16_t, std::uint64_t) {}));
    // kglobalaccel lists the shortcut before it sets its keys.
    const std::map<std::string, std::vector<int>> bound{{"toggle-dictation", {qtControl | qtAlt | 0x20}}};
    EXPECT_TRUE(test::runUntil(
        context.get(), [&] { return heldShortcuts(*desktop) == bound; }, 30));
    EXPECT_EQ(heldShortcuts(*desktop), bound);
}

// --- The stand-in portal ---

class StandInPortal : public PortalCase {
  protected:
    static void SetUpTestSuite() {
        // No backend files: the stand-in serves the interfaces itself.
        desktop = new PortalDesktop("GNOME", {{VELL_STAND_IN_PORTAL, "org.freedesktop.portal.Desktop"}},
                                    std::map<std::string, std::string>{});
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    static inline PortalDesktop* desktop = nullptr;

    void standIn(const char* method, GVariant* parameters = nullptr) {
        GVariant* reply = desktop->call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        "org.vell.StandIn", method, parameters);
        ASSERT_NE(reply, nullptr) << method;
        g_variant_unref(reply);
    }
    std::vector<std::string> calls() {
        GVariant* reply = desktop->call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        "org.vell.StandIn", "Calls");
        std::vector<std::string> seen;
        if (!reply) return seen;
        GVariantIter* iterator = nullptr;
        g_variant_get(reply, "(as)", &iterator);
        const gchar* call = nullptr;
        while (g_variant_iter_next(iterator, "&s", &call))
            seen.emplace_back(call);
        g_variant_iter_free(iterator);
        g_variant_unref(reply);
        return seen;
    }
    // Each case starts with a desktop that has bound nothing for us.
    void SetUp() override { standIn("Forget"); }

    std::size_t countOf(const std::string& prefix) {
        const auto seen = calls();
        return static_cast<std::size_t>(std::count_if(
            seen.begin(), seen.end(), [&](const std::string& call) { return call.starts_with(prefix); }));
    }
};

// The stand-in's CreateSession requires an id: we register ours before anything else, and the
// shortcuts travel in the XDG trigger form. (The connection registers once: another case may
// have opened it on this desktop before.)
TEST_F(StandInPortal, ApplicationIdIsRegisteredFirstAndTriggersUseTheXdgForm) {
    NativeShortcutController shortcuts(executor, context.get());
    int presses = 0;
    shortcuts.onPressed = [&] { ++presses; };
    const std::size_t binds = countOf("BindShortcuts");
    shortcuts.registerShortcut("Option+Shift+Space");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return countOf("BindShortcuts") == binds + 1; }));
    const auto seen = calls();
    const auto registered = std::find(seen.begin(), seen.end(), "Register com.vell.app");
    ASSERT_NE(registered, seen.end());
    EXPECT_LT(registered, std::find(seen.begin(), seen.end(), "CreateSession"));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "BindShortcuts toggle-dictation=ALT+SHIFT+space"),
              seen.end());

    // Release reported: a second Activated before it is the key's repeat.
    for (const char* signal : {"Activate", "Deactivate", "Activate", "Activate", "Deactivate", "Activate"})
        standIn(signal, g_variant_new("(s)", "toggle-dictation"));
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return presses == 3; }));
    test::runFor(context.get(), 0.2);
    EXPECT_EQ(presses, 3);
}

TEST_F(StandInPortal, RefusedBindingIsReportedAsUnavailable) {
    standIn("RefuseBinding");
    NativeShortcutController shortcuts(executor, context.get());
    std::vector<bool> availability;
    shortcuts.onAvailabilityChanged = [&](bool available) { availability.push_back(available); };
    shortcuts.registerShortcut("Control+Option+D");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return !availability.empty(); }));
    EXPECT_EQ(availability, std::vector<bool>{false});
    EXPECT_FALSE(shortcuts.isHotKeyAvailable());

    // Asked again, the desktop binds it.
    shortcuts.registerShortcut("Control+Option+D");
    ASSERT_TRUE(test::runUntil(context.get(),
                               [&] { return countOf("BindShortcuts toggle-dictation=CTRL+ALT+d") >= 2; }));
}

// A portal that keeps what it bound (GNOME 48, Plasma 6) is asked to bind only what it lacks: both
// shortcuts together at the first start, nothing at a dictation nor at the next start.
TEST_F(StandInPortal, OnlyShortcutsTheDesktopLacksAreBoundAndNeverAtADictation) {
    const std::string both = "BindShortcuts cancel-dictation=ALT+x,toggle-dictation=ALT+space";
    const std::size_t sessions = countOf("CreateSession"), lists = countOf("ListShortcuts"),
                      binds = countOf("BindShortcuts"), bothBinds = countOf(both);
    for (std::size_t start = 1; start <= 2; ++start) {
        NativeShortcutController shortcuts(executor, context.get());
        NativeCancelShortcutMonitor monitor(executor, context.get());
        monitor.setShortcut("Option+X");
        monitor.bindAhead();
        shortcuts.registerShortcut("Option+Space");
        ASSERT_TRUE(test::runUntil(context.get(), [&] { return countOf("ListShortcuts") == lists + start; }));
        ASSERT_TRUE(test::runUntil(context.get(), [&] { return shortcuts.desktopKeys() == "ALT+space"; }));
        for (int dictation = 0; dictation < 2; ++dictation) {
            // As a dictation's start does.
            monitor.setShortcut("Option+X");
            EXPECT_TRUE(monitor.setActive(true));
            EXPECT_TRUE(monitor.setActive(false));
        }
        test::runFor(context.get(), 0.2);
    }
    EXPECT_EQ(countOf("CreateSession"), sessions + 2);
    EXPECT_EQ(countOf(both), bothBinds + 1) << testing::PrintToString(calls());
    EXPECT_EQ(countOf("BindShortcuts"), binds + 1);
}

// Bound with no key (another shortcut holds the keys): not ours until the user gives it one.
TEST_F(StandInPortal, ABindingWithoutAKeyIsUnavailableUntilTheUserGivesOne) {
    standIn("Taken", g_variant_new("(s)", "ALT+space"));
    NativeShortcutController shortcuts(executor, context.get());
    std::vector<bool> availability;
    int presses = 0;
    shortcuts.onAvailabilityChanged = [&](bool available) { availability.push_back(available); };
    shortcuts.onPressed = [&] { ++presses; };
    shortcuts.registerShortcut("Option+Space");
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return !availability.empty(); }));
    EXPECT_EQ(availability, std::vector<bool>{false});
    standIn("Activate", g_variant_new("(s)", "toggle-dictation"));
    standIn("Assign", g_variant_new("(ss)", "toggle-dictation", "CTRL+ALT+d"));
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return availability.size() == 2; }));
    EXPECT_TRUE(availability.back());
    EXPECT_EQ(shortcuts.desktopKeys(), "CTRL+ALT+d");
    standIn("Activate", g_variant_new("(s)", "toggle-dictation"));
    ASSERT_TRUE(test::runUntil(context.get(), [&] { return presses == 1; }));
    test::runFor(context.get(), 0.2);
    EXPECT_EQ(presses, 1) << "a press before the key was given";
}

// The paste keystroke through a RemoteDesktop keyboard session: the keys go to the portal as
// keysyms, and the restore token the desktop handed out is kept for the next session.
TEST_F(StandInPortal, PasteGoesThroughOneKeyboardSessionWhoseTokenIsKept) {
    ASSERT_EQ(DesktopFacilities::paste(), PasteFacility::remoteDesktopPortal);
    // A paste asks the desktop nothing: only a request of its own starts the session.
    EXPECT_EQ(PasteKeystroke::create(), nullptr);
    test::runFor(nullptr, 0.2);
    EXPECT_EQ(countOf("SelectDevices types=1 persist_mode=2 restore_token="), 0u);
    RemoteDesktopPaste::prepare();
    ASSERT_TRUE(test::runUntil(nullptr, [] { return RemoteDesktopPaste::ready(); }));
    EXPECT_EQ(test::readFile(RemoteDesktopPaste::tokenFile()), "token-1\n");
    EXPECT_EQ(test::modeOf(RemoteDesktopPaste::tokenFile()) & 0777, 0600u);

    for (int paste = 0; paste < 2; ++paste) {
        const auto keystroke = PasteKeystroke::create();
        ASSERT_NE(keystroke, nullptr);
        EXPECT_TRUE(keystroke->post());
    }
    auto seen = calls();
    std::erase_if(seen, [](const std::string& call) {
        return !call.starts_with("Keysym") && !call.starts_with("Select");
    });
    const std::vector<std::string> pressed{"Keysym 65507 1", "Keysym 118 1", "Keysym 118 0",
                                           "Keysym 65507 0"};
    std::vector<std::string> expected{"SelectDevices types=1 persist_mode=2 restore_token="};
    expected.insert(expected.end(), pressed.begin(), pressed.end());
    expected.insert(expected.end(), pressed.begin(), pressed.end());
    EXPECT_EQ(seen, expected);

    // The user ends the session: that paste fails, and the session asked for again starts with
    // the token.
    standIn("EndRemoteDesktop");
    EXPECT_FALSE(PasteKeystroke::create()->post());
    EXPECT_EQ(PasteKeystroke::create(), nullptr);
    RemoteDesktopPaste::prepare();
    ASSERT_TRUE(test::runUntil(nullptr, [] { return RemoteDesktopPaste::ready(); }));
    EXPECT_EQ(countOf("SelectDevices types=1 persist_mode=2 restore_token=token-1"), 1u);
    EXPECT_EQ(test::readFile(RemoteDesktopPaste::tokenFile()), "token-2\n");
}

// A process that outlives its session bus (each suite here has a private one) is served on the bus
// the environment names now: neither the portal connection nor the paste session of the bus before
// is kept for it.
TEST(PortalOnANewBus, ThePortalAndThePasteSessionFollowTheBus) {
    for (int bus = 1; bus <= 2; ++bus) {
        SCOPED_TRACE("bus " + std::to_string(bus));
        PortalDesktop desktop("GNOME", {{VELL_STAND_IN_PORTAL, "org.freedesktop.portal.Desktop"}},
                              std::map<std::string, std::string>{});
        EXPECT_EQ(DesktopFacilities::paste(), PasteFacility::remoteDesktopPortal);
        RemoteDesktopPaste::prepare();
        ASSERT_TRUE(test::runUntil(nullptr, [] { return RemoteDesktopPaste::ready(); }));
        const auto keystroke = PasteKeystroke::create();
        ASSERT_NE(keystroke, nullptr);
        EXPECT_TRUE(keystroke->post());
    }
}

} // namespace
} // namespace vell
