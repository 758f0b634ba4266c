// Health's Shortcuts line on Plasma 5.27's own stack, headless (kglobalaccel with KRunner holding
// Alt+Space, KDE's portal backend and the portal), under the real dictation controller and the
// shipped page: the desktop binds the dictation shortcut with no key, and a key the user then gives
// it in System Settings shows in the line while Health is on screen.

#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp" // the page's web view

#include "Page/NativeParityWebView.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kAlt = 0x08000000, kControl = 0x04000000, kMeta = 0x10000000;

// kglobalaccel, KDE's portal backend and the portal on a private session bus and in a runtime folder
// of their own, for the cases of one suite; the environment names them meanwhile.
class KdeShortcutsDesktop {
  public:
    KdeShortcutsDesktop() {
        const char* display = std::getenv("DISPLAY");
        const std::optional<std::string> previousDisplay =
            display ? std::optional<std::string>(display) : std::nullopt;
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_); // clears DISPLAY
        fs::create_directories(folder_ / "run");
        ::chmod((folder_ / "run").c_str(), 0700);
        environment_ =
            std::make_unique<test::ScopedEnvironment>(std::map<std::string, std::optional<std::string>>{
                {"XDG_CURRENT_DESKTOP", "KDE"},
                {"QT_QPA_PLATFORM", "offscreen"},
                // The facility choice reads it; nothing here talks to a compositor.
                {"WAYLAND_DISPLAY", "vell-test-no-compositor"},
                {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                {"DISPLAY", previousDisplay},
            });
        connection_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        for (const auto& [program, busName] :
             {std::pair{"/usr/bin/kglobalaccel5", "org.kde.kglobalaccel"},
              {"/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
               "org.freedesktop.impl.portal.desktop.kde"},
              {"/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop"}}) {
            ChildProcess::Options options;
            options.executable = program;
            programs_.push_back(std::make_unique<ChildProcess>(std::move(options)));
            const char* name = busName;
            if (!test::pumpUntil([&] { return hasOwner(name); }, std::chrono::seconds(60)))
                throw std::runtime_error(std::string(name) + " never came on the bus");
        }
    }
    ~KdeShortcutsDesktop() {
        g_object_unref(connection_);
        programs_.clear(); // killed and reaped
        environment_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    KdeShortcutsDesktop(const KdeShortcutsDesktop&) = delete;
    KdeShortcutsDesktop& operator=(const KdeShortcutsDesktop&) = delete;

    // A call of kglobalaccel's, as System Settings makes them, on the action named by component and
    // action id with their names as shown; `keys` in Qt's form.
    void setKeys(const char* method, const char* component, const char* action, const char* componentName,
                 const char* actionName, int keys, std::optional<guint32> flags = std::nullopt) {
        const gchar* id[] = {component, action, componentName, actionName, nullptr};
        GVariant* idValue = g_variant_new_strv(id, -1);
        const gint32 list[] = {keys};
        GVariant* keysValue = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, list, 1, sizeof(gint32));
        GVariant* parameters = flags ? g_variant_new("(@as@aiu)", idValue, keysValue, *flags)
                                     : g_variant_new("(@as@ai)", idValue, keysValue);
        GVariant* reply = call("/kglobalaccel", "org.kde.KGlobalAccel", method, parameters);
        ASSERT_NE(reply, nullptr) << method;
        g_variant_unref(reply);
    }
    void registerAction(const char* component, const char* action, const char* componentName,
                        const char* actionName) {
        const gchar* id[] = {component, action, componentName, actionName, nullptr};
        GVariant* reply = call("/kglobalaccel", "org.kde.KGlobalAccel", "doRegister",
                               g_variant_new("(@as)", g_variant_new_strv(id, -1)));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

  private:
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters) {
        return g_dbus_connection_call_sync(connection_, "org.kde.kglobalaccel", path, interface, method,
                                           parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                                           nullptr);
    }
    bool hasOwner(const char* name) {
        GVariant* reply =
            g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    test::TemporaryFolder folder_;
    GTestDBus* bus_ = nullptr;
    std::unique_ptr<test::ScopedEnvironment> environment_;
    GDBusConnection* connection_ = nullptr;
    std::vector<std::unique_ptr<ChildProcess>> programs_;
};

class KdeHealthShortcutLine : public test::ControllerFixture {
  protected:
    static void SetUpTestSuite() {
        test::ensureGtk(); // on the X server scripts/test started, before the bus clears DISPLAY
        desktop = new KdeShortcutsDesktop();
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    static inline KdeShortcutsDesktop* desktop = nullptr;

    ~KdeHealthShortcutLine() override {
        view_.reset();
        if (window_) gtk_widget_destroy(window_);
        test::pumpFor(std::chrono::milliseconds(50));
    }

    json page(const std::string& body) {
        const test::PageCall call = test::callInPage(view_->widget(), body);
        EXPECT_FALSE(call.error) << *call.error << "\nin: " << body;
        return call.json ? json::parse(*call.json) : json();
    }

    // The installed page over the controller, once it has heard from it.
    void openPage() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 900, 700);
        NativeParityWebView::Options options;
        options.resourceFolder = fs::path(VELL_APP_DIR) / "share";
        options.logError = [](const std::string& line) { ADD_FAILURE() << line; };
        view_ =
            std::make_unique<NativeParityWebView>(controller, test::processExecutor(), std::move(options));
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        gtk_widget_show_all(window_);
        ASSERT_TRUE(test::pumpUntil([&] {
            test::pumpFor(std::chrono::milliseconds(50));
            return page("const line = document.getElementById('shortcut-line');"
                        "return document.readyState === 'complete' && !!line && line.textContent !== '';") ==
                   true;
        }));
    }

    // Health's Shortcuts line as shown; empty while Health is not on screen or has no such line.
    std::string shortcutsLine() {
        const json line = page(R"JS(
const panel = document.getElementById("tab-system");
if (panel.hidden) return "";
for (const term of document.querySelectorAll("#health dt"))
  if (term.textContent === "Shortcuts") return term.nextElementSibling.textContent;
return "";)JS");
        return line.is_string() ? line.get<std::string>() : "";
    }

    GtkWidget* window_ = nullptr;
    std::unique_ptr<NativeParityWebView> view_;
};

TEST_F(KdeHealthShortcutLine, FollowsAKeyTheUserGivesTheDictationShortcutWhileHealthIsShown) {
    // A stand-in for KRunner: its launcher's shortcut on Alt+Space, as Plasma ships it
    // (SetPresent | NoAutoloading: the keys given, held).
    desktop->registerAction("org.kde.krunner", "_launch", "KRunner", "KRunner");
    desktop->setKeys("setShortcut", "org.kde.krunner", "_launch", "KRunner", "KRunner", kAlt | 0x20, 6u);

    start(); // the dictation shortcut on Alt+Space, the default
    ASSERT_TRUE(
        test::pumpUntil([&] { return !logRecords("shortcut_unbound").empty(); }, std::chrono::seconds(60)))
        << "the desktop never bound the dictation shortcut without a key";
    const std::optional<std::string> unbound = controller->unboundShortcutText();
    ASSERT_TRUE(unbound);

    openPage();
    ASSERT_EQ(page("document.querySelector('.tab[data-tab=\"system\"]').click(); return true;"), true);
    std::string line;
    ASSERT_TRUE(test::pumpUntil([&] {
        test::pumpFor(std::chrono::milliseconds(20));
        return (line = shortcutsLine()).find(*unbound) != std::string::npos;
    })) << "Health's Shortcuts line: "
        << line;

    // The user gives it Meta+Ctrl+D in System Settings, as its Shortcuts page does, with Health
    // left on screen.
    desktop->setKeys("setForeignShortcut", "Quendle", "toggle-dictation", "Quendle",
                     "Start or stop dictation", kMeta | kControl | 'D');
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            test::pumpFor(std::chrono::milliseconds(20));
            line = shortcutsLine();
            return !line.empty() && line.find(*unbound) == std::string::npos;
        },
        std::chrono::seconds(60)))
        << "Health's Shortcuts line still says: " << line;
    EXPECT_FALSE(controller->unboundShortcutText());
}

} // namespace
} // namespace vell
