// The menu-bar menu as a panel sees it: the item registers with a status-notifier watcher on a
// private session bus, and its menu is read and clicked through com.canonical.dbusmenu.

#include "Application/NativeMenuBarItem.hpp"
#include "Application/NativeParityMenuBarContent.hpp"
#include "Session/UpdateInstallGate.hpp"
#include "Updates/VellUpdateController.hpp"

#include "ControllerTestSupport.hpp"
#include "VellNative/Application/Application/StatusNotifierTestSupport.hpp"

#include <tuple>

namespace vell {
namespace {

using test::FakeStatusNotifierWatcher;
using test::pumpFor;
using test::pumpUntil;
using test::sessionAt;
using test::declinedOnboarding;
using test::acceptedOnboarding;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;

// An entry as the panel shows it: label ("-" for a separator) and whether it can be picked.
using Shown = std::pair<std::string, bool>;

// Ties the controller's menu content to an item on a private bus and reads the result back through
// a watcher, so the cases see just what a panel would get. The members stay empty until a case
// calls showMenu(), which also starts the controller.
class MenuBarContentTest : public test::ControllerFixture {
  protected:
    ~MenuBarContentTest() override {
        // The content was built on the controller and *item, so it goes first and the item after
        // it.
        content.reset();
        item.reset();
        // The controller goes before the private bus it may have connected to.
        controller.reset();
        // Gives the main loop time to finish what the teardown left queued. The bus and the
        // fixture's X server are still there, as members and the base class go only after this
        // body.
        pumpFor(std::chrono::milliseconds(50));
    }

    void showMenu() {
        start();
        // The watcher is on the bus before the item is made, so the item has something to register
        // with.
        watcher = std::make_unique<FakeStatusNotifierWatcher>(bus.address());
        item = std::make_unique<NativeMenuBarItem>(std::vector<std::filesystem::path>{folder / "no-brand"});
        // Created but not shown: the cases check that the window is hidden before a click and
        // visible after it.
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        content = std::make_unique<NativeParityMenuBarContent>(
            controller, [this] { NativeParityMenuBarContent::presentWindow(window); }, *item);
        ASSERT_TRUE(pumpUntil([&] { return !watcher->items.empty(); })) << "the item never registered";
        // Kept because both reading the menu and clicking in it need to say which item is meant.
        registered = watcher->items.front();
    }

    std::vector<FakeStatusNotifierWatcher::MenuEntry> layout() {
        // A menu that can't be read counts as empty. A poll in expectShown() then simply finds no
        // match and tries again.
        return watcher->menuLayout(registered).value_or(std::vector<FakeStatusNotifierWatcher::MenuEntry>{});
    }
    std::vector<Shown> shown() {
        std::vector<Shown> list;
        for (const auto& entry : layout()) {
            // This check runs at every poll of expectShown(), so an entry that is hidden even for
            // one poll fails the case.
            EXPECT_TRUE(entry.visible) << entry.label;
            list.emplace_back(entry.type == "separator" ? "-" : entry.label, entry.enabled);
        }
        return list;
    }
    // Waits until the panel would show `expected`.
    void expectShown(const std::vector<Shown>& expected) {
        // The menu follows the controller over the bus with some delay, so the list is polled
        // rather than compared once.
        EXPECT_TRUE(pumpUntil([&] { return shown() == expected; }, std::chrono::seconds(10)));
        // Reads the menu once more so that a failure lists the entries that were there. If it has
        // caught up by now nothing is listed, but the expectation above has failed already.
        if (shown() != expected) {
            for (const auto& [label, enabled] : shown())
                ADD_FAILURE() << "shown: " << label << (enabled ? "" : " (disabled)");
        }
    }
    // Clicks the entry labelled `label`, as a panel does.
    void click(const std::string& label) {
        // The id is looked up in a fresh layout for every click, so no case relies on ids staying
        // the same when the menu changes.
        for (const auto& entry : layout())
            if (entry.label == label) {
                ASSERT_TRUE(watcher->clickMenuEntry(registered, entry.id)) << label;
                return;
            }
        FAIL() << "no entry " << label;
    }

    // Declared before the watcher, the item and the content, so it is destroyed after them.
    test::PrivateSessionBus bus;
    std::unique_ptr<FakeStatusNotifierWatcher> watcher;
    std::unique_ptr<NativeMenuBarItem> item;
    std::unique_ptr<NativeParityMenuBarContent> content;
    std::pair<std::string, std::string> registered;
    // Not owned by the fixture: a case that is done with the window destroys it itself.
    GtkWidget* window = nullptr;
};

// Crosses nine session stages with no update, an update on offer and an installation held back: 27
// menus in all.
TEST_F(MenuBarContentTest, EntriesFollowEverySessionStageAndTheThreeUpdateForms) {
    showMenu();
    // Without a ready model the status line would report the missing model instead of the stage.
    controller->bestQualityInstaller->setState(ParakeetModelInstaller::State::ready());
    const std::string ready = "Ready to listen", listening = "Listening",
                      working = "Turning your voice into words";
    const std::string startTitle = "Start recording", stopTitle = "Stop and transcribe";
    struct StageCase {
        Stage stage;
        std::string status;
        std::string button;
        bool buttonEnabled;
    };
    // Starting still looks like idle, and stopping still offers the stop entry. From recognizing
    // to persisting the start title is back but can't be picked.
    const std::vector<StageCase> stages = {
        {Stage::idle, ready, startTitle, true},          {Stage::starting, ready, startTitle, true},
        {Stage::listening, listening, stopTitle, true},  {Stage::recovering, listening, stopTitle, true},
        {Stage::stopping, listening, stopTitle, true},   {Stage::recognizing, working, startTitle, false},
        {Stage::cleaning, working, startTitle, false},   {Stage::delivering, working, startTitle, false},
        {Stage::persisting, working, startTitle, false},
    };
    // The update entry between "Show Quendle" and "Quit Quendle", if any.
    const auto run = [&](const std::optional<Shown>& update) {
        for (const StageCase& c : stages) {
            SCOPED_TRACE(std::string(Stage(c.stage).rawValue()));
            // sessionAt() walks a new session through the allowed stages: for cleaning it begins
            // one, then advances to listening, stopping, recognizing and cleaning.
            controller->setSessionCoordinator(sessionAt(c.stage, controller->settings));
            std::vector<Shown> expected = {
                {c.status, false}, {c.button, c.buttonEnabled}, {"-", true}, {"Show Quendle", true}};
            // Without an update the list has five entries, with one it has six, and "Quit Quendle"
            // stays last.
            if (update) expected.push_back(*update);
            expected.emplace_back("Quit Quendle", true);
            expectShown(expected);
        }
    };
    {
        SCOPED_TRACE("no update information: five entries");
        run(std::nullopt);
    }
    {
        SCOPED_TRACE("a version on offer");
        controller->updates->availableVersion = "2.0.1";
        // Called by hand after the version is set, as the notice that makes the menu look at it
        // again.
        controller->updates->onChange();
        run(Shown{"Update available \u2014 2.0.1\u2026", true});
    }
    {
        SCOPED_TRACE("an installation held back: the text wins over the known version");
        // Busy throughout, so the gate keeps the installation back in every stage.
        controller->updates->isBusy = [] { return true; };
        // The callback is empty because the case needs only the waiting state, which the two
        // checks below confirm.
        ASSERT_TRUE(controller->updates->installGate->postpone(true, [] {}));
        ASSERT_TRUE(controller->updateInstallDeferred());
        ASSERT_EQ(controller->availableUpdateVersion(), "2.0.1");
        run(Shown{"Update will install after current work finishes", false});
    }
}

TEST_F(MenuBarContentTest, WithoutASpeechModelTheMenuSaysSoAndAStartShowsTheWindow) {
    showMenu();
    // With the consent given, the start gets as far as the missing model and fails there.
    controller->requestOnboarding = acceptedOnboarding;
    controller->presentMainWindow = [this] { NativeParityMenuBarContent::presentWindow(window); };
    ASSERT_EQ(controller->bestQualityInstaller->state().kind, ParakeetModelInstaller::State::Case::notInstalled);
    const std::vector<Shown> missing = {{Controller::speechModelMissingText, false},
                                        {"Start recording", true},
                                        {"-", true},
                                        {"Show Quendle", true},
                                        {"Quit Quendle", true}};
    expectShown(missing);

    // A start from the menu with the window closed brings the window up to say why.
    ASSERT_FALSE(gtk_widget_get_visible(window));
    click("Start recording");
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(window); }, std::chrono::seconds(20)))
        << "the window never came up";
    EXPECT_TRUE(pumpUntil([&] { return !logRecords("recording_start_failed").empty(); }));
    // The failed start has to be over before the menu is compared, or a state in between could be
    // read.
    ASSERT_TRUE(pumpUntil([&] { return !controller->toggling && !controller->startingTask; }));
    expectShown(missing);

    // Once the model is there the menu is ready again.
    controller->bestQualityInstaller->setState(ParakeetModelInstaller::State::ready());
    // Only the status line differs: the start entry could be picked without the model too.
    std::vector<Shown> ready = missing;
    ready.front().first = "Ready to listen";
    expectShown(ready);
    gtk_widget_destroy(window);
}

TEST_F(MenuBarContentTest, ClicksReachTheToggleTheMainWindowAndQuit) {
    showMenu();
    // Declining ends the start at the consent, which is far enough to show that the click reached
    // the toggle.
    controller->requestOnboarding = declinedOnboarding;
    int terminations = 0;
    // Counts the requests instead of ending the test process.
    controller->requestTermination = [&] { ++terminations; };

    click("Start recording");
    EXPECT_TRUE(
        pumpUntil([&] { return !logRecords("recording_requested").empty(); }, std::chrono::seconds(10)))
        << "the start entry never reached the toggle";
    ASSERT_TRUE(pumpUntil([&] { return !controller->toggling && !controller->startingTask; }));

    // The declined start has left the window hidden, so it is the next click that brings it up.
    ASSERT_FALSE(gtk_widget_get_visible(window));
    click("Show Quendle");
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(window); }, std::chrono::seconds(10)));

    click("Quit Quendle");
    EXPECT_TRUE(pumpUntil([&] { return terminations == 1; }, std::chrono::seconds(10)));
    // Leaves time for a second request, which the exact count below would catch.
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(terminations, 1);
    gtk_widget_destroy(window);
}

} // namespace
} // namespace vell
