// The update controller end to end: the real updater against a signed feed on a loopback HTTPS
// server, the real dialogs under the test X server, a relauncher of the test's own.
#include "Updates/NativeUpdateUserDriver.hpp"
#include "Updates/VellUpdateController.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/Base64.hpp"
#include "VellNativeCore/Models/ModelHubTestServer.hpp"
#include "Support/GtkDisplay.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// GTK, fontconfig and the accessibility bridge keep process-lifetime caches that the leak checker
// reports; our own code is still checked.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker's runtime looks this function up by its exact C name and expects one
    // "leak:pattern" entry per line. Adjacent literals are joined, so the split "libgobject-" and
    // "2" form one entry.
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libfontconfig\nleak:libpango\nleak:libglib-2\nleak:libgobject-"
           "2\n"
           "leak:libgio-2\nleak:libcairo\nleak:libharfbuzz\nleak:libatk\nleak:libX11\nleak:libepoxy\n"
           "leak:libpixman\nleak:libgdk_pixbuf\n";
}

namespace vell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens the display once per process and remembers the result, so each later test fails with the
// same message instead of trying again. The assertion macro needs a function returning void, which
// is why no result is handed back.
void ensureGtk() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = test::openGtkDisplay(); });
    ASSERT_TRUE(ready) << "no X display: run under scripts/test";
}

// Iterates the default main context (the main executor's and GTK's) until `done` holds.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Dispatches without blocking and sleeps only when nothing was pending, so a burst of
        // events is handled without delay and a quiet loop does not spin. `done` is asked again
        // after each iteration, so waiting stops as soon as it holds.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Gives events time to arrive when a test wants to show that something does not happen, where
// there is no condition to wait for. It takes the full span each time.
void pumpFor(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
}

// The shown top-level windows named `name`.
std::vector<GtkWidget*> windowsNamed(const std::string& name) {
    std::vector<GtkWidget*> found;
    // The caller owns the list but not the widgets in it, so only the list is freed. The returned
    // pointers are borrowed and become invalid when a window is destroyed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window != nullptr; window = window->next) {
        GtkWidget* widget = GTK_WIDGET(window->data);
        if (gtk_widget_get_name(widget) == name && gtk_widget_get_visible(widget)) found.push_back(widget);
    }
    g_list_free(windows);
    return found;
}

GtkWidget* windowNamed(const std::string& name) {
    const auto windows = windowsNamed(name);
    return windows.empty() ? nullptr : windows.front();
}

// Searches depth first, starting with the widget itself, and stops at the first match. It returns
// nullptr when the name does not occur, and the result is a borrowed pointer.
GtkWidget* findNamed(GtkWidget* widget, const std::string& name) {
    if (gtk_widget_get_name(widget) == name) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
        found = findNamed(GTK_WIDGET(child->data), name);
    g_list_free(children);
    return found;
}

// The dialog's primary and secondary texts, as the user reads them.
std::string dialogText(GtkWidget* dialog) {
    gchar* primary = nullptr;
    gchar* secondary = nullptr;
    // g_object_get hands out new copies of string properties, so both are released with g_free.
    // Either can be null, and constructing a std::string from a null pointer is undefined, hence
    // the fallback to "".
    g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
    std::string text = std::string(primary ? primary : "") + "\n" + (secondary ? secondary : "");
    g_free(primary);
    g_free(secondary);
    return text;
}

fs::path makeTemporaryFolder() {
    std::string name = (fs::temp_directory_path() / "vell-update-dialogs-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return name;
}

// Returns what the command wrote to standard output and throws when it exits with a status other
// than zero. Trailing newlines are removed because the results are placed inside an ini line and a
// JSON string, where a line break would spoil the syntax.
std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen");
    std::string output;
    char buffer[4096];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, count);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so commands and readers that follow
    // see the complete file.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string signer = std::string(VELL_REPOSITORY_DIR) + "/scripts/sign-update";

// A copy of the application at `version` (its program is only the version's text), with the feed
// and key in its information file; a release key made now; a signed feed offering
// `offered` as an archive of such a copy.
class UpdateDialogsTest : public testing::Test {
  protected:
    // The members are initialised in the order of their declaration: root, served, server. The
    // comma expression creates the served folder before the server receives it. The key and the
    // port have to be known before makeCopy() at the end, which writes both into the information
    // file.
    UpdateDialogsTest()
        : root(makeTemporaryFolder()), served(root / "served"),
          server((fs::create_directories(served), served), root / "certificates", {"updates.test"}) {
        ensureGtk();
        run("openssl genpkey -algorithm ed25519 -out " + (root / "key.pem").string());
        publicKey = run(signer + " public-key " + (root / "key.pem").string());
        const std::string port = std::to_string(server.port());
        // Sends updates.test at the server's port to the loopback address without a DNS lookup.
        // The URL keeps the name the certificate was issued for, so host name checking still
        // applies.
        transfer.resolveEntries = {"updates.test:" + port + ":127.0.0.1"};
        transfer.certificateAuthorityFile = server.certificateAuthority();
        transfer.connectTimeout = std::chrono::seconds(30);
        transfer.totalTimeout = std::chrono::seconds(60);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        makeCopy(application, "1.0");
    }
    // Releases the controller, then lets the loop deliver what it left queued, and removes the
    // folder last, so that late callbacks do not run against missing files.
    ~UpdateDialogsTest() override {
        controller.reset();
        pumpFor(50ms);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::string url(const std::string& rest) const {
        return "https://updates.test:" + std::to_string(server.port()) + "/" + rest;
    }

    void makeCopy(const fs::path& folder, const std::string& version) const {
        // The program file holds nothing but the version, so reading it back tells which copy is
        // in place: "1.0" before an installation, "2.0" after one.
        writeFile(folder / "bin" / "VellNative", version);
        fs::permissions(folder / "bin" / "VellNative", fs::perms::owner_all);
        writeFile(folder / "share" / "application.ini", "[Application]\nVersion=" + version +
                                                            "\nUpdateFeedURL=" + url("files/feed.json") +
                                                            "\nUpdatePublicKey=" + publicKey + "\n");
    }

    // Serves the feed offering `version` (its display version the same text).
    void publish(const std::string& version) {
        // The order matters: the archive must exist before its length and signature can go into
        // the feed, and the feed is signed last, over its final text. The unsigned source stays
        // outside the served folder.
        const fs::path source = root / ("source-" + version);
        makeCopy(source, version);
        const fs::path archive = served / ("quendle-" + version + ".tar.gz");
        // Changing into the source folder and packing "." puts bin and share at the top of the
        // archive, without the name of the source folder in front.
        run("tar -czf " + archive.string() + " -C " + source.string() + " .");
        const std::string signature =
            run(signer + " archive " + (root / "key.pem").string() + " " + archive.string());
        writeFile(root / "feed-source.json",
                  "{\"items\": [{\"version\": \"" + version + "\", \"displayVersion\": \"" + version +
                      "\", \"url\": \"" + url("files/" + archive.filename().string()) + "\", \"length\": " +
                      std::to_string(fs::file_size(archive)) + ", \"signature\": \"" + signature + "\"}]}");
        writeFile(served / "feed.json", run(signer + " feed " + (root / "key.pem").string() + " " +
                                            (root / "feed-source.json").string()));
    }

    // The controller as the application makes it, with this test's folders, timers and relauncher.
    void makeController(std::function<void()> relaunch) {
        // makeUpdater and userDriver are left as they are, which gives the controller the real
        // updater and the real dialogs.
        VellUpdateController::Environment environment;
        environment.info = ApplicationInfo::read(application).value();
        environment.applicationFolder = application;
        environment.defaults = UserDefaults(root / "defaults.ini");
        environment.transfer = transfer;
        environment.timers = &timers;
        environment.relaunch = std::move(relaunch);
        controller = VellUpdateController::create(executor, std::move(environment));
        controller->onChange = [this] {
            // Records the state at each change, so a test can prove that installing was reported
            // even when it is over before the test looks again.
            installingSeen.push_back(controller->installGate->installing());
            ++changes;
        };
        ASSERT_TRUE(controller->configured());
    }

    // Checks as the user does and waits for the offer.
    GtkWidget* checkAndWaitForOffer() {
        controller->checkForUpdates();
        // A timeout is recorded here, but the function goes on and returns nullptr. The callers
        // therefore assert on the pointer before they use it.
        EXPECT_TRUE(pumpUntil([] { return windowNamed("update.offer") != nullptr; }));
        return windowNamed("update.offer");
    }

    // Both parts are needed: the updater must accept a new check, and the version on offer must be
    // cleared. A test that starts another check waits for this first.
    bool cycleOver() const {
        return controller->payload()["can_check"] == true && !controller->availableVersion;
    }

    fs::path root;
    fs::path served;
    test::ModelHubTestServer server;
    std::string publicKey;
    UpdateTransferOptions transfer;
    fs::path application = root / "apps" / "Quendle";
    MainExecutor executor;
    // The updater's timers move only through advance(), however long a test pumps the main loop.
    // Timeouts and scheduled checks are therefore reached on purpose, not by waiting.
    ManualTimerService timers;
    std::shared_ptr<VellUpdateController> controller;
    std::vector<bool> installingSeen;
    int changes = 0;
};

TEST_F(UpdateDialogsTest, AnAcceptedOfferWaitsForTheDictationThenEndsInTheRelauncher) {
    publish("2.0");
    int relaunches = 0;
    // The quit begins but never ends this process.
    makeController([&] { ++relaunches; });
    // Stands for a dictation in progress. The callback reads it by reference, so the test ends the
    // dictation by changing the variable.
    bool busy = true;
    controller->isBusy = [&] { return busy; };
    EXPECT_EQ(controller->setAutomaticChecks(false)["automatic_checks"], false); // starts the updater too
    ASSERT_TRUE(controller->hasStarted());

    GtkWidget* offer = checkAndWaitForOffer();
    ASSERT_NE(offer, nullptr);
    const std::string text = dialogText(offer);
    EXPECT_NE(text.find("Quendle 2.0 is available"), std::string::npos) << text;
    EXPECT_NE(text.find("you have 1.0"), std::string::npos) << text;
    EXPECT_TRUE(gtk_window_get_focus_on_map(GTK_WINDOW(offer))); // the user asked for it
    EXPECT_EQ(controller->payload()["available_version"], "2.0");
    EXPECT_EQ(controller->payload()["can_check"], false);

    // Asking again while the offer is open brings it forward instead of starting a second check.
    EXPECT_NO_THROW(controller->checkForUpdates());
    // Leaves time for a second window to appear, if the repeated request were to open one, before
    // the windows are counted.
    pumpFor(200ms);
    EXPECT_EQ(windowsNamed("update.offer").size(), 1u);

    GtkWidget* install = findNamed(offer, "update.install");
    ASSERT_NE(install, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(install)), "Install and Relaunch");
    gtk_button_clicked(GTK_BUTTON(install));
    // Checked without pumping the loop, so the offer has to close inside the click handler.
    EXPECT_EQ(windowNamed("update.offer"), nullptr);

    // Downloaded, verified and put in place, the relaunch waits for the dictation.
    ASSERT_TRUE(pumpUntil([&] { return controller->installGate->deferred(); }));
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(controller->payload()["install_deferred"], true);
    EXPECT_TRUE(controller->installGate->installing()); // no new dictation starts meanwhile
    // The new version is already on disk while the old process still runs. Only the relaunch is
    // held back, not the replacement of the files.
    EXPECT_EQ(readFile(application / "bin" / "VellNative"), "2.0");
    EXPECT_NE(windowNamed("update.progress"), nullptr);
    EXPECT_THROW(controller->checkForUpdates(), VellUpdateError);

    controller->activityChanged(); // still dictating
    // The relaunch would arrive through the main loop, so the loop has to run for a while before
    // its absence means anything.
    pumpFor(200ms);
    EXPECT_EQ(relaunches, 0);
    busy = false;
    controller->activityChanged();
    ASSERT_TRUE(pumpUntil([&] { return relaunches > 0; }));
    EXPECT_EQ(relaunches, 1);
    EXPECT_FALSE(controller->installGate->deferred());
    EXPECT_TRUE(controller->installGate->installing());

    // This process never ended: after its bound the cycle aborts and dictation is allowed again.
    timers.advance(110);
    pumpFor(300ms);
    EXPECT_TRUE(controller->installGate->installing());
    // The bound lies between the two steps: at 110 the installation still counts as running, and
    // at 121 the cycle has been given up.
    timers.advance(11);
    ASSERT_TRUE(pumpUntil([&] { return !controller->installGate->installing(); }));
    EXPECT_FALSE(controller->installationRequested);
    ASSERT_TRUE(pumpUntil([&] { return cycleOver(); }));
    EXPECT_EQ(controller->payload()["install_deferred"], false);
    EXPECT_EQ(windowNamed("update.progress"), nullptr);
    GtkWidget* error = windowNamed("update.error");
    ASSERT_NE(error, nullptr);
    EXPECT_NE(dialogText(error).find("did not restart"), std::string::npos) << dialogText(error);
    // The held relaunch was used up the first time, so another idle report after the abort must
    // leave the count at 1.
    controller->activityChanged();
    pumpFor(100ms);
    EXPECT_EQ(relaunches, 1);
    gtk_dialog_response(GTK_DIALOG(error), GTK_RESPONSE_OK);
    EXPECT_EQ(windowNamed("update.error"), nullptr);
}

TEST_F(UpdateDialogsTest, AFailedRelaunchResetsTheGateAtOnce) {
    publish("2.0");
    int relaunches = 0;
    // The call is counted before it throws, which lets the test tell a relaunch that failed from
    // one that was not attempted.
    makeController([&] {
        ++relaunches;
        throw std::runtime_error("exec refused");
    });
    controller->startIfConfigured();
    GtkWidget* offer = checkAndWaitForOffer();
    ASSERT_NE(offer, nullptr);
    gtk_button_clicked(GTK_BUTTON(findNamed(offer, "update.install")));

    ASSERT_TRUE(pumpUntil([] { return windowNamed("update.error") != nullptr; }));
    EXPECT_EQ(relaunches, 1);
    EXPECT_NE(dialogText(windowNamed("update.error")).find("exec refused"), std::string::npos);
    // Installing was shown while it lasted, and is over now.
    EXPECT_NE(std::find(installingSeen.begin(), installingSeen.end(), true), installingSeen.end());
    EXPECT_FALSE(controller->installGate->installing());
    EXPECT_FALSE(controller->installGate->deferred());
    EXPECT_FALSE(controller->installationRequested);
    ASSERT_TRUE(pumpUntil([&] { return cycleOver(); }));
    EXPECT_NO_THROW(controller->checkForUpdates()); // a new check may start
}

TEST_F(UpdateDialogsTest, LaterAndClosingTheOfferEndTheSessionWithNothingInstalled) {
    publish("2.0");
    // Any relaunch fails the test, since neither way of declining may lead to an installation.
    makeController([] { ADD_FAILURE() << "nothing was accepted"; });
    controller->startIfConfigured();
    const std::vector<std::pair<std::string, std::function<void(GtkWidget*)>>> declines{
        {"Later", [](GtkWidget* offer) { gtk_button_clicked(GTK_BUTTON(findNamed(offer, "update.later"))); }},
        {"close button", [](GtkWidget* offer) { gtk_window_close(GTK_WINDOW(offer)); }},
    };
    // Both rounds use the same controller, so the second also proves that declining leaves it
    // ready for another check. Waiting for the cycle to end is what makes that next check
    // possible.
    for (const auto& [what, decline] : declines) {
        GtkWidget* offer = checkAndWaitForOffer();
        ASSERT_NE(offer, nullptr) << what;
        decline(offer);
        ASSERT_TRUE(pumpUntil([&] { return cycleOver(); })) << what;
        EXPECT_EQ(windowNamed("update.offer"), nullptr) << what;
        EXPECT_EQ(windowNamed("update.progress"), nullptr) << what;
        EXPECT_FALSE(controller->installGate->installing()) << what;
        EXPECT_EQ(readFile(application / "bin" / "VellNative"), "1.0") << what;
    }
}

TEST_F(UpdateDialogsTest, AScheduledCheckOffersWithoutTakingTheFocus) {
    publish("2.0");
    makeController([] {});
    controller->startIfConfigured(); // automatic checks are on by default
    // Brings the scheduled check due without a call to checkForUpdates(). That difference is what
    // decides the focus: here the user did not ask, so the offer must not take it from the window
    // in use.
    timers.advance(61);
    ASSERT_TRUE(pumpUntil([] { return windowNamed("update.offer") != nullptr; }));
    EXPECT_FALSE(gtk_window_get_focus_on_map(GTK_WINDOW(windowNamed("update.offer"))));
    EXPECT_EQ(controller->payload()["available_version"], "2.0");
}

TEST_F(UpdateDialogsTest, NothingNewerSaysSoAndTheAlertOutlivesTheSession) {
    // The feed offers the version that is already installed, so an equal version must not count as
    // an update.
    publish("1.0");
    makeController([] {});
    controller->checkForUpdates(); // starts the updater first
    ASSERT_TRUE(pumpUntil([] { return windowNamed("update.upToDate") != nullptr; }));
    ASSERT_TRUE(pumpUntil([&] { return cycleOver(); }));
    // Looked up again after the cycle has ended, since a pointer taken before could refer to a
    // window closed in the meantime.
    GtkWidget* alert = windowNamed("update.upToDate");
    ASSERT_NE(alert, nullptr); // the cycle's end closed the session, not the alert
    EXPECT_NE(dialogText(alert).find("Quendle 1.0 is the newest version"), std::string::npos)
        << dialogText(alert);
    gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
    EXPECT_EQ(windowNamed("update.upToDate"), nullptr);
}

} // namespace
} // namespace vell
