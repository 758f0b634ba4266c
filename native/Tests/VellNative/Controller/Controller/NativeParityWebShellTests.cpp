/*
 * Checks the commands a web page can send to the controller: exact names, argument types, replies,
 * and what a refused or failed command leaves as it was. Most tests call invoke directly, pump the
 * main loop until the task is done and compare the value or error text. Launches outside the
 * process are read from a file that a recording default application writes. One test runs a fake
 * file manager on a private message bus, on its own thread because the caller blocks the main one.
 * The last test sends its commands through a loaded page's script bridge.
 */
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityWebView.hpp"
#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Recording/NativePermissionCoordinator.hpp"
#include "Recording/NativeShortcutController.hpp"

#include "EventPage.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::pumpFor;
using test::pumpUntil;
using test::sessionAt;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;

using test::kInvalid;
// One sentence for a missing, mistyped, relative or unregistered path, so the reply does not tell
// which it was.
const std::string kUnavailable = "This file is unavailable. Export it again to show it in your file manager.";

// What the page would receive: the value, or the rejection's sentence.
struct CommandReply {
    // One of the two is set. A command that answers null has a value holding JSON null, which
    // differs from having no value, so expectReply can tell a null answer from a rejection.
    std::optional<json> value;
    std::optional<std::string> error;
};

class WebShellCommandsTest : public test::ControllerFixture {
  protected:
    // Starts the command on the process executor and pumps until it is done. result() rethrows
    // what the command threw, and the exception's text becomes the error.
    CommandReply call(const std::string& command, json arguments = json::object()) {
        Task<json> task = controller->invoke(command, std::move(arguments));
        spawn(test::processExecutor(), task);
        EXPECT_TRUE(pumpUntil([&] { return task.isDone(); })) << command << " never answered";
        try {
            return {task.result(), std::nullopt};
        } catch (const std::exception& error) {
            return {std::nullopt, std::string(error.what())};
        }
    }
    static CommandReply value(json v) { return {std::move(v), std::nullopt}; }
    static CommandReply error(std::string text) { return {std::nullopt, std::move(text)}; }

    // Lies in the shared desktop folder and not in the test's own, so tests remove it before the
    // command whose launch they look for.
    fs::path opened() const { return test::desktopFolder() / "opened"; }
    // What the recording default application was started with, once it has written.
    std::string openedWith() {
        // Waits for content and not just for the file, which can exist before anything is in it.
        // Gives an empty string after 20 seconds without a launch.
        if (!pumpUntil([&] { return fs::exists(opened()) && !test::readFile(opened()).empty(); },
                       std::chrono::seconds(20)))
            return "";
        // Gives a writer that is still busy time to finish before the whole text is read.
        pumpFor(std::chrono::milliseconds(100));
        return test::readFile(opened());
    }

    // True when no cancellation, toggle, start or transcription is under way. The toggle test
    // waits for this between cases, so that work left over from one cannot add log lines to the
    // next.
    bool settled() const {
        return !controller->cancellationTask && !controller->toggling && !controller->startingTask &&
               !controller->transcriptionTask;
    }
    // Counts the log records of recording commands. Ignored and cancelled requests are among the
    // events, so a rise shows that a command got through, not that a recording began.
    std::size_t recordingCommandLines() {
        static const std::set<std::string> events = {"recording_requested", "recording_stop_requested",
                                                     "recording_cancel_requested",
                                                     "recording_request_ignored", "recording_cancelled"};
        std::size_t count = 0;
        for (const json& record : logRecords())
            if (events.contains(record.value("event", ""))) ++count;
        return count;
    }
};

void expectReply(const CommandReply& got, const CommandReply& want) {
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.value, want.value);
}

TEST_F(WebShellCommandsTest, NamesMatchExactlyAndUnknownOrLaterCommandsAreUnsupported) {
    start();
    // Names are compared as sent, with no trimming or case folding. One trailing space is enough
    // to miss, and the reply repeats the name with that space.
    for (const std::string name :
         {"Active_Shortcut", "ACTIVE_SHORTCUT", "active_shortcut ", "", "Native_Request", "Export_History",
          "Update_Status", "legal_status ", "write_diagnostics "}) {
        SCOPED_TRACE(name);
        expectReply(call(name), error("Quendle does not support " + name + " in this build."));
    }
    // The exact spelling answers, which shows that the refusals above came from the names alone.
    expectReply(call("active_shortcut"), value(*controller->activeShortcut));
}

TEST_F(WebShellCommandsTest, ArgumentsMustBePresentWithTheirTypes) {
    start();
    // The settings text, the shortcut and the absence of the opened file are the state that must
    // be unchanged after the loop.
    const std::string before = test::readFile(settingsFile());
    const std::optional<std::string> shortcut = controller->activeShortcut;
    fs::remove(opened());
    struct Case {
        std::string command;
        json arguments;
        CommandReply reply;
    };
    // The sound "none" is the one accepted case. A key in the wrong case, such as soundid, counts
    // as missing. "Banana+Space" has the right type, so it passes the argument check and is
    // refused with the shortcut error's own text. The settings file exists but was never
    // registered as an export, so revealing it is refused like a relative path.
    const std::vector<Case> cases = {
        {"preview_recording_sound", json::object(), error(kInvalid)},
        {"preview_recording_sound", {{"soundID", 1}}, error(kInvalid)},
        {"preview_recording_sound", {{"soundID", nullptr}}, error(kInvalid)},
        {"preview_recording_sound", {{"soundid", "glass"}}, error(kInvalid)},
        {"preview_recording_sound", {{"soundID", "none"}}, value(nullptr)},
        {"set_shortcut", json::object(), error(kInvalid)},
        {"set_shortcut", {{"shortcut", 42}}, error(kInvalid)},
        {"set_shortcut", {{"shortcut", true}}, error(kInvalid)},
        {"set_shortcut", json::array({"Control+Space"}), error(kInvalid)},
        {"set_shortcut",
         {{"shortcut", "Banana+Space"}},
         error(std::string(ShortcutError::unsupportedDescription))},
        {"open_url", json::object(), error(kInvalid)},
        {"open_url", {{"url", 7}}, error(kInvalid)},
        {"open_url", {{"url", "file:///etc/passwd"}}, error(kInvalid)},
        {"open_url", {{"url", "javascript:alert(1)"}}, error(kInvalid)},
        {"open_url", {{"url", "ftp://example.com/a"}}, error(kInvalid)},
        {"reveal_in_finder", json::object(), error(kUnavailable)},
        {"reveal_in_finder", {{"path", 3}}, error(kUnavailable)},
        {"reveal_in_finder", {{"path", settingsFile().string()}}, error(kUnavailable)},
        {"reveal_in_finder", {{"path", "relative/file.txt"}}, error(kUnavailable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments.dump());
        expectReply(call(c.command, c.arguments), c.reply);
    }
    // Nothing was opened, registered or saved by a refused command.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(opened()));
    EXPECT_EQ(controller->activeShortcut, shortcut);
    EXPECT_EQ(test::readFile(settingsFile()), before);
}

TEST_F(WebShellCommandsTest, ReadOnlyRowsAndTheRecoveryMessageOnce) {
    start();
    controller->shortcutRecoveryMessage = "Your shortcut was replaced.";
    // The test's X server offers XTEST, and the microphone is never a per-application right here.
    const std::vector<std::pair<std::string, CommandReply>> cases = {
        {"shortcut_recovery_message", value("Your shortcut was replaced.")},
        {"shortcut_recovery_message", value(nullptr)},
        {"accessibility_ok", value(true)},
        {"auto_paste_permission_status", value(json{{"accessibility", true}, {"canAutoPaste", true}})},
        {"request_auto_paste_permission", value(true)},
        {"cancel_shortcut_permission_status", value(true)},
        {"microphone_ok", value(true)},
        {"microphone_permission_status", value("granted")},
        {"native_onboarding_complete", value(false)},
        {"open_accessibility_settings", value(nullptr)},
        {"open_input_monitoring_settings", value(nullptr)},
        {"cancel_recording", value(nullptr)},
    };
    for (const auto& [command, reply] : cases) {
        SCOPED_TRACE(command);
        expectReply(call(command), reply);
    }
    // Having no shortcut is a normal answer of null, not an error.
    controller->activeShortcut.reset();
    expectReply(call("active_shortcut"), value(nullptr));
}

// The page offers the sound settings exactly when a program for them is on PATH.
TEST_F(WebShellCommandsTest, MicrophoneSettingsAreAvailableOnlyWithASoundSettingsProgram) {
    start();
    const char* previous = ::getenv("PATH");
    // Copied, because the pointer from getenv may no longer hold the old text once setenv has
    // changed the variable.
    const std::string kept = previous ? previous : "";
    const fs::path bin = folder / "bin";
    // With this empty folder as the whole PATH, programs installed on the machine cannot affect
    // the first answer.
    fs::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    expectReply(call("microphone_settings_available"), value(false));
    test::writeFile(bin / "pavucontrol", "#!/bin/sh\nexit 0\n");
    // Adds the execute permission, which a newly written file normally lacks and a search for
    // programs looks for.
    fs::permissions(bin / "pavucontrol", fs::perms::owner_all);
    expectReply(call("microphone_settings_available"), value(true));
    ::setenv("PATH", kept.c_str(), 1);
}

TEST_F(WebShellCommandsTest, TrustIsReadAfreshWithoutADisplay) {
    // The controller starts while the display works, and DISPLAY is changed under it afterwards.
    // An answer remembered from the start would show up as a wrong true.
    start();
    ::setenv("DISPLAY", ":7391", 1);
    expectReply(call("accessibility_ok"), value(false));
    expectReply(call("auto_paste_permission_status"),
                value(json{{"accessibility", false}, {"canAutoPaste", false}}));
    expectReply(call("cancel_shortcut_permission_status"), value(false));
    expectReply(call("request_cancel_shortcut_permission"), value(false));
    ::setenv("DISPLAY", server.name().c_str(), 1);
    // Back to true with the same controller, so the failed reads were not remembered either.
    expectReply(call("accessibility_ok"), value(true));
}

TEST_F(WebShellCommandsTest, ToggleIntentsNeverReverseTheOtherState) {
    start();
    // stage and toggling are the state before the command, and toggles says whether the command
    // may act on it.
    struct Case {
        Stage stage;
        bool toggling;
        json arguments;
        bool toggles;
    };
    const json none = json::object();
    // In these cases "start" acts only from idle with no toggle running, and "stop" only from
    // listening or recovering; starting refuses both. A string that is neither, such as "Start" or
    // "bogus", does nothing, while the number 1 is treated like no intent at all.
    const std::vector<Case> cases = {
        {Stage::idle, false, {{"intent", "start"}}, true},
        {Stage::idle, true, {{"intent", "start"}}, false},
        {Stage::idle, false, {{"intent", "stop"}}, false},
        {Stage::idle, false, {{"intent", "Start"}}, false},
        {Stage::idle, false, {{"intent", "bogus"}}, false},
        {Stage::starting, false, {{"intent", "start"}}, false},
        {Stage::listening, false, {{"intent", "start"}}, false},
        {Stage::listening, false, {{"intent", "stop"}}, true},
        {Stage::recovering, false, {{"intent", "stop"}}, true},
        {Stage::starting, false, {{"intent", "stop"}}, false},
        // Absent or not a string: a plain toggle.
        {Stage::listening, false, none, true},
        {Stage::listening, false, {{"intent", 1}}, true},
        {Stage::idle, false, none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Stage(c.stage).rawValue()) + " " + c.arguments.dump() +
                     (c.toggling ? " toggling" : ""));
        controller->setSessionCoordinator(sessionAt(c.stage, controller->settings));
        controller->toggling = c.toggling;
        // Taken anew for each case, since the log keeps growing through the loop.
        const std::size_t before = recordingCommandLines();
        // The reply is null whether or not anything was toggled, so the log and the stage have to
        // tell the cases apart.
        expectReply(call("toggle_listening", c.arguments), value(nullptr));
        // One case sets this by hand with no toggle running that would clear it, and settled waits
        // for it to be false.
        controller->toggling = false;
        if (c.toggles) {
            EXPECT_TRUE(pumpUntil([&] { return recordingCommandLines() > before; }));
        } else {
            // There is no event to wait for when nothing should happen, so the loop runs for a
            // fixed time before count and stage are compared.
            pumpFor(std::chrono::milliseconds(300));
            EXPECT_EQ(recordingCommandLines(), before);
            EXPECT_EQ(controller->sessionCoordinator().stage(), c.stage);
        }
        // Only the toggle is at issue here: whatever it started is cancelled, not finished.
        controller->cancelRecording();
        // An assertion, because a later case would start from a wrong state if this one were still
        // busy.
        ASSERT_TRUE(pumpUntil([&] { return settled(); }));
    }
}

TEST_F(WebShellCommandsTest, TheCancelShortcutIsArmedForARunningDictationOnlyWhenGranted) {
    start();
    controller->settings.cancelShortcut = "Control+Option+K";
    // The permission is granted, but with no dictation running there is nothing to cancel, so the
    // monitor stays off.
    expectReply(call("request_cancel_shortcut_permission"), value(true));
    EXPECT_FALSE(controller->cancelShortcutMonitor->isActive());

    controller->setSessionCoordinator(sessionAt(Stage::listening, controller->settings));
    // The same command with a listening session arms the monitor with the shortcut from the
    // settings.
    expectReply(call("request_cancel_shortcut_permission"), value(true));
    EXPECT_TRUE(controller->cancelShortcutMonitor->isActive());
    EXPECT_EQ(controller->cancelShortcutMonitor->shortcut(), "Control+Option+K");
    // Switched off by hand, as the session was only put in place and no dictation will end it.
    controller->cancelShortcutMonitor->setActive(false);
}

TEST_F(WebShellCommandsTest, ASetShortcutIsRegisteredRememberedAndSavedAndARefusalChangesNothing) {
    start();
    const std::optional<std::string> first = controller->activeShortcut;
    ASSERT_TRUE(first.has_value());
    // Placed to be watched: the refused change must keep it and the accepted one must clear it.
    controller->shortcutRecoveryMessage = "replaced";

    // X gives a key combination to one client at a time, so while this second client holds
    // Control+Alt+K the controller cannot register it. Option in a shortcut's name is Mod1 here.
    ASSERT_TRUE(client->grab(XK_K, ControlMask | Mod1Mask));
    const std::string before = test::readFile(settingsFile());
    expectReply(call("set_shortcut", {{"shortcut", "Control+Option+K"}}),
                error(std::string(ShortcutError::unavailableDescription)));
    EXPECT_EQ(controller->activeShortcut, first);
    EXPECT_EQ(controller->shortcutRecoveryMessage, "replaced");
    EXPECT_EQ(test::readFile(settingsFile()), before);

    expectReply(call("set_shortcut", {{"shortcut", "Control+Option+J"}}), value(nullptr));
    EXPECT_EQ(controller->activeShortcut, "Control+Option+J");
    // The registered shortcut is compared in canonical form, while activeShortcut and the saved
    // setting keep the spelling that was sent.
    EXPECT_EQ(controller->shortcuts->registeredShortcut(),
              NativeShortcutController::canonical("Control+Option+J"));
    EXPECT_FALSE(controller->shortcutRecoveryMessage);
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+J");
}

TEST_F(WebShellCommandsTest, AFailedSaveRejectsWithTheStoresTextAndKeepsTheChange) {
    start();
    expectReply(call("native_onboarding_complete"), value(false));
    // A file where the data folder should be: the store can write nothing (also as root).
    fs::remove_all(dataDirectory());
    test::writeFile(dataDirectory(), "not a folder");

    const CommandReply onboarding = call("complete_native_onboarding");
    ASSERT_TRUE(onboarding.error.has_value());
    EXPECT_FALSE(onboarding.error->empty());
    // Shows that the command got past its argument check and that the text comes from the failed
    // save.
    EXPECT_NE(*onboarding.error, kInvalid);
    // The change is made in memory and stays there: the page gets an error, yet the next read
    // answers true.
    EXPECT_TRUE(controller->settings.onboardingComplete);
    expectReply(call("native_onboarding_complete"), value(true));

    const CommandReply shortcut = call("set_shortcut", {{"shortcut", "Control+Option+J"}});
    // Another command meets the same store failure and passes on the same text.
    EXPECT_EQ(shortcut.error, onboarding.error);
    EXPECT_EQ(controller->activeShortcut, "Control+Option+J");
    // The key is registered although the save failed, so the shortcut in use and the one in memory
    // still agree.
    EXPECT_EQ(controller->shortcuts->registeredShortcut(),
              NativeShortcutController::canonical("Control+Option+J"));
    EXPECT_EQ(controller->settings.shortcut, "Control+Option+J");

    // Once the folder can be made again, the next save writes both kept changes.
    fs::remove(dataDirectory());
    expectReply(call("complete_native_onboarding"), value(nullptr));
    EXPECT_EQ(storedSettings()["onboardingComplete"], true);
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+J");
}

TEST_F(WebShellCommandsTest, LinksAndTheLogFolderGoToTheDefaultApplicationAsOneArgument) {
    start();
    fs::remove(opened());
    // The query, the ampersand, the %20 and the fragment would show any splitting by a shell or a
    // second encoding.
    expectReply(call("open_url", {{"url", "https://example.com/docs?q=1&r=two%20words#top"}}),
                value(nullptr));
    // The first line is the number of arguments the application got, the second the argument
    // itself.
    EXPECT_EQ(openedWith(), "1\nhttps://example.com/docs?q=1&r=two%20words#top\n");

    fs::remove(opened());
    test::writeFile(folder / "logs" / "vell.log", "{}\n");
    expectReply(call("open_support_logs"), value(nullptr));
    // GIO hands a local folder over as its path.
    EXPECT_EQ(openedWith(), "1\n" + (folder / "logs").string() + "\n");

    expectReply(call("clear_support_logs"), value(nullptr));
    EXPECT_FALSE(fs::exists(folder / "logs" / "vell.log"));
}

TEST_F(WebShellCommandsTest, ARevealWithoutAFileManagerOpensTheExportsFolder) {
    NativeParityController::Options given = options();
    // No socket exists at this path, so the file manager cannot be reached and the reveal has to
    // fall back.
    given.fileManagerBusAddress = "unix:path=" + (folder / "no-bus").string();
    start(std::move(given));
    const fs::path exported = folder / "exports" / "history.txt";
    test::writeFile(exported, "exported");
    // The caller owns the string GLib returns, hence the g_free deleter.
    const std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(exported.c_str(), nullptr, nullptr),
                                                        &g_free);
    // Registers the file as an export by hand. The policy takes a URI, while the command below
    // sends a plain path.
    controller->finderRevealPolicy.registerExport(uri.get());

    fs::remove(opened());
    expectReply(call("reveal_in_finder", {{"path", exported.string()}}), value(nullptr));
    // The fallback opens the folder around the file, not the file itself.
    EXPECT_EQ(openedWith(), "1\n" + (folder / "exports").string() + "\n");

    // Replaced by a link since the export: no longer the exported file.
    fs::remove(exported);
    // The link has the registered name but leads to the settings file, so comparing paths alone
    // would let it through.
    fs::create_symlink(settingsFile(), exported);
    expectReply(call("reveal_in_finder", {{"path", exported.string()}}), error(kUnavailable));
}

} // namespace
} // namespace vell

namespace vell {
namespace {

// A private message bus (dbus-daemon, a child process) for the duration of a test.
class PrivateBus {
  public:
    // Writes the configuration, starts the daemon and waits for its socket to appear, so clients
    // can connect once the constructor returns. If the start fails, a test failure is recorded and
    // pid_ stays 0.
    explicit PrivateBus(const fs::path& folder) : socket_(folder / "bus") {
        address_ = "unix:path=" + socket_.string();
        const std::string config = (folder / "bus.conf").string();
        // The policy lets a client own any name, which the fake file manager needs to claim its
        // own.
        test::writeFile(config,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>" +
                            address_ +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy></busconfig>\n");
        const std::string configArgument = "--config-file=" + config;
        // With --nofork the daemon stays the direct child, so pid_ is the process to stop.
        // configArgument is a named string because argv points into it during the spawn.
        gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>(configArgument.c_str()),
                         const_cast<gchar*>("--nofork"), nullptr};
        GError* error = nullptr;
        // GLib is told not to reap the child, which leaves it to the waitpid in the destructor.
        if (!g_spawn_async(nullptr, argv, nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                           nullptr, &pid_, &error)) {
            ADD_FAILURE() << "dbus-daemon: " << error->message;
            g_clear_error(&error);
            return;
        }
        EXPECT_TRUE(pumpUntil([&] { return fs::exists(socket_); }, std::chrono::seconds(20)));
    }
    ~PrivateBus() {
        // Needed after a failed start, because kill with 0 would signal the test's whole process
        // group. Waiting for the child leaves no zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const noexcept { return address_; }

  private:
    fs::path socket_;
    std::string address_;
    GPid pid_ = 0;
};

// Stands in for the desktop's file manager: owns org.freedesktop.FileManager1 on the bus and
// records the items each ShowItems call names. Serves on a thread of its own, since the caller
// waits synchronously on the main thread.
class FakeFileManager1 {
  public:
    // Returns only once the serving thread has set ready_, so context_ and loop_ exist and owned_
    // is settled. ready_ is set after a failed connection too, so this does not hang; tests check
    // owned() instead.
    explicit FakeFileManager1(std::string address) : address_(std::move(address)) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_; });
    }
    ~FakeFileManager1() {
        // Queues the quit on the serving thread's context. ready_ is set before the loop runs, so
        // a direct quit could come too early and be lost, while a queued one waits for the loop.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // The thread uses this object's members until it ends, so they must outlive it.
        thread_.join();
    }
    bool owned() const {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    std::vector<std::vector<std::string>> calls() const {
        // Hands out a copy under the lock, as the serving thread may add a call at the same time.
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void serve() {
        context_ = g_main_context_new();
        // Must come before the object is registered: GLib delivers method calls to the context
        // that is the thread's default at registration, and this thread's loop runs that one.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // A failed connection leaves connection null and owned_ false. The thread still goes on to
        // its loop, so the destructor can end it in the same way.
        g_clear_error(&error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                GVariantIter* iter = nullptr;
                const gchar* startup = nullptr;
                // The strings are borrowed from parameters and not freed, but the iterator is
                // owned here and is.
                g_variant_get(parameters, "(as&s)", &iter, &startup);
                std::vector<std::string> uris;
                for (const gchar* uri = nullptr; g_variant_iter_loop(iter, "&s", &uri);)
                    uris.emplace_back(uri);
                g_variant_iter_free(iter);
                auto* fake = static_cast<FakeFileManager1*>(self);
                {
                    // The call is recorded before the reply is sent, so a caller that has its
                    // answer already finds the entry in calls().
                    std::lock_guard lock(fake->mutex_);
                    fake->calls_.push_back(std::move(uris));
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        if (connection) {
            // The object is registered before the name is requested, so nobody can reach the name
            // while nothing is there to answer.
            g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
                std::lock_guard lock(mutex_);
                // In the D-Bus protocol, 1 means the caller is now the primary owner of the name.
                // Other answers, or no reply, leave owned_ false.
                owned_ = result == 1;
            }
        }
        {
            // Set last, after owned_, since the constructor lets the test go on as soon as it sees
            // this.
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        // Runs once the loop has quit. The connection goes first, so no call can arrive while the
        // rest is taken down, and the context is popped on the thread that pushed it.
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string address_;
    std::thread thread_;
    // Both are written by the serving thread before ready_ is set and not changed later, so the
    // destructor reads them without the lock.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Guards ready_, owned_ and calls_, which both threads use.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<std::vector<std::string>> calls_;
};

TEST_F(WebShellCommandsTest, ARevealAsksTheFileManagerForTheOneExportedFile) {
    // Declared before the file manager, so it is destroyed after it and the fake can disconnect
    // from a running daemon.
    PrivateBus bus(folder.path());
    FakeFileManager1 fileManager(bus.address());
    ASSERT_TRUE(fileManager.owned());
    NativeParityController::Options given = options();
    given.fileManagerBusAddress = bus.address();
    start(std::move(given));
    // The space makes path and URI differ: the command is sent "history 1.txt", and the file
    // manager must be given "history%201.txt".
    const fs::path exported = folder / "exports" / "history 1.txt";
    test::writeFile(exported, "exported");
    const std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(exported.c_str(), nullptr, nullptr),
                                                        &g_free);
    controller->finderRevealPolicy.registerExport(uri.get());

    fs::remove(opened());
    expectReply(call("reveal_in_finder", {{"path", exported.string()}}), value(nullptr));
    // One call with one URI. It needs no wait, because the fake records before it replies.
    EXPECT_EQ(fileManager.calls(), (std::vector<std::vector<std::string>>{{uri.get()}}));
    // Leaves time for a wrongly started default application to write its file; the folder must not
    // be opened as well.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(opened()));
}

} // namespace
} // namespace vell

namespace vell {
namespace {

// The same commands as the page sends them, through the web view's script bridge.
class WebShellPageTest : public WebShellCommandsTest {
  protected:
    // Needs a started controller. The page counts as loaded when interface_ready is in the log, so
    // commands sent after that find the bridge in place.
    void openPage() {
        view = std::make_unique<test::EventPage>(
            controller, folder.path(),
            test::EventPage::Html{
                "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>"});
        ASSERT_TRUE(pumpUntil([&] { return !logRecords("interface_ready").empty(); }))
            << "the page never finished loading";
    }
    // The page's invoke: {"value": ...} or {"error": the rejection's message}.
    json pageInvoke(const std::string& command, const json& arguments) {
        // Dumping name and arguments as JSON gives valid, escaped JavaScript literals. The catch
        // returns the rejection's message, or the thrown value as text if it has none.
        return view->call("try { return {value: await window.__VELL_NATIVE__.invoke(" + json(command).dump() +
                          ", " + arguments.dump() +
                          ")}; } catch (e) { return {error: String(e && e.message || e)}; }");
    }

  private:
    // Belongs to the derived fixture, so it is destroyed before the members of the base fixtures.
    std::unique_ptr<test::EventPage> view;
};

TEST_F(WebShellPageTest, ASetShortcutAnotherClientHoldsIsRejectedAndAFailedSaveKeepsTheNewShortcut) {
    start();
    openPage();
    const std::optional<std::string> first = controller->activeShortcut;
    const std::string before = test::readFile(settingsFile());

    // Held by another client, so the registration fails and both the shortcut and the file must
    // stay as they were.
    ASSERT_TRUE(client->grab(XK_K, ControlMask | Mod1Mask));
    EXPECT_EQ(pageInvoke("set_shortcut", {{"shortcut", "Control+Option+K"}}),
              (json{{"error", std::string(ShortcutError::unavailableDescription)}}));
    EXPECT_EQ(controller->activeShortcut, first);
    EXPECT_EQ(test::readFile(settingsFile()), before);

    // A plain file where the data folder belongs makes the save fail after the shortcut has been
    // registered.
    fs::remove_all(dataDirectory());
    test::writeFile(dataDirectory(), "not a folder");
    const json failed = pageInvoke("set_shortcut", {{"shortcut", "Control+Option+J"}});
    ASSERT_TRUE(failed.contains("error")) << failed.dump();
    EXPECT_NE(failed["error"], kInvalid);
    EXPECT_EQ(controller->activeShortcut, "Control+Option+J");
    EXPECT_EQ(controller->shortcuts->registeredShortcut(),
              NativeShortcutController::canonical("Control+Option+J"));

    // The controller's sentences must reach the page's script word for word, for an unknown name
    // as for refused arguments.
    EXPECT_EQ(pageInvoke("Set_Shortcut", {{"shortcut", "Control+Option+J"}}),
              (json{{"error", "Quendle does not support Set_Shortcut in this build."}}));
    EXPECT_EQ(pageInvoke("open_url", {{"url", "file:///etc/passwd"}}), (json{{"error", kInvalid}}));
    // The shortcut whose save failed is still the active one, also when the page asks.
    EXPECT_EQ(pageInvoke("active_shortcut", json::object()), (json{{"value", "Control+Option+J"}}));
}

} // namespace
} // namespace vell
