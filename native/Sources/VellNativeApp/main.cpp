// The application's entry: one GTK application, one controller per user, the main window.

#include "Application/ApplicationRenameMigration.hpp"
#include "Application/MainWindowSize.hpp"
#include "Application/NativeBrand.hpp"
#include "Application/NativeMenuBarItem.hpp"
#include "Application/NativeParityMenuBarContent.hpp"
#include "Application/StatusNotifierHost.hpp"
#include "Application/VellApplicationDelegate.hpp"
#include "Application/XEmbedTray.hpp"
#include "Base/ApplicationFolder.hpp"
#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Clock.hpp"
#include "Controller/NativeParityController.hpp"
#include "Legal/VellLegalStore.hpp"
#include "Page/NativeParityWebView.hpp"
#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Startup/NativeLaunchAtLoginController.hpp"
#include "Startup/SystemLaunchAtLoginService.hpp"
#include "Store/VellDataStore.hpp"
#include "Support/VellSupportLog.hpp"
#include "Updates/VellUpdateController.hpp"
#include "VellPlatform/Updates/UpdateRelaunch.hpp"
#include "X11Display/X11Connection.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#if defined(VELL_ADDRESS_SANITIZER)
// Sanitizer builds: GTK, WebKit, fontconfig and the accessibility bridge keep process-lifetime
// caches that the leak checker reports at exit; our own code is still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libgtk-3\nleak:libgdk-3\n"
           "leak:libfontconfig\nleak:libpango\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\n"
           "leak:libcairo\nleak:libharfbuzz\nleak:libatk\nleak:libX11\nleak:libepoxy\nleak:libpixman\n"
           "leak:libgdk_pixbuf\nleak:libsoup-3\nleak:libdbus-1\nleak:libatk-bridge\n";
}
#endif

namespace {

using namespace vell;

// The main thread's executor lives as long as the process: work still running on another thread
// when the application quits (a data-store read, a memory-pressure reading) posts its result after
// main has returned, into a queue that is never run.
MainExecutor& mainExecutor() {
    static MainExecutor* const executor = new MainExecutor();
    return *executor;
}

struct Application {
    GMainLoop* loop = nullptr;
    MainExecutor& executor = mainExecutor();
    std::unique_ptr<VellApplicationDelegate> delegate;
    std::shared_ptr<NativeParityController> model;
    std::unique_ptr<NativeParityWebView> webView;
    std::unique_ptr<NativeMenuBarItem> menuBar;
    std::unique_ptr<NativeParityMenuBarContent> menuBarContent;
    GtkWidget* window = nullptr;
    bool terminating = false;
    // Said once a run: without a tray there is no other way back to a closed window.
    bool trayNoticeShown = false;
    GtkWidget* trayNotice = nullptr;
    VellApplicationDelegate::InstanceRequest request = VellApplicationDelegate::InstanceRequest::activate;

    void terminate() {
        if (terminating) return;
        terminating = true;
        if (trayNotice) gtk_widget_destroy(trayNotice);
        trayNotice = nullptr;
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        g_main_loop_quit(loop);
    }

    // Leaves once the main loop runs: a copy that has nothing to do here.
    void terminateSoon() {
        g_idle_add(
            +[](gpointer data) -> gboolean {
                static_cast<Application*>(data)->terminate();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Every quit (signal or the controller's own) goes through the delegate.
    void requestTermination() {
        switch (delegate->applicationShouldTerminate()) {
        case VellApplicationDelegate::TerminateReply::now:
            terminate();
            break;
        case VellApplicationDelegate::TerminateReply::later:
            break;
        case VellApplicationDelegate::TerminateReply::cancel:
            break;
        }
    }

    // The page lives while the window is shown. Closing the window only hides it (the
    // application stays in the menu bar), but the web view goes with it: its web process holds
    // far more memory than the rest of the application, and the page loads again in a moment
    // when the window is shown next, as the content of a window made anew would.
    void attachWebView() {
        if (webView || terminating || !model) return;
        webView = std::make_unique<NativeParityWebView>(model, executor);
        gtk_container_add(GTK_CONTAINER(window), webView->widget());
        gtk_widget_show(webView->widget());
    }

    void releaseWebView() {
        if (!webView || terminating) return;
        gtk_container_remove(GTK_CONTAINER(window), webView->widget());
        webView.reset();
    }

    // The window is made at launch but shown only when `show`: a start by the desktop's binding for
    // a dictation command leaves the user where they are. The page comes with the controller, or
    // when the window first shows after it.
    void makeMainWindow(bool show) {
        setWindowIcons();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Quendle");
        gtk_window_set_role(GTK_WINDOW(window), "vell-main");
        gtk_widget_set_name(window, "vell-main");
        MainWindowSize::apply(GTK_WINDOW(window));
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        // Closing the window hides it; the application keeps running in the menu bar.
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) {
                             gtk_widget_hide(widget);
                             static_cast<Application*>(data)->windowClosed();
                             return gboolean(TRUE);
                         }),
                         this);
        // Every way of showing the window again (menu, second copy, legal flow) passes here.
        g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<Application*>(data)->attachWebView();
                         }),
                         this);
        g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<Application*>(data)->releaseWebView();
                         }),
                         this);
        g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* self = static_cast<Application*>(data);
                             self->delegate->controller = self->model;
                         }),
                         this);
        // Each time the window becomes active the page gets the permissions afresh: the user may
        // have changed them elsewhere meanwhile.
        g_signal_connect(window, "notify::is-active",
                         G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                             auto* self = static_cast<Application*>(data);
                             if (gtk_window_is_active(GTK_WINDOW(object)) && self->model)
                                 self->model->refreshSystemPermissions();
                         }),
                         this);
        if (show) gtk_widget_show_all(window);
    }

    // Every window of the application (the main window, notices, the legal reader) shows the
    // brand in task bars and window switchers. Wayland compositors take the icon from the
    // desktop entry named by the application's identifier instead.
    static void setWindowIcons() {
        GList* list = nullptr;
        const std::vector<NativeBrand::Image> icons = NativeBrand::windowIcons();
        for (const NativeBrand::Image& icon : icons)
            list = g_list_append(list, icon.get());
        if (list) gtk_window_set_default_icon_list(list);
        g_list_free(list);
    }

    // With no panel showing the menu-bar item (a desktop without one, or its panel gone), the
    // closed window would leave the application running unseen: say once how to come back. A
    // system tray of the older kind shows the item's status icon.
    void windowClosed() {
        if (trayNoticeShown || terminating) return;
        if (XEmbedTray::present()) return;
        StatusNotifierHost::askRegistered([this](bool registered) {
            if (registered || trayNoticeShown || terminating) return;
            if (menuBar && menuBar->shownOnAPanel()) return;       // a panel took the item meanwhile
            if (!window || gtk_widget_get_visible(window)) return; // shown again meanwhile
            trayNoticeShown = true;
            showTrayNotice();
        });
    }
    void showTrayNotice();

    void handleRequest(VellApplicationDelegate::InstanceRequest request);
    void warnAboutLegacyApplicationCopy();
    void launch();
    void scheduleFinishLaunch();
    void finishLaunch();

    // No window shown at launch: started by a dictation command with nothing for the user to do.
    bool quietStart = false;
    gulong launchAfterDraw = 0;
    bool finishScheduled = false;
};

void showInFileManager(const std::filesystem::path& path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        g_free(uri);
    }
    g_object_unref(bus);
}

void Application::warnAboutLegacyApplicationCopy() {
    const std::filesystem::path current = ApplicationFolder::binDirectory().parent_path();
    const auto copies = ApplicationRenameMigration::legacyCopies(
        current, NativeLaunchAtLoginController::applicationsFolders(),
        VellApplicationDelegate::applicationIdentifier);
    if (copies.empty()) return;
    auto* copy = new std::filesystem::path(copies.front());
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            const auto& path = *static_cast<std::filesystem::path*>(data);
            GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                                      GTK_BUTTONS_NONE, "Remove the old Vell application");
            const std::string detail =
                "Quendle found another copy at " + path.string() +
                ". Quit that copy, then move only its \"Vell\" folder to the trash. Do not use an "
                "uninstaller and do not delete ~/.local/share/com.vell.app: your history, models and "
                "settings stay there for Quendle.";
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", detail.c_str());
            gtk_dialog_add_button(GTK_DIALOG(alert), "Show in Folder", GTK_RESPONSE_ACCEPT);
            gtk_dialog_add_button(GTK_DIALOG(alert), "Later", GTK_RESPONSE_CANCEL);
            gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_ACCEPT);
            gtk_widget_set_name(alert, "vell-legacy-warning");
            const gint response = gtk_dialog_run(GTK_DIALOG(alert));
            gtk_widget_destroy(alert);
            if (response == GTK_RESPONSE_ACCEPT) showInFileManager(path);
            return G_SOURCE_REMOVE;
        },
        copy, +[](gpointer data) { delete static_cast<std::filesystem::path*>(data); });
}

void Application::launch() {
    {
        NativeLaunchAtLoginController launchAtLogin(std::make_shared<SystemLaunchAtLoginService>(),
                                                    UserDefaults::standard());
        launchAtLogin.unregisterIfNotInstalled();
    }
    // A dictation command that comes this late is one the user has given up on: neither handed
    // to the running copy nor, with none running, made the running copy (which would start a
    // dictation and keep the lock from the next start).
    if (request != VellApplicationDelegate::InstanceRequest::activate) {
        const std::optional<double> age = VellApplicationDelegate::processAge();
        if (age && *age > VellApplicationDelegate::staleRequestSeconds) {
            VellSupportLog::shared()->record(
                "stale_request_dropped", "notice",
                {{"request", VellApplicationDelegate::requestWord(request)},
                 {"age_ms", std::to_string(static_cast<long long>(*age * 1000))}});
            // The process ends next: its record must be written first.
            VellSupportLog::shared()->ensureDirectory();
            terminateSoon();
            return;
        }
    }
    if (!delegate->acquireSingleInstanceLock()) {
        // Another copy runs for this user: bring it forward and leave without building anything
        // (a second controller would fail its shortcut grab and rewrite the user's shortcut).
        // Its own request shows a hidden window too; the window list serves a copy that does not
        // listen. A dictation request goes to it alone and brings nothing forward.
        if (request != VellApplicationDelegate::InstanceRequest::activate)
            VellApplicationDelegate::sendRequest(request);
        else if (!VellApplicationDelegate::requestActivation())
            VellApplicationDelegate::activateExistingVell();
        terminateSoon();
        return;
    }
    // Started by a dictation command (a desktop's key binding with no copy running): the user is in
    // another application and keeps the keyboard there. The window shows only where the user must
    // act first: terms not yet accepted show it now; a speech model found missing when the
    // dictation starts shows it with the reason (presentMainWindow).
    quietStart = request != VellApplicationDelegate::InstanceRequest::activate &&
                 VellLegalStore::bundled().onboardingAccepted();
    makeMainWindow(!quietStart);
    if (quietStart) {
        finishLaunch();
        return;
    }
    // The window comes first: the controller asks the desktop portal what it serves (in a Wayland
    // session), and a desktop that starts the portal service only then takes seconds to answer.
    // The rest of the launch runs once the window has drawn its first frame.
    launchAfterDraw =
        g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) {
                                   static_cast<Application*>(data)->scheduleFinishLaunch();
                                   return gboolean(FALSE);
                               }),
                               this);
    // A window that never draws (no compositor answers) does not hold the application back.
    g_timeout_add_seconds(
        2,
        +[](gpointer data) -> gboolean {
            static_cast<Application*>(data)->scheduleFinishLaunch();
            return G_SOURCE_REMOVE;
        },
        this);
}

void Application::scheduleFinishLaunch() {
    if (launchAfterDraw != 0 && window) {
        g_signal_handler_disconnect(window, launchAfterDraw);
        launchAfterDraw = 0;
    }
    if (finishScheduled) return;
    finishScheduled = true;
    // After this turn of the main loop, which hands the frame to the display server.
    g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer data) -> gboolean {
            static_cast<Application*>(data)->finishLaunch();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Application::finishLaunch() {
    if (terminating || model) return;
    NativeParityController::Options options;
    // An installed update relaunches only after the quit's clean-up, as a quit would end.
    options.makeUpdates = [this](Executor& mainExecutor) {
        VellUpdateController::Environment environment = VellUpdateController::mainEnvironment();
        environment.relaunch = [this, folder = environment.applicationFolder] {
            delegate->relaunchAfterQuit([folder] {
                // Waits for the support log's queued records, which the exec would lose.
                VellSupportLog::shared()->ensureDirectory();
                UpdateRelaunch::execute(folder, UpdateRelaunch::currentArguments());
            });
        };
        return VellUpdateController::create(mainExecutor, std::move(environment));
    };
    model = NativeParityController::create(executor, SystemTimerService::uptime(), SystemClock::shared(),
                                           std::move(options));
    model->requestTermination = [this] { requestTermination(); };
    model->presentMainWindow = [this] {
        if (window) NativeParityMenuBarContent::presentWindow(window);
    };
    delegate->replyToApplicationShouldTerminate = [this] { terminate(); };
    if (gtk_widget_get_visible(window)) attachWebView();
    // A quiet start's dictation has workers to end at a quit too, window or not.
    delegate->controller = model;
    menuBar = std::make_unique<NativeMenuBarItem>();
    // A panel that shows the item after all (one started late, or come back) makes the notice
    // that no panel shows it untrue: it goes.
    menuBar->shownOnAPanelChanged = [this](bool shown) {
        if (!shown || !trayNotice) return;
        gtk_widget_destroy(trayNotice);
        trayNotice = nullptr;
    };
    model->addObserver([this] { menuBar->setPhase(model->sessionCoordinator().lifecycle().phase()); });
    menuBarContent = std::make_unique<NativeParityMenuBarContent>(
        model,
        [this] {
            if (window) NativeParityMenuBarContent::presentWindow(window);
        },
        *menuBar);
    delegate->listenForRequests(
        [this](VellApplicationDelegate::InstanceRequest request) { handleRequest(request); });
    // Started by the dictation shortcut's command: that press is the user's first dictation (or, with
    // the terms still to accept, asks for them in the page and starts nothing).
    if (request == VellApplicationDelegate::InstanceRequest::toggleDictation)
        model->toggleRecordingAtLaunch();
    warnAboutLegacyApplicationCopy();
}

void Application::showTrayNotice() {
    const std::string executable = (ApplicationFolder::binDirectory() / "VellNative").string();
    std::string detail = "No panel on this desktop shows Quendle's icon, so there is no tray to open the "
                         "window from. To open it again, start Quendle again (" +
                         executable + ").";
    if (const std::optional<std::string> keys = model ? model->shortcutKeysText() : std::nullopt)
        detail += " " + *keys + " still starts and stops a dictation.";
    else if (const std::optional<std::string> unbound = model ? model->unboundShortcutText() : std::nullopt)
        detail += " " + *unbound;
    GtkWidget* notice = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "Quendle is still running");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(notice), "Quendle is still running");
    // Nothing else quits the application here: the menu that would is not shown anywhere.
    gtk_dialog_add_button(GTK_DIALOG(notice), "_Quit Quendle", GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(notice), "_Keep Running", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(notice), GTK_RESPONSE_ACCEPT);
    // Named for the window presentation, which dismisses it on KWin when a window comes forward.
    gtk_widget_set_name(notice, "vell-tray-notice");
    g_signal_connect(notice, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         auto* self = static_cast<Application*>(data);
                         if (self->trayNotice == widget) self->trayNotice = nullptr;
                     }),
                     this);
    g_signal_connect(notice, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         auto* self = static_cast<Application*>(data);
                         self->trayNotice = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                         if (response == GTK_RESPONSE_REJECT) self->requestTermination();
                     }),
                     this);
    trayNotice = notice;
    gtk_window_present(GTK_WINDOW(notice));
}

// A later copy's request: the window, or the dictation shortcut and cancel shortcut pressed
// where the desktop runs our command for them.
void Application::handleRequest(VellApplicationDelegate::InstanceRequest request) {
    switch (request) {
    case VellApplicationDelegate::InstanceRequest::activate:
        if (window) NativeParityMenuBarContent::presentWindow(window);
        return;
    case VellApplicationDelegate::InstanceRequest::toggleDictation:
        if (model && model->shortcuts && model->shortcuts->onPressed) model->shortcuts->onPressed();
        return;
    case VellApplicationDelegate::InstanceRequest::cancelDictation:
        // As the cancel keys: only while a dictation has the cancel shortcut armed.
        if (model && model->cancelShortcutMonitor && model->cancelShortcutMonitor->isActive() &&
            model->cancelShortcutMonitor->onMatch)
            model->cancelShortcutMonitor->onMatch();
        return;
    }
}

gboolean onSignal(gpointer data) {
    static_cast<Application*>(data)->requestTermination();
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    // The window's class names the application, which is how a second copy finds the first.
    g_set_prgname(VellApplicationDelegate::applicationIdentifier);
    Application application;
    application.request = VellApplicationDelegate::requestFromArguments(argc, argv);
    application.delegate =
        std::make_unique<VellApplicationDelegate>(application.executor, SystemTimerService::uptime());
    // GTK without GtkApplication: its start-up registers with the session and sets up the portal's
    // Inhibit interface, which has the bus start the portal service (seconds when cold, in any
    // session) before the first window. Nothing here needs what it adds: the single instance is our
    // own lock and socket, and the program name above names the windows.
    if (!gtk_init_check(nullptr, nullptr)) {
        g_printerr("Quendle could not open the display.\n");
        return 1;
    }
#ifdef GDK_WINDOWING_X11
    // Our windows on the X server (an X11 session, or GTK on XWayland): its stalls stop them anyway,
    // and the key grabs and the clipboard wait on it as they always have.
    X11Connection::setWindowsOnServer(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
#endif
    application.loop = g_main_loop_new(nullptr, FALSE);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, onSignal, &application);
    g_idle_add(
        +[](gpointer data) -> gboolean {
            static_cast<Application*>(data)->launch();
            return G_SOURCE_REMOVE;
        },
        &application);
    g_main_loop_run(application.loop);
    if (application.window) gtk_widget_destroy(application.window);
    application.webView.reset();
    application.menuBarContent.reset();
    application.menuBar.reset();
    // A store operation started just before the quit (a settings read) still runs on the store's
    // thread: it ends before the process does, not while exit tears down static data it reads.
    const std::shared_ptr<VellDataStore> store = application.model ? application.model->dataStore : nullptr;
    application.model.reset();
    if (store) (void)store->waitForQueuedWork(std::chrono::seconds(10));
    g_main_loop_unref(application.loop);
    return 0;
}
