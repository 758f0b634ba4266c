/*
 * Exercises a NativeParityController as a whole: its settings file, its shortcut grabs on an X
 * display, the events it sends to a web page, its log, and the recording, update and quit
 * commands. A test sets the scene first (files, grabs by a second X client, a session stage), then
 * creates the controller, opens the page if it needs one, and acts. Results arrive through the
 * main loop, so waits with pumpUntil come before checks of what should happen, and fixed pumpFor
 * pauses come before checks that nothing more happened. The recording tests share a derived
 * fixture that also filters the log and tells when background tasks are finished.
 */
#include "Base/Async/Continuation.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Page/NativeParityJSON.hpp"
#include "Page/NativeParityWebBridge.hpp"
#include "Page/NativeParityWebView.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Updates/VellUpdateController.hpp"

#include "EventPage.hpp"
#include "Support/PrivateMounts.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::acceptedOnboarding;
using test::pumpFor;
using test::pumpUntil;
using test::sessionAt;
using Controller = NativeParityController;

// The events the page records, in order, as [event, payload].
const std::vector<std::string> kPageEvents = {"recording-error",      "history-changed",    "update-status",
                                              "recording-preparing",  "recording-stopping", "mic-level",
                                              "recording-cancelling", "recording-cancelled"};

// Opening the page is a step of its own because many tests need a controller and no view. The
// controller must exist first, since the view is built from it. As a member of this class, the
// view is destroyed before the members of the base fixture.
class NativeParityControllerTest : public test::ControllerFixture {
  protected:
    // Shows the recording page in a web view attached to the controller.
    void openPage() {
        view = std::make_unique<test::EventPage>(controller, folder.path(), kPageEvents);
        // The page's readiness is taken from the controller's log, so a test that continues from
        // here has a view that can receive events. A failed ASSERT returns from this helper alone;
        // it does not by itself end the test that called it.
        ASSERT_TRUE(pumpUntil([&] { return !logRecords("interface_ready").empty(); }))
            << "the page never finished loading";
    }

    // The text is run as a function body, so it needs its own return statement; scripts called for
    // their effect end in "return null;". The page keeps what it receives in window.got, which
    // tests may also empty or extend.
    json page(const std::string& body) { return view->call(body); }
    json received() { return page("return window.got;"); }

    // Waits until the page has received `count` events.
    bool waitForEvents(std::size_t count) {
        // The test is "at least", so a surplus event does not fail here; callers compare the whole
        // list afterwards to catch one. A count of 0 holds at the first look, which lets table
        // rows that expect no events use the same call.
        return pumpUntil([&] { return page("return window.got.length;").get<std::size_t>() >= count; },
                         std::chrono::seconds(60));
    }

    std::unique_ptr<test::EventPage> view;
};

TEST_F(NativeParityControllerTest, EventsReachThePageOnlyThroughALiveAttachedViewAndAreNeverQueued) {
    start();
    // Both calls are made while no view exists. They must be dropped, not stored, and the empty
    // list checked after the page has loaded is what shows it.
    controller->emitRecordingError("before the page");
    controller->emit("update-status", json{{"early", true}});

    openPage();
    ASSERT_FALSE(controller->bridge.expired());
    // Gives an event that had been queued time to arrive. Without the pause an empty list could
    // simply mean that the page was asked too early.
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(received(), json::array()) << "nothing sent before the page was there arrives later";

    // Holds characters that can end or corrupt a script when a payload is pasted into its text:
    // quotes, a backslash, a closing script tag, a comment opener and the two Unicode line
    // separators. The page must get the identical string back.
    const std::string message = "Quendle said \"no\" \\ </script><!-- line\u2028paragraph\u2029end";
    controller->emitRecordingError(message);
    EXPECT_EQ(controller->actionHUD->presentation().state(), VellSignalState::error);

    // A payload JSON cannot express does not suppress its event. Not-a-number, infinity and
    // invalid UTF-8 each turn the payload into null, and the whole of it: an object with one
    // infinite member arrives as null, not as an object with a null member.
    struct Case {
        json payload;
        json arrives;
    };
    const std::vector<Case> cases = {
        {json{{"text", "a \"b\" </script>"}, {"n", 1.5}}, json{{"text", "a \"b\" </script>"}, {"n", 1.5}}},
        {std::nan(""), nullptr},
        {json{{"x", std::numeric_limits<double>::infinity()}}, nullptr},
        {std::string("bad \xff bytes"), nullptr},
    };
    for (const Case& c : cases)
        controller->emit("update-status", c.payload);

    // One error followed by one update per case gives five events. They are compared as a list, so
    // order counts as well as content.
    json expected = json::array({json{"recording-error", message}});
    for (const Case& c : cases)
        expected.push_back(json{"update-status", c.arrives});
    ASSERT_TRUE(waitForEvents(expected.size()));
    EXPECT_EQ(received(), expected);

    // The view goes: the controller keeps no bridge alive and later events go nowhere.
    view.reset();
    // The bridge is held weakly, so its expiry proves that the view was its last owner. The call
    // after it has no page to ask about the result; it covers sending with an expired bridge.
    EXPECT_TRUE(controller->bridge.expired());
    controller->emitRecordingError("after the page");
}

TEST_F(NativeParityControllerTest, APermissionRefreshSendsBothWordsToAnAttachedPageEveryTime) {
    start();
    // Without a page it sends nothing, and nothing is kept for later.
    controller->refreshSystemPermissions();
    openPage();
    // These two events are not in kPageEvents, so the page has no recorder for them. The script
    // adds listeners that write to the same window.got in the same [event, payload] form, which
    // keeps received() and waitForEvents() usable.
    page(R"(for (const name of ["microphone-permission", "auto-paste-permission"])
              window.__VELL_NATIVE__.listen(name, (event) => window.got.push([name, event.payload]));
            return null;)");
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(received(), json::array());

    // On the test's X server XTEST is there, so the process may paste.
    const bool trusted = NativePermissionCoordinator::isAccessibilityTrusted();
    EXPECT_TRUE(trusted);
    // Nothing changes between the two calls, yet each must send both events, so the page can rely
    // on an answer to every refresh. Two calls with two events each make the four that are waited
    // for below.
    controller->refreshSystemPermissions();
    controller->refreshSystemPermissions();
    const json both =
        json::array({json{"microphone-permission", "granted"},
                     json{"auto-paste-permission", {{"accessibility", trusted}, {"canAutoPaste", trusted}}}});
    ASSERT_TRUE(waitForEvents(4));
    json expected = both;
    // The expected order is microphone, auto-paste, microphone, auto-paste: the pair from the
    // first refresh is complete before the second pair begins.
    expected.insert(expected.end(), both.begin(), both.end());
    EXPECT_EQ(received(), expected);
}

TEST_F(NativeParityControllerTest, HistoryChangedFollowsRealAppendsWithTheNewestRevision) {
    start();
    openPage();
    // The store is a parameter taken by value and the lambda captures nothing, so the coroutine's
    // frame owns all it uses and does not depend on the lambda object while it is suspended.
    auto append = [](std::shared_ptr<VellDataStore> store, int count) -> Task<void> {
        for (int i = 0; i < count; ++i) {
            TranscriptRecord::Fields fields;
            fields.id = Uuid::random();
            fields.text = "entry " + std::to_string(i);
            fields.qualityID = "parakeet-tdt-0.6b-v2";
            TranscriptRecord stored =
                co_await store->appendTranscript(TranscriptRecord(std::move(fields)), 500);
            (void)stored;
        }
    };
    // Three appends back to back: the page may skip revisions but always ends on the newest.
    test::runOnMain(append(controller->dataStore, 3));
    // Waits for the newest revision to be last instead of for three events, because revisions may
    // be merged. A page that saw 1 and 3, or just 3, satisfies it; one that stopped at 2 does not.
    ASSERT_TRUE(pumpUntil([&] {
        const json got = received();
        return !got.empty() && got.back() == json{"history-changed", {{"revision", 3}}};
    }));
    // Starting from 0 requires the first revision to be at least 1, and the strict comparison
    // rejects repeats and steps back. The sequence 1, 3 passes; 2, 2 fails.
    std::uint64_t previous = 0;
    for (const json& event : received()) {
        ASSERT_EQ(event[0], "history-changed");
        const std::uint64_t revision = event[1].at("revision").get<std::uint64_t>();
        EXPECT_GT(revision, previous);
        previous = revision;
    }

    // A further append after the first batch has settled must continue the count from 3 to 4. The
    // earlier events are still in the page's list, so back() has an element to look at from the
    // first poll.
    test::runOnMain(append(controller->dataStore, 1));
    ASSERT_TRUE(pumpUntil([&] { return received().back() == json{"history-changed", {{"revision", 4}}}; }));
}

// The defaults a user gets when the stored settings cannot be used.
void expectDefaultRecord(const VellSettings& settings) {
    // The values are written out because a comparison with a freshly made VellSettings would
    // follow any change of a default unnoticed. The shortcut is left out: the caller has made the
    // controller fall back to another one by then.
    EXPECT_FALSE(settings.autoPaste);
    EXPECT_FALSE(settings.soundFeedback);
    EXPECT_EQ(settings.grammarLevel, VellSettings::GrammarLevel::off);
    EXPECT_EQ(settings.dictationMode, VellSettings::DictationMode::live);
    EXPECT_TRUE(settings.showRecordingWidget);
    EXPECT_EQ(settings.recordingWidgetStyle, VellSettings::RecordingWidgetStyle::waveform);
    EXPECT_EQ(settings.recordingWidgetPosition, VellSettings::RecordingOverlayPosition::bottom);
    EXPECT_TRUE(settings.autoStopAfterSilence);
    EXPECT_EQ(settings.historyLimit, 500);
}

// The folder must exist, or the iterator throws. Its order is unspecified, so callers check the
// number of matches before they use the first one. Matching goes by name alone, which also finds a
// link without following it.
std::vector<fs::path> keptSettings(const fs::path& directory) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with("settings-corrupt-")) kept.push_back(entry.path());
    return kept;
}

TEST_F(NativeParityControllerTest, AReadOnlyDataFolderIsReadAndTheUserIsToldNothingCanBeSaved) {
    test::PrivateMounts mounts;
    if (const auto reason = mounts.enter()) GTEST_SKIP() << *reason;
    // The file has to be written before the folder is made read-only, since no write succeeds
    // afterwards. The value 100 differs from the default of 500, so the check below can tell a
    // real load from a fallback to the defaults.
    writeSettings({{"historyLimit", 100}});
    ASSERT_TRUE(mounts.makeReadOnly(dataDirectory())) << std::strerror(errno);
    start();
    EXPECT_EQ(controller->settings.historyLimit, 100); // the stored settings, not the defaults
    ASSERT_TRUE(controller->shortcutRecoveryMessage);
    EXPECT_EQ(*controller->shortcutRecoveryMessage,
              Controller::dataFolderUnwritableText(dataDirectory(), EROFS, true));
    // The text is also searched for its two useful parts, the folder's path and the system's
    // reason. The comparison above builds its expected text with the controller's own function and
    // would still hold if that function left them out.
    EXPECT_NE(controller->shortcutRecoveryMessage->find(dataDirectory().string()), std::string::npos);
    EXPECT_NE(controller->shortcutRecoveryMessage->find("Read-only file system"), std::string::npos);
    EXPECT_TRUE(keptSettings(dataDirectory()).empty());
}

TEST_F(NativeParityControllerTest, ADamagedSettingsFileIsKeptAsideBeforeTheFallbackShortcutIsSaved) {
    // Cut off in the middle of "true", so the file does not parse even though its shortcut looks
    // complete. Nothing is salvaged from it: the settings expected below are the defaults, without
    // Control+Shift+D.
    const std::string damaged = "{\"shortcut\": \"Control+Shift+D\", \"autoPaste\": tru";
    test::writeFile(settingsFile(), damaged);
    // Taking Alt+Space makes the default shortcut fail, so the controller falls back and saves its
    // choice. That save is what overwrites the damaged file, and so what requires the copy to have
    // been made first.
    ASSERT_TRUE(client->grab(XK_space, Mod1Mask));
    start();
    ASSERT_TRUE(pumpUntil([&] { return controller->activeShortcut.has_value(); }));
    ASSERT_TRUE(pumpUntil([&] { return test::readFile(settingsFile()) != damaged; }));
    // The notice follows the save's completion, which reaches the main loop after the file changed.
    ASSERT_TRUE(pumpUntil([&] {
        return controller->shortcutRecoveryMessage &&
               controller->shortcutRecoveryMessage->find("Ctrl+Alt+Space") != std::string::npos;
    }));

    VellSettings expected;
    expected.shortcut = "Control+Option+Space";
    EXPECT_EQ(controller->settings, expected);
    expectDefaultRecord(controller->settings);
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+Space");

    const std::vector<fs::path> kept = keptSettings(dataDirectory());
    ASSERT_EQ(kept.size(), 1u);
    // The copy must hold the damaged text byte for byte, so that whatever the user had in the file
    // can still be recovered by hand.
    EXPECT_EQ(test::readFile(kept[0]), damaged);
    struct stat info {};
    ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
    // Only the owner may read or write the copy, so setting the file aside does not open its
    // contents to other accounts.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // One notice: the settings first, then the shortcut.
    EXPECT_EQ(controller->shortcutRecoveryMessage,
              Controller::settingsSetAsideText(kept[0].filename().string()) + " " +
                  Controller::shortcutRecoveryText("Option+Space", "Control+Option+Space"));
    const auto failures = logRecords("settings_load_failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["level"], "error");
    // The kind separates a file that was read but not understood from one that could not be read
    // at all.
    EXPECT_EQ(failures[0]["fields"]["error_kind"], "decoding");

    // Loaded once: asking again reads nothing and keeps nothing more.
    test::runOnMain(controller->loadSettingsIfNeeded());
    EXPECT_EQ(keptSettings(dataDirectory()).size(), 1u);
}

// A file too large to be settings, or a link, is kept aside whole (the link itself, never what
// it names), and the notice says why instead of sending the user to the folder's permissions.
TEST_F(NativeParityControllerTest, AnOversizedOrLinkedSettingsFileIsKeptAsideAndTheNoticeSaysWhy) {
    // Valid settings whose shortcut differs from the default. If the controller followed the link,
    // this shortcut would appear in its settings; if a save wrote through the link, this text
    // would change. Both are checked below.
    const fs::path outside = folder / "outside.json";
    test::writeFile(outside, R"({"shortcut":"Control+Shift+F"})");
    using Reason = Controller::SettingsSetAsideReason;
    const std::vector<std::pair<Reason, std::function<void()>>> cases = {
        {Reason::tooLarge,
         [&] {
             test::writeFile(settingsFile(), "{}");
             ASSERT_EQ(::truncate(settingsFile().c_str(), 50'000'000), 0); // sparse: no disk is used
         }},
        {Reason::link, [&] { fs::create_symlink(outside, settingsFile()); }},
    };
    for (const auto& [reason, plant] : cases) {
        SCOPED_TRACE(static_cast<int>(reason));
        // The controller of the previous round goes first, and the loop gets a moment to run what
        // it left behind, before its data folder is deleted and rebuilt. The file is planted
        // before start(), because the load must find it there.
        controller.reset();
        pumpFor(std::chrono::milliseconds(20));
        fs::remove_all(dataDirectory());
        fs::create_directories(dataDirectory());
        plant();
        start();

        const std::vector<fs::path> kept = keptSettings(dataDirectory());
        ASSERT_EQ(kept.size(), 1u);
        // The check looks at the kept entry itself, not at its target. In the link round the link
        // must have been moved as a link; a copy of what it names would be a regular file and
        // fail.
        EXPECT_EQ(fs::is_symlink(kept[0]), reason == Reason::link);
        ASSERT_TRUE(controller->shortcutRecoveryMessage);
        // Compares the beginning only, because one message can carry a second text after this one,
        // as it does when a damaged file and a taken shortcut come together.
        EXPECT_TRUE(controller->shortcutRecoveryMessage->starts_with(
            Controller::settingsSetAsideText(kept[0].filename().string(), reason)))
            << *controller->shortcutRecoveryMessage;
        EXPECT_EQ(controller->shortcutRecoveryMessage->find("restart"), std::string::npos);
        EXPECT_EQ(controller->settings.shortcut, VellSettings().shortcut)
            << "nothing was read through the link";

        // Saving works again, into a file of its own.
        VellSettings changed = controller->settings;
        // Flips the value so that reading it back proves this save took place. The new settings
        // file must be a regular file, with the link's old target left as it was.
        changed.autoPaste = !changed.autoPaste;
        test::runOnMain(controller->dataStore->saveSettings(changed));
        EXPECT_FALSE(fs::is_symlink(settingsFile()));
        EXPECT_EQ(storedSettings()["autoPaste"], changed.autoPaste);
        EXPECT_EQ(test::readFile(outside), R"({"shortcut":"Control+Shift+F"})");
    }
    EXPECT_NE(Controller::settingsSetAsideText("x", Reason::tooLarge).find("too large"), std::string::npos);
    EXPECT_NE(Controller::settingsSetAsideText("x", Reason::link).find("link"), std::string::npos);
}

TEST_F(NativeParityControllerTest, WhileADamagedFileCannotBeKeptAsideNoSaveReplacesIt) {
    // Not a file that can be read, so it cannot be copied either.
    fs::create_directories(dataDirectory());
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The single
    // load failure expected in the log shows that the load ended instead of waiting.
    ASSERT_EQ(::mkfifo(settingsFile().c_str(), 0600), 0);
    // The taken default forces a fallback, and with it an attempt to save. Without that attempt
    // the test would not show that a save is refused.
    ASSERT_TRUE(client->grab(XK_space, Mod1Mask));
    start();
    ASSERT_TRUE(pumpUntil([&] { return controller->activeShortcut.has_value(); }));
    // A refused save leaves no change to wait for, so the test allows a fixed time in which a
    // wrong one would have replaced the FIFO.
    pumpFor(std::chrono::milliseconds(300));

    EXPECT_EQ(controller->activeShortcut, "Control+Option+Space");
    // The fallback is in force for this run even though it cannot be stored: the grab and the
    // settings in memory both change, while the entry on disk stays.
    EXPECT_EQ(controller->settings.shortcut, "Control+Option+Space");
    EXPECT_EQ(fs::status(settingsFile()).type(), fs::file_type::fifo) << "the save was refused";
    EXPECT_TRUE(keptSettings(dataDirectory()).empty());
    EXPECT_EQ(controller->shortcutRecoveryMessage,
              std::string(Controller::settingsUnsavableText) + " " +
                  Controller::shortcutRecoveryText("Option+Space", "Control+Option+Space"));
    EXPECT_EQ(logRecords("settings_load_failed").size(), 1u);
}

TEST_F(NativeParityControllerTest, LoadsStartedTogetherShareOneLoadSoAChangeMadeAfterTheFirstSurvives) {
    writeSettings({{"autoPaste", false}, {"removeFillerWords", false}});
    // Created directly, and the loop is not pumped before both tasks below are spawned. Neither
    // command therefore finds the settings already loaded by an earlier wait.
    controller = NativeParityController::create(test::processExecutor(), SystemTimerService::uptime(),
                                                SystemClock::shared(), options());
    // Like two of the page's commands: the first changes a setting as soon as its load is done.
    auto changing = [](std::shared_ptr<NativeParityController> c) -> Task<void> {
        co_await c->loadSettingsIfNeeded();
        c->settings.autoPaste = true;
    };
    auto reading = [](std::shared_ptr<NativeParityController> c) -> Task<void> {
        co_await c->loadSettingsIfNeeded();
    };
    Task<void> first = changing(controller);
    Task<void> second = reading(controller);
    spawn(test::processExecutor(), first);
    spawn(test::processExecutor(), second);
    ASSERT_TRUE(pumpUntil([&] { return first.isDone() && second.isDone(); }));
    // Leaves time for a second load to finish after the change. Checked at once, autoPaste would
    // still be true even if such a load were about to overwrite it.
    pumpFor(std::chrono::milliseconds(300));

    // The file stores autoPaste as false, so true can come from the first command alone. The
    // filler-word setting, which neither command touches, tells that the file was really read.
    EXPECT_TRUE(controller->settingsLoaded);
    EXPECT_FALSE(controller->settings.removeFillerWords) << "the stored settings were loaded";
    EXPECT_TRUE(controller->settings.autoPaste) << "a late second load undid the change";
}

TEST_F(NativeParityControllerTest, SettingsThatCannotBeHonouredLoadAndAreSavedAsOff) {
    // Cleanup without its accepted terms, and launch at login for a copy that is not installed.
    writeSettings({{"grammarLevel", "gentle"}, {"launchAtLogin", true}, {"autoPaste", true}});
    start();
    EXPECT_EQ(controller->settings.grammarLevel, VellSettings::GrammarLevel::off);
    EXPECT_FALSE(controller->settings.launchAtLogin);
    // Only the two values that cannot be honoured are turned off. A valid setting in the same file
    // keeps its stored value, both in memory and in what is written back.
    EXPECT_TRUE(controller->settings.autoPaste);
    ASSERT_TRUE(pumpUntil([&] { return storedSettings()["launchAtLogin"] == false; }));
    const json stored = storedSettings();
    EXPECT_EQ(stored["grammarLevel"], "off");
    EXPECT_EQ(stored["autoPaste"], true);
    EXPECT_FALSE(controller->shortcutRecoveryMessage);
}

TEST_F(NativeParityControllerTest, AFreeShortcutIsRegisteredAsItIsAndFires) {
    start();
    EXPECT_EQ(controller->activeShortcut, "Option+Space");
    EXPECT_FALSE(controller->shortcutRecoveryMessage);
    // The default was registered unchanged, so there is nothing to record. A file here would mean
    // that a plain start writes settings the user never chose.
    EXPECT_FALSE(fs::exists(settingsFile())) << "nothing to save";
    client->tap({XK_Alt_L}, XK_space);
    EXPECT_TRUE(pumpUntil([&] { return !logRecords("shortcut_received").empty(); }));
}

TEST_F(NativeParityControllerTest, ATakenShortcutFallsBackToTheFirstFreeOneSavesItAndSaysSo) {
    // A key combination can be grabbed by one X client at a time, so this grab by the test's
    // client makes the controller's own attempt at Alt+Space fail.
    ASSERT_TRUE(client->grab(XK_space, Mod1Mask));
    start();
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(settingsFile()); }));
    // The notice is set once the store's answer to the save is back on the main loop.
    ASSERT_TRUE(
        pumpUntil([&] { return controller->shortcutRecoveryMessage.has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(controller->activeShortcut, "Control+Option+Space");
    EXPECT_EQ(controller->settings.shortcut, "Control+Option+Space");
    EXPECT_EQ(storedSettings()["shortcut"], "Control+Option+Space");
    // The text is spelled out here, so it also fixes the naming: settings keep
    // "Control+Option+Space", while the user reads "Ctrl+Alt+Space".
    EXPECT_EQ(controller->shortcutRecoveryMessage,
              "Alt+Space is already used by another app, so Quendle switched to Ctrl+Alt+Space. You can "
              "change it in Settings at any time.");
    client->tap({XK_Control_L, XK_Alt_L}, XK_space);
    EXPECT_TRUE(pumpUntil([&] { return !logRecords("shortcut_received").empty(); }));
}

TEST_F(NativeParityControllerTest, ATakenFirstFallbackInAnyCaseIsSkipped) {
    // The same combination as the first fallback, in other letter case. With it taken, the search
    // has to move on to Option+Shift+Space. Nothing in this test grabs Option+Space, yet it is not
    // chosen: the fallbacks have an order of their own.
    writeSettings({{"shortcut", "control+OPTION+space"}});
    ASSERT_TRUE(client->grab(XK_space, ControlMask | Mod1Mask));
    start();
    ASSERT_TRUE(pumpUntil([&] { return controller->activeShortcut.has_value(); }));
    EXPECT_EQ(controller->activeShortcut, "Option+Shift+Space");
    // The notice is set once the store's answer to the save is back on the main loop.
    ASSERT_TRUE(
        pumpUntil([&] { return controller->shortcutRecoveryMessage.has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(controller->shortcutRecoveryMessage,
              Controller::shortcutRecoveryText("control+OPTION+space", "Option+Shift+Space"));
    ASSERT_TRUE(pumpUntil([&] { return storedSettings()["shortcut"] == "Option+Shift+Space"; }));
}

TEST_F(NativeParityControllerTest, AShortcutALayoutChangeTakesAwayIsToldAndComesBackWithALaterChange) {
    start();
    openPage();
    ASSERT_EQ(controller->activeShortcut, "Option+Space");
    // Another application holds Alt+Space on the layout the user switches to.
    ASSERT_TRUE(client->grab(XK_space, Mod3Mask));
    client->moveAltToMod3();

    const std::string text = Controller::shortcutLostText("Option+Space");
    ASSERT_TRUE(pumpUntil([&] { return view->named("recording-error") == json::array({text}); }))
        << received().dump();
    // Named as this desktop names its keys, as every other text does.
    EXPECT_EQ(text, "Alt+Space stopped working when the keyboard layout changed: another app is using it "
                    "now. Quendle will try it again when the layout changes, or you can choose a different "
                    "shortcut in Settings.");
    EXPECT_EQ(controller->actionHUD->presentation().state(), VellSignalState::error);
    EXPECT_EQ(controller->activeShortcut, std::nullopt);
    EXPECT_EQ(controller->shortcutRecoveryMessage, text);
    EXPECT_EQ(logRecords("shortcut_lost").size(), 1u);

    // Releasing the grab is no layout change and so does not prompt a new attempt. Moving Alt back
    // does, and Space with Mod1 is then free to be taken again. The notice must disappear along
    // with the loss it described.
    client->ungrab(XK_space, Mod3Mask);
    client->moveAltToMod1();
    ASSERT_TRUE(pumpUntil([&] { return controller->activeShortcut == "Option+Space"; }));
    EXPECT_FALSE(controller->shortcutRecoveryMessage);
    EXPECT_EQ(logRecords("shortcut_restored").size(), 1u);
    EXPECT_EQ(view->named("recording-error").size(), 1u) << "the return is not an error";
    client->tap({XK_Alt_L}, XK_space);
    EXPECT_TRUE(pumpUntil([&] { return !logRecords("shortcut_received").empty(); }));
}

// A typing program's keymap without Space was loaded when the application started (XWayland loads
// the keymap of the keyboard that typed last): the grab waits for a keymap with the key, no
// fallback replaces the user's shortcut, and nothing claims it until it holds.
TEST_F(NativeParityControllerTest, AShortcutRegisteredUnderAKeymapWithoutItsKeyIsTakenWhenTheKeyComes) {
    // Must come before start(), so that the first registration already meets a keymap without the
    // key. That is a different case from a taken shortcut: the setting stays, and the user is told
    // nothing.
    client->dropSpace();
    start();
    ASSERT_TRUE(pumpUntil([&] { return !logRecords("shortcut_waiting_for_key").empty(); }));
    EXPECT_EQ(controller->activeShortcut, std::nullopt) << "the page would claim a grab that is not held";
    EXPECT_EQ(controller->settings.shortcut, "Option+Space");
    EXPECT_FALSE(controller->shortcutRecoveryMessage);
    EXPECT_NE(controller->diagnosticReport().find("Primary Shortcut Registered: no"), std::string::npos);

    client->restoreSpace();
    ASSERT_TRUE(pumpUntil([&] { return controller->activeShortcut == "Option+Space"; }));
    // Getting the grab for the first time is logged as a restoration even though no loss came
    // before it, hence the check that no loss was recorded.
    EXPECT_EQ(logRecords("shortcut_restored").size(), 1u);
    EXPECT_TRUE(logRecords("shortcut_lost").empty());
    client->tap({XK_Alt_L}, XK_space);
    EXPECT_TRUE(pumpUntil([&] { return !logRecords("shortcut_received").empty(); }));
}

TEST_F(NativeParityControllerTest, WithEveryFallbackTakenThereIsNoShortcutAndNoMessage) {
    // The case before may have ended holding Alt+Space.
    ASSERT_TRUE(client->grabOnceFree(XK_space, Mod1Mask));
    // Together with Alt+Space above, these three cover the controller's fallbacks: Control+Alt,
    // Shift+Alt, and Shift with Mod4. One left out would be chosen and saved, and each check below
    // would then fail.
    ASSERT_TRUE(client->grab(XK_space, ControlMask | Mod1Mask));
    ASSERT_TRUE(client->grab(XK_space, ShiftMask | Mod1Mask));
    ASSERT_TRUE(client->grab(XK_space, ShiftMask | Mod4Mask));
    start();
    EXPECT_EQ(controller->activeShortcut, std::nullopt);
    EXPECT_FALSE(controller->shortcutRecoveryMessage);
    EXPECT_EQ(controller->settings.shortcut, "Option+Space");
    EXPECT_FALSE(fs::exists(settingsFile()));
}

TEST_F(NativeParityControllerTest, UpdateChangesAreMirroredToObserversAndThePage) {
    start();
    openPage();
    int notices = 0;
    const auto observer = controller->addObserver([&] { ++notices; });

    controller->updates->availableVersion = "2.1";
    bool resumed = false;
    // The gate's own change reaches the controller through the update controller.
    ASSERT_TRUE(controller->updates->installGate->postpone(true, [&] { resumed = true; }));
    EXPECT_EQ(controller->availableUpdateVersion(), "2.1");
    EXPECT_TRUE(controller->updateInstallDeferred());
    EXPECT_EQ(notices, 1);

    // A refused check only refreshes the page's status.
    controller->reviewAvailableUpdate();
    ASSERT_TRUE(waitForEvents(2));
    const json payload = controller->updates->payload();
    EXPECT_EQ(received(), json::array({json{"update-status", payload}, json{"update-status", payload}}));

    // Every change of the session hands the busy test to the gate; the held installation goes
    // ahead once nothing is busy.
    Controller::SessionCoordinator session = controller->sessionCoordinator();
    session.begin(controller->settings);
    // The session was copied out, so changes to it have no effect until it is handed back. The
    // count of 2 also shows that the refused check above told no observer, although it sent the
    // page an update.
    controller->setSessionCoordinator(session);
    EXPECT_EQ(notices, 2);
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(resumed);
    session.cancel();
    controller->setSessionCoordinator(session);
    EXPECT_TRUE(pumpUntil([&] { return resumed; }, std::chrono::seconds(10)));
    // The observer refers to a local counter, so it has to be removed before the test returns; a
    // later notice would otherwise write to a variable that no longer exists.
    controller->removeObserver(observer);
}

TEST_F(NativeParityControllerTest, BusyForUpdatesCoversCommandsCleanUpAndTermination) {
    start();
    EXPECT_FALSE(controller->isBusyForUpdate());
    EXPECT_FALSE(controller->updates->isBusy());

    controller->toggling = true;
    EXPECT_TRUE(controller->isBusyForUpdate());
    EXPECT_TRUE(controller->updates->isBusy());
    controller->toggling = false;

    // The session is idle again, but the cancel clean-up still runs.
    controller->cancellationTask = [](void) -> Task<void> { co_return; }();
    EXPECT_TRUE(controller->isBusyForUpdate());
    controller->cancellationTask.reset();

    Controller::SessionCoordinator session = controller->sessionCoordinator();
    session.begin(controller->settings);
    controller->setSessionCoordinator(session);
    EXPECT_TRUE(controller->isBusyForUpdate());
    session.cancel();
    controller->setSessionCoordinator(session);
    EXPECT_FALSE(controller->isBusyForUpdate());

    // The two questions differ on purpose here. Termination does not count as work of the
    // controller, but the updater must still see it as busy and start nothing while the
    // application is quitting.
    controller->terminationPrepared = true;
    EXPECT_FALSE(controller->isBusyForUpdate());
    EXPECT_TRUE(controller->updates->isBusy());
}

TEST_F(NativeParityControllerTest, AppStartedNamesTheVersionAndBuildOrDevelopment) {
    struct Case {
        std::optional<std::string> information;
        std::string version;
        std::string build;
    };
    // Version and build fall back separately: a file with just a version keeps 1.4.2 and reports
    // "development" for the build alone. An unreadable file gives the same result as none.
    const std::vector<Case> cases = {
        {std::nullopt, "development", "development"},
        {"[Application]\nVersion=1.4.2\nBuild=207\n", "1.4.2", "207"},
        {"[Application]\nVersion=1.4.2\n", "1.4.2", "development"},
        {"not a key file", "development", "development"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        NativeParityController::Options given = options();
        // Each round gets a folder of its own, so a file written for one cannot be read by the
        // next. Where there is no information, the folder is not even created.
        given.applicationFolder = folder / ("Quendle-" + std::to_string(i));
        if (c.information)
            test::writeFile(*given.applicationFolder / "share/application.ini", *c.information);
        start(std::move(given));
        controller.reset();
        const auto started = logRecords("app_started");
        // The log is not emptied between rounds, so round i must find i + 1 records, with its own
        // as the last. This also catches a start that logs twice or not at all.
        ASSERT_EQ(started.size(), i + 1);
        EXPECT_EQ(started.back()["level"], "notice");
        EXPECT_EQ(started.back()["fields"], (json{{"version", c.version}, {"build", c.build}}));
        // Then which facilities serve the desktop: X11's, without a Wayland session.
        const auto session = logRecords("desktop_session");
        ASSERT_EQ(session.size(), i + 1);
        EXPECT_EQ(session.back()["fields"], (json{{"clipboard", "x11-selection"},
                                                  {"paste_keystroke", "xtest"},
                                                  {"frontmost_app", "x11-ewmh"}}));
    }
}

// --- The recording commands.

using Stage = Controller::SessionCoordinator::Stage;

// Other log lines may come and go between these. Filtering to this set lets the tests compare
// exact sequences, so a new command line has to be added here before a test can see it.
const std::set<std::string> kCommandLines = {
    "recording_request_ignored", "recording_stop_requested",   "recording_cancel_requested",
    "recording_requested",       "recording_request_admitted", "recording_widget_requested",
    "recording_stopping",        "recording_cancelled",        "cancel_shortcut_unavailable"};

class RecordingCommandsTest : public NativeParityControllerTest {
  protected:
    // The command lines logged so far, as "event" or "event phase=..." for the ignored press.
    std::vector<std::string> commandLines() {
        std::vector<std::string> lines;
        for (const json& record : logRecords()) {
            const std::string event = record.value("event", "");
            if (!kCommandLines.contains(event)) continue;
            // The phase is appended for this event alone, because it tells which stage turned the
            // press away. A record without one shows as "?" and fails the comparison instead of
            // throwing.
            if (event == "recording_request_ignored")
                lines.push_back(event + " " + record["fields"].value("phase", "?"));
            else
                lines.push_back(event);
        }
        return lines;
    }
    // An idle session is not enough to move on, since the tasks outlive the change of stage: a
    // cancel makes the session idle while its clean-up still runs. All four must be over, or
    // events would leak into the next case.
    bool settled() const {
        return !controller->cancellationTask && !controller->toggling && !controller->startingTask &&
               !controller->transcriptionTask;
    }
};

TEST_F(RecordingCommandsTest, TheToggleStartsStopsCancelsOrIgnoresByTheSessionsStage) {
    start();
    // Stands in for a user who has finished the onboarding. Without it a start would end there and
    // never reach the missing speech model that the idle row expects.
    controller->requestOnboarding = acceptedOnboarding;
    openPage();
    const json checking = Controller::checkingAccessText;
    const json starting = Controller::startingDictationText;
    const json cancelled = json::array(
        {json{"mic-level", 0}, json{"recording-cancelling", nullptr}, json{"recording-cancelled", nullptr}});
    // One row is one press: the stage it finds, the log lines and page events it causes, and the
    // stage it leaves. The stages are set by hand, so the rows do not depend on real audio or on
    // one another.
    struct Case {
        Stage stage;
        std::vector<std::string> lines;
        json events;
        Stage after;
    };
    const std::vector<Case> cases = {
        // No speech model is installed here, so an admitted start ends as a failed start.
        {Stage::idle,
         {"recording_requested", "recording_request_admitted", "recording_widget_requested"},
         json::array({json{"recording-preparing", checking}, json{"recording-preparing", starting},
                      json{"recording-error", "Download Best Quality before you start dictating."}}),
         Stage::idle},
        {Stage::starting, {"recording_cancelled"}, cancelled, Stage::idle},
        // The stage was set without a recording, so the finalizer takes its no-recording ending.
        {Stage::listening,
         {"recording_stop_requested", "recording_stopping"},
         json::array({json{"recording-stopping", nullptr}, json{"mic-level", 0},
                      json{"recording-error", Controller::noRecordingText}}),
         Stage::idle},
        {Stage::recovering,
         {"recording_stop_requested", "recording_stopping"},
         json::array({json{"recording-stopping", nullptr}, json{"mic-level", 0},
                      json{"recording-error", Controller::noRecordingText}}),
         Stage::idle},
        {Stage::stopping, {"recording_request_ignored stopping"}, json::array(), Stage::stopping},
        {Stage::recognizing, {"recording_cancel_requested", "recording_cancelled"}, cancelled, Stage::idle},
        {Stage::cleaning, {"recording_cancel_requested", "recording_cancelled"}, cancelled, Stage::idle},
        {Stage::delivering, {"recording_cancel_requested", "recording_cancelled"}, cancelled, Stage::idle},
        // The delivery is committed: the cancel does nothing at all.
        {Stage::persisting, {"recording_cancel_requested"}, json::array(), Stage::persisting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Stage(c.stage).rawValue()));
        controller->setSessionCoordinator(sessionAt(c.stage, controller->settings));
        // Emptied once the stage is set and before the press, so the counts below begin at zero.
        // The log cannot be emptied, so its length is noted instead and the older lines are cut
        // off afterwards.
        page("window.got = []; return null;");
        const std::size_t before = commandLines().size();

        controller->toggleRecording();
        ASSERT_TRUE(waitForEvents(c.events.size()));
        ASSERT_TRUE(pumpUntil([&] { return settled(); }));
        // The wait above is met by the expected number of events, or at once where none are
        // expected. This pause is what gives a surplus event or line the chance to appear.
        pumpFor(std::chrono::milliseconds(300));

        std::vector<std::string> lines = commandLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(received(), c.events);
        EXPECT_EQ(controller->sessionCoordinator().stage(), c.after);
        // A press that ends in idle must also release its hold on updates. The stopping and
        // persisting rows keep their stage and may rightly stay busy.
        EXPECT_FALSE(controller->isBusyForUpdate() && c.after == Stage::idle);
    }
}

TEST_F(RecordingCommandsTest, ASecondPressWhileStartingCancelsAndTheStartGivesUpWithoutAnError) {
    start();
    openPage();
    // The onboarding is not accepted here: a start task that went on would report it.
    controller->toggleRecording();
    // Follows without pumping the loop, so the start begun by the first press is still pending and
    // the session is still starting. Of the four events the first belongs to the start and three
    // to the cancel.
    controller->toggleRecording();
    ASSERT_TRUE(waitForEvents(4));
    ASSERT_TRUE(pumpUntil([&] { return settled(); }));
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(received(),
              json::array({json{"recording-preparing", Controller::checkingAccessText}, json{"mic-level", 0},
                           json{"recording-cancelling", nullptr}, json{"recording-cancelled", nullptr}}));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    // A start that went on would have logged this line, as it does when an idle session is
    // toggled. Its absence, with no error on the page, shows that the start stopped quietly.
    EXPECT_TRUE(logRecords("recording_widget_requested").empty());
}

TEST_F(RecordingCommandsTest, APressIsRefusedUnderCriticalMemoryReadAfreshAndDuringAnUpdateInstallation) {
    const fs::path pressure = folder / "pressure";
    const fs::path meminfo = folder / "meminfo";
    test::writeFile(pressure, "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    // Memory availability stays at 900000 of 1000000 kB, or 90 percent, for the whole test. The
    // later refusal is therefore owed to the pressure file alone.
    test::writeFile(meminfo, "MemTotal: 1000000 kB\nMemAvailable: 900000 kB\n");
    NativeParityController::Options given = options();
    given.memoryPressureFiles = std::pair(pressure.string(), meminfo.string());
    start(std::move(given));
    controller->requestOnboarding = acceptedOnboarding;
    openPage();
    // Fixes the starting point: the state noted at launch is normal. The press below must read the
    // files again, since relying on this value would let it through.
    ASSERT_EQ(controller->lastMemoryPressureEvent, RuntimeMemoryPressure::normal);

    test::writeFile(pressure, "some avg10=60.00 avg60=20.00 avg300=5.00 total=100\n"
                              "full avg10=30.00 avg60=10.00 avg300=2.00 total=50\n");
    controller->toggleRecording();
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(received(), json::array({json{"recording-error", Controller::criticalMemoryText}}));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    // The request is logged but not admitted, which places the memory check between the two lines.
    EXPECT_EQ(commandLines(), std::vector<std::string>{"recording_requested"});

    // With false there is nothing to wait for, so the gate returns false and goes straight to
    // installing. The pressure file still reads critical, yet the next press reports the update:
    // that check comes first.
    ASSERT_FALSE(controller->updates->installGate->postpone(false, [] {}));
    ASSERT_TRUE(controller->updates->installGate->installing());
    ASSERT_TRUE(waitForEvents(2)) << "the installing gate refreshes the page's update status";
    page("window.got = []; return null;");
    controller->toggleRecording();
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(received(), json::array({json{"recording-error", Controller::updateInstallingText}}));
    EXPECT_EQ(commandLines(), std::vector<std::string>{"recording_requested"})
        << "refused before the log line";
    EXPECT_FALSE(controller->toggling);
}

TEST_F(RecordingCommandsTest, ACancelWithNothingToCancelChangesAndSendsNothing) {
    start();
    openPage();
    for (Stage stage : {Stage::idle, Stage::persisting}) {
        SCOPED_TRACE(std::string(Stage(stage).rawValue()));
        const Controller::SessionCoordinator session = sessionAt(stage, controller->settings);
        controller->setSessionCoordinator(session);
        controller->cancelRecording();
        // A cancel that does nothing gives no signal to wait for, so both stages get a fixed time
        // in which a stray event or task would show itself before the session is compared with the
        // one that was set.
        pumpFor(std::chrono::milliseconds(300));
        EXPECT_EQ(controller->sessionCoordinator(), session);
        EXPECT_FALSE(controller->cancellationTask);
        EXPECT_FALSE(controller->toggling);
    }
    EXPECT_EQ(received(), json::array());
    EXPECT_TRUE(commandLines().empty());
}

// Work that ignores its cancellation until the test lets it end: it waits for a task it did not
// start, which a stop request does not interrupt.
Task<void> waitForRelease(Continuation<void> release) {
    // The coroutine holds its own copy of the continuation, and the test resumes through the one
    // it kept. Until then the wait has no way to end.
    co_await release;
}
Task<void> stalledWork(Task<void> inner) {
    // Holding the inner task by value keeps it alive for as long as this frame waits on it.
    co_await inner;
}

TEST_F(RecordingCommandsTest, ACancelWhoseCleanUpStallsStillEndsAfterThreeSecondsAndStaysBusyUntilThen) {
    // Outlives every controller of the process, whose tasks may still hold it.
    static ManualTimerService& timers = *new ManualTimerService();
    // With manual timers the three-second bound moves only when the test advances it, so the
    // pauses below take real time but bring the bound no closer.
    controller =
        NativeParityController::create(test::processExecutor(), timers, SystemClock::shared(), options());
    ASSERT_TRUE(pumpUntil([&] { return controller->settingsLoaded; }));
    openPage();
    Continuation<void> release;
    controller->setSessionCoordinator(sessionAt(Stage::recognizing, controller->settings));
    const Task<void> waiting = waitForRelease(release);
    spawn(test::processExecutor(), waiting);
    // Planted as the work that the cancel has to wait for. The inner task is spawned separately,
    // so stopping this one leaves it running, and the clean-up can end only by its time limit.
    controller->modelPreparationTask = stalledWork(waiting);
    spawn(test::processExecutor(), *controller->modelPreparationTask);

    controller->cancelRecording();
    // The first two events of a cancel, the level reset and the "cancelling" notice, go out at
    // once. The third is held back until the clean-up ends or is given up.
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    EXPECT_TRUE(controller->isBusyForUpdate());
    EXPECT_TRUE(controller->updates->isBusy());

    // A press during the clean-up is only logged, under the stage it finds: idle.
    controller->toggleRecording();
    EXPECT_EQ(commandLines().back(), "recording_request_ignored idle");

    // 2.9 s stays below the bound of three, and the next 0.2 s brings the total to 3.1 s and
    // passes it. The two steps together pin the limit from both sides.
    timers.advance(2.9);
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(received().size(), 2u) << "not cancelled before the bound";
    EXPECT_TRUE(controller->isBusyForUpdate());

    timers.advance(0.2);
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(received().back(), (json{"recording-cancelled", nullptr}));
    EXPECT_FALSE(controller->isBusyForUpdate());
    // By now the cancel has ended without this work. Resuming it lets the stalled tasks finish
    // while the controller is still there, before it is released.
    release.resume();
    pumpFor(std::chrono::milliseconds(50));
    controller.reset();
}

TEST_F(RecordingCommandsTest, TheStopKeepsTheLastDestinationWhenNoneIsFrontmostAndTheStartClearsIt) {
    start();
    controller->requestOnboarding = acceptedOnboarding;
    auto record = std::make_shared<RunningApplication::Record>();
    record->localizedName = "Previous Editor";
    // No window manager runs on this display, so nothing is frontmost.
    controller->targetApplication = RunningApplication(record);
    controller->setSessionCoordinator(sessionAt(Stage::listening, controller->settings));
    controller->toggleRecording();
    // Checked before the loop runs again: the destination is settled during the call itself, not
    // by the finalizer later. An unknown frontmost application must not erase the one already
    // noted.
    ASSERT_TRUE(controller->targetApplication.has_value());
    EXPECT_EQ(controller->targetApplication->localizedName(), "Previous Editor");
    ASSERT_TRUE(pumpUntil([&] { return settled(); }));

    controller->setSessionCoordinator(Controller::SessionCoordinator());
    controller->toggleRecording();
    // A new recording must not inherit the destination of the last one. It is cleared during the
    // call, so this holds even though the start goes on to fail for want of a speech model.
    EXPECT_FALSE(controller->targetApplication.has_value());
    ASSERT_TRUE(pumpUntil([&] { return settled(); }));
}

TEST_F(RecordingCommandsTest, TerminationCleansUpOnceAndQuitRequestsTerminationOnce) {
    start();
    controller->setSessionCoordinator(sessionAt(Stage::listening, controller->settings));
    const Uuid before = controller->sessionCoordinator().generation();
    int requests = 0;
    controller->requestTermination = [&] { ++requests; };

    Task<void> first = controller->beginTerminationCleanup();
    Task<void> second = controller->beginTerminationCleanup();
    // These checks come before any pumping, so preparing for termination has to happen inside the
    // call itself. Were it left to the task, a command could still slip in between. The new
    // generation sets the ended session apart from the old one.
    EXPECT_TRUE(controller->terminationPrepared);
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    EXPECT_NE(controller->sessionCoordinator().generation(), before);
    EXPECT_EQ(controller->audioEnvironmentObserver, nullptr);
    EXPECT_TRUE(controller->updates->isBusy()) << "the updater sees termination as busy";
    ASSERT_TRUE(pumpUntil([&] { return first.isDone(); }));
    EXPECT_TRUE(second.isDone()) << "one clean-up task";

    // The clean-up is already over: quit asks once at its end, and the 1.5 s timer adds nothing.
    controller->quit();
    ASSERT_TRUE(pumpUntil([&] { return requests == 1; }));
    // Real timers run here, so the pause is longer than the 1.5 s timer. A second request from it
    // would raise the count to 2.
    pumpFor(std::chrono::milliseconds(2000));
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(controller->terminationRequestSent);
}

TEST_F(RecordingCommandsTest, QuitWithACleanUpThatHangsRequestsTerminationOnceAfterTheGracePeriod) {
    // Outlives every controller of the process, whose tasks may still hold it.
    static ManualTimerService& timers = *new ManualTimerService();
    controller =
        NativeParityController::create(test::processExecutor(), timers, SystemClock::shared(), options());
    ASSERT_TRUE(pumpUntil([&] { return controller->settingsLoaded; }));
    int requests = 0;
    controller->requestTermination = [&] { ++requests; };
    // A clean-up already running that does not end until the test lets it.
    Continuation<void> release;
    const Task<void> waiting = waitForRelease(release);
    spawn(test::processExecutor(), waiting);
    // Planted before quit() so that the quit finds a clean-up already under way and waits for it
    // instead of starting one that would finish. That leaves the grace period as the only way to a
    // request.
    controller->terminationCleanupTask = stalledWork(waiting);
    spawn(test::processExecutor(), *controller->terminationCleanupTask);

    controller->quit();
    controller->quit();
    // Stops 0.1 s short of the grace period; the later 0.2 s ends 0.1 s beyond it. Taking the
    // length from the controller's constant keeps the test right if that changes.
    timers.advance(Controller::quitGraceSeconds - 0.1);
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(requests, 0) << "not before the grace period";

    timers.advance(0.2);
    ASSERT_TRUE(pumpUntil([&] { return requests > 0; }));
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(requests, 1) << "two quits, one request";
    EXPECT_TRUE(controller->terminationRequestSent);

    // The clean-up ending later asks nothing more.
    release.resume();
    // Waits for the clean-up to be really over before counting again, since its end is the other
    // event that may send the request. The flag set by the first request must hold it back.
    ASSERT_TRUE(pumpUntil([&] { return controller->terminationCleanupTask->isDone(); }));
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(requests, 1);
    controller.reset();
}

} // namespace
} // namespace vell
