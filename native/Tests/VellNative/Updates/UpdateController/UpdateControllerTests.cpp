/*
 * Tests how the controller decides whether updates are configured, what state it reports, and how
 * it holds a relaunch back while the session is busy. The fixture's make() builds a controller
 * around a scripted updater, a scripted dialog driver and hand-driven executor and timers, and
 * leaves a raw pointer to the updater for the test to steer. Tests then call the controller's
 * delegate methods as an updater would and read the result from payload(), installGate and the
 * change count. Work posted to the executor waits for runUntilIdle(), so assertions before and
 * after that call separate what happens inside a call from what is queued.
 */
#include "Updates/VellUpdateController.hpp"

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/Base64.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vell {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X characters in place, so it needs a writable buffer and the same
// string then holds the finished path. A failure throws with errno, which ends the test before
// anything is written to a wrong folder.
fs::path makeTemporaryFolder() {
    std::string name = (fs::temp_directory_path() / "vell-update-controller-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return name;
}

// Padded Base64 turns 31, 32 and 33 bytes alike into 44 characters, so the length of the text
// cannot tell a good key from one that is a byte off. A check has to count the decoded bytes.
std::string keyOfLength(std::size_t bytes) {
    return Base64::encode(std::string(bytes, '\x5a'));
}

// std::nullopt stands for an entry that is absent, "" for one that is present but empty. The tests
// need both, because each has to leave updates unconfigured.
ApplicationInfo info(std::optional<std::string> feed, std::optional<std::string> key,
                     std::optional<std::string> version = "1.0") {
    ApplicationInfo result;
    result.identifier = "com.vell.app";
    result.version = std::move(version);
    result.updateFeedURL = std::move(feed);
    result.updatePublicKey = std::move(key);
    return result;
}

const std::string goodFeed = "https://updates.test/feed.json";

// Stands in for the updater where a test needs callback orders or failures that the real one
// never produces; records what the controller asks of it.
class ScriptedUpdater final : public SoftwareUpdaterControl {
  public:
    int starts = 0;
    int checks = 0;
    bool failStart = false;
    bool canCheck = true;
    bool automatic = true;
    // The callback the controller registers. One test copies it out so that it can still be called
    // after the controller has been released.
    std::function<void()> onCanCheck;

    void start() override {
        // Counted before the throw, so failed attempts show up in the number as well as the one
        // that succeeds.
        ++starts;
        if (failStart) throw UpdateError(UpdateErrorCase::feedUnavailable, "scripted");
    }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
    void setOnCanCheckChanged(std::function<void()> onChange) override { onCanCheck = std::move(onChange); }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool enabled) override { automatic = enabled; }

    // As the real updater reports a change: on the main executor, after the value changed.
    void setCanCheck(bool value) {
        canCheck = value;
        if (onCanCheck) onCanCheck();
    }
};

// Stands in for the update dialogs; the controller itself must never show anything.
class ScriptedUserDriver final : public UpdateUserDriver {
  public:
    // Each dialog call adds an entry, so an empty list at the end of a test proves that no dialog
    // was asked for.
    std::vector<std::string> shown;
    void showUpdateFound(const UpdateItem& item, bool, std::function<void(bool)>) override {
        shown.push_back("found " + item.displayVersion);
    }
    void presentUpdateSession() override { shown.push_back("presented"); }
    void showUpdateNotFound() override { shown.push_back("not found"); }
    void showUpdaterError(const std::string& message) override { shown.push_back("error " + message); }
    void showInstalling(const UpdateItem&) override { shown.push_back("installing"); }
    void dismissUpdateSession() override { shown.push_back("dismissed"); }
};

// The version stays "2.0" whatever the display text is. A test that passes "Two" and reads "Two"
// back therefore shows that the controller reports the display version, not the version.
UpdateItem item(const std::string& display) {
    UpdateItem result;
    result.version = "2.0";
    result.displayVersion = display;
    result.url = "https://updates.test/two.tar.gz";
    result.length = 10;
    return result;
}

class UpdateControllerTest : public testing::Test {
  protected:
    UpdateControllerTest() : root(makeTemporaryFolder()) {}
    // The controller goes first, while the executor, timers and folder it was given still exist.
    // The error_code overload of remove_all reports problems without throwing, which matters
    // because an exception leaving a destructor ends the process.
    ~UpdateControllerTest() override {
        controller.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Builds a controller from the given information with everything around it replaced by the
    // fixture's own members. The updater is made while create() runs, so `updater` can be scripted
    // before the first start.
    std::shared_ptr<VellUpdateController> make(const ApplicationInfo& information) {
        VellUpdateController::Environment environment;
        environment.info = information;
        environment.applicationFolder = root / "Quendle";
        environment.defaults = UserDefaults(root / "defaults.ini");
        environment.timers = &timers;
        environment.relaunch = [] { throw std::logic_error("the scripted updater never relaunches"); };
        environment.userDriver = driver;
        // Counts the updater, keeps the configuration for inspection and hands ownership to the
        // caller through the shared pointer. It captures the fixture, so the fixture has to
        // outlive the controller.
        environment.makeUpdater = [this](SoftwareUpdaterConfiguration configuration, SoftwareUpdaterDelegate&,
                                         UpdateUserDriver&) {
            ++updatersMade;
            handedOver = std::move(configuration);
            auto made = std::make_shared<ScriptedUpdater>();
            updater = made.get();
            return made;
        };
        auto made = VellUpdateController::create(executor, std::move(environment));
        // Attached after create() has returned, so changes made during construction are not
        // counted.
        made->onChange = [this] { ++changes; };
        return made;
    }

    // A configured controller, started, with its change count at zero.
    void makeConfigured() {
        // Assigning a new controller drops the previous one, and make() points `updater` at a
        // fresh script. That lets the table tests call this once per row and start with zero
        // checks and no offer or deferral left over.
        controller = make(info(goodFeed, keyOfLength(32)));
        controller->startIfConfigured();
        changes = 0;
    }

    // Runs the action and returns the code of the VellUpdateError it throws; an exception of
    // another type passes through to the test. The value returned at the end is only there to
    // satisfy the compiler: when nothing was thrown, ADD_FAILURE has already failed the test, even
    // for a caller that expects notConfigured.
    VellUpdateError::Code failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const VellUpdateError& error) {
            return error.code();
        }
        ADD_FAILURE() << "no VellUpdateError";
        return VellUpdateError::Code::notConfigured;
    }

    fs::path root;
    ManualExecutor executor;
    ManualTimerService timers;
    std::shared_ptr<ScriptedUserDriver> driver = std::make_shared<ScriptedUserDriver>();
    // Does not own the updater. It is valid only as long as the controller that received the
    // shared pointer, or another holder, keeps it alive, and each configured make() overwrites it.
    ScriptedUpdater* updater = nullptr;
    int updatersMade = 0;
    std::optional<SoftwareUpdaterConfiguration> handedOver;
    int changes = 0;
    // Declared last, so it would be destroyed before the executor, timers and driver above it,
    // which it uses.
    std::shared_ptr<VellUpdateController> controller;
};

TEST_F(UpdateControllerTest, OnlyAnHttpsFeedWithAHostAndAKeyOfExactly32BytesConfiguresUpdates) {
    std::string brokenKey = keyOfLength(32);
    // Without the inserted character the text is a valid 32-byte key, so a rejection can only come
    // from the decoder refusing the line break. The space below works the same way.
    brokenKey.insert(20, "\n");
    std::string spacedKey = keyOfLength(32);
    spacedKey.insert(8, " ");
    struct Case {
        std::optional<std::string> feed;
        std::optional<std::string> key;
        bool configured;
    };
    // Each refused row pairs one bad value with one good one, so a wrong result points straight at
    // the feed or at the key.
    const std::vector<Case> cases{
        {goodFeed, keyOfLength(32), true},
        {"HTTPS://updates.test/feed.json", keyOfLength(32), true}, // the scheme's case does not matter
        {"https://updates.test:8443/feeds/feed.json?channel=1", keyOfLength(32), true},
        {"http://updates.test/feed.json", keyOfLength(32), false},
        {"ftp://updates.test/feed.json", keyOfLength(32), false},
        {"https:///feed.json", keyOfLength(32), false}, // no host
        {"https://", keyOfLength(32), false},
        {"updates.test/feed.json", keyOfLength(32), false}, // no scheme
        {"not a url at all", keyOfLength(32), false},
        {"", keyOfLength(32), false},
        {std::nullopt, keyOfLength(32), false},
        {goodFeed, keyOfLength(31), false},
        {goodFeed, keyOfLength(33), false},
        {goodFeed, brokenKey, false}, // a line break is not skipped
        {goodFeed, spacedKey, false},
        {goodFeed, "not Base64!", false},
        {goodFeed, "", false},
        {goodFeed, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const std::string label = c.feed.value_or("(no feed)") + " | " + c.key.value_or("(no key)");
        const ApplicationInfo information = info(c.feed, c.key);
        // The static check, the instance, the number of updaters made and the payload must all
        // give the same answer, since different callers may rely on different ones.
        EXPECT_EQ(VellUpdateController::isConfigured(information), c.configured) << label;
        // Unconfigured creates nothing of the updater.
        updatersMade = 0;
        const auto made = make(information);
        EXPECT_EQ(made->configured(), c.configured) << label;
        EXPECT_EQ(updatersMade, c.configured ? 1 : 0) << label;
        EXPECT_EQ(made->payload()["configured"], c.configured) << label;
    }
    // The updater gets the decoded key and the running version.
    make(info(goodFeed, keyOfLength(32)));
    // An assertion that stops the test, because the lines below dereference the optional.
    ASSERT_TRUE(handedOver);
    EXPECT_EQ(handedOver->publicKey, std::vector<std::uint8_t>(32, 0x5a));
    EXPECT_EQ(handedOver->currentVersion, "1.0");
    EXPECT_EQ(handedOver->feedURL, goodFeed);
}

TEST_F(UpdateControllerTest, TheCurrentVersionIsTheInformationFilesVersionOrEmpty) {
    // Read from a real information file, as the application reads its own.
    const auto written = [&](const std::string& body) {
        const fs::path folder = root / "app";
        fs::create_directories(folder / "share");
        // The temporary stream is closed at the end of this statement, so the text is on disk when
        // read() opens the file. Each call overwrites the same file, which is fine because the
        // earlier result has already been parsed.
        std::ofstream(folder / "share" / "application.ini") << body;
        return ApplicationInfo::read(folder).value();
    };
    const ApplicationInfo versioned = written("[Application]\nVersion=2.3.1\nUpdateFeedURL=" + goodFeed +
                                              "\nUpdatePublicKey=" + keyOfLength(32) + "\n");
    // This file names no feed and no key either, so the payload check below also covers an
    // unconfigured controller. The last check covers a configured one without a version.
    const ApplicationInfo unversioned = written("[Application]\nIdentifier=com.vell.app\n");
    EXPECT_EQ(VellUpdateController::currentVersion(versioned), "2.3.1");
    EXPECT_EQ(VellUpdateController::currentVersion(unversioned), "");
    EXPECT_EQ(make(versioned)->payload()["current"], "2.3.1");
    EXPECT_EQ(make(unversioned)->payload()["current"], "");
    EXPECT_EQ(make(info(goodFeed, keyOfLength(32), std::nullopt))->payload()["current"], "");
}

TEST_F(UpdateControllerTest, TheRunningCopyIsReadWithoutThrowingAndAnEmptyFeedLeavesItUnconfigured) {
    // The test program's folder holds no feed, like a build made without VELL_UPDATE_FEED_URL.
    const auto running = VellUpdateController::create(executor);
    EXPECT_FALSE(running->configured());
    EXPECT_NO_THROW(running->startIfConfigured());
    EXPECT_EQ(running->payload()["configured"], false);
}

TEST_F(UpdateControllerTest, AnUnconfiguredBuildKeepsItsPayloadWhateverHappens) {
    controller = make(info("http://updates.test/feed.json", keyOfLength(32), "1.4"));
    // Compared as a whole object, so a key that is added, dropped or renamed fails the test as
    // surely as a wrong value. The version is still reported although updates are off.
    const nlohmann::json expected = {{"configured", false},       {"automatic_checks", false},
                                     {"can_check", false},        {"available_version", nullptr},
                                     {"install_deferred", false}, {"current", "1.4"}};
    EXPECT_EQ(controller->payload(), expected);

    EXPECT_NO_THROW(controller->startIfConfigured());
    EXPECT_FALSE(controller->hasStarted());
    EXPECT_EQ(failure([&] { controller->checkForUpdates(); }), VellUpdateError::Code::notConfigured);
    EXPECT_EQ(failure([&] { controller->setAutomaticChecks(true); }), VellUpdateError::Code::notConfigured);
    // Even reports that only a configured updater would make leave the payload alone.
    controller->isBusy = [] { return true; };
    controller->didFindValidUpdate(item("2.0"));
    // With isBusy answering true, a configured controller would now hold this relaunch and report
    // install_deferred as true.
    controller->shouldPostponeRelaunch(item("2.0"), [] {});
    controller->activityChanged();
    // Runs whatever the reports above may have queued, so that a late change would show in the
    // comparison.
    executor.runUntilIdle();
    EXPECT_EQ(controller->payload(), expected);
    EXPECT_EQ(updatersMade, 0);
    EXPECT_EQ(std::string(VellUpdateError(VellUpdateError::Code::notConfigured).what()),
              "Updates are not configured in this build of Quendle.");
}

TEST_F(UpdateControllerTest, AFailedStartIsRetriedByTheNextCallAndASuccessfulOneIsNotRepeated) {
    controller = make(info(goodFeed, keyOfLength(32)));
    // The updater exists since make() but has not been started, so the failure can be arranged
    // before the first attempt.
    updater->failStart = true;
    EXPECT_THROW(controller->startIfConfigured(), UpdateError);
    EXPECT_FALSE(controller->hasStarted());
    // The start error reaches a page command unchanged.
    EXPECT_THROW(controller->checkForUpdates(), UpdateError);
    // The start fails before the setting is passed on, which is why the updater's value is still
    // true below.
    EXPECT_THROW(controller->setAutomaticChecks(false), UpdateError);
    EXPECT_EQ(updater->checks, 0);
    EXPECT_TRUE(updater->automatic);
    // One attempt each from startIfConfigured(), checkForUpdates() and setAutomaticChecks(), as
    // long as none has succeeded. The successful start below makes four, and the two calls after
    // it add nothing.
    EXPECT_EQ(updater->starts, 3);

    updater->failStart = false;
    controller->startIfConfigured();
    EXPECT_TRUE(controller->hasStarted());
    controller->startIfConfigured();
    controller->checkForUpdates();
    EXPECT_EQ(updater->starts, 4);
    EXPECT_EQ(updater->checks, 1);
}

TEST_F(UpdateControllerTest, ACheckRunsOnlyWhenTheUpdaterCanCheckOrAnUpdateIsOnOffer) {
    struct Case {
        std::string what;
        bool canCheck;
        bool onOffer;
        bool deferred;
        bool installing;
        bool runs;
    };
    // The deferred row sets canCheck and onOffer as well, either of which would allow a check by
    // itself. It is refused all the same, so a held or running installation outranks both.
    const std::vector<Case> cases{
        {"idle", true, false, false, false, true},
        {"a cycle runs, nothing on offer", false, false, false, false, false},
        {"a cycle runs with an update on offer", false, true, false, false, true},
        {"deferred", true, true, true, false, false},
        {"installing", true, false, false, true, false},
    };
    for (const Case& c : cases) {
        makeConfigured();
        updater->canCheck = c.canCheck;
        if (c.onOffer) controller->willHandleShowingUpdate(item("2.0"));
        // Drives the gate directly, leaving out the controller's own relaunch handling, so the row
        // depends on the gate's state alone.
        if (c.deferred) controller->installGate->postpone(true, [] {});
        if (c.installing) controller->installGate->installationWillBegin();
        if (c.runs) {
            EXPECT_NO_THROW(controller->checkForUpdates()) << c.what;
        } else {
            EXPECT_EQ(failure([&] { controller->checkForUpdates(); }), VellUpdateError::Code::busy) << c.what;
        }
        EXPECT_EQ(updater->checks, c.runs ? 1 : 0) << c.what;
    }
    EXPECT_TRUE(driver->shown.empty());
}

TEST_F(UpdateControllerTest, SwitchingAutomaticChecksOffAnswersThePayloadAndFiresOneChange) {
    makeConfigured();
    const nlohmann::json answer = controller->setAutomaticChecks(false);
    EXPECT_EQ(answer["automatic_checks"], false);
    EXPECT_EQ(answer, controller->payload());
    EXPECT_FALSE(updater->automatic);
    // The change has already fired when the call returns. Running the executor afterwards shows
    // that no second one was queued.
    EXPECT_EQ(changes, 1);
    executor.runUntilIdle();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(controller->setAutomaticChecks(true)["automatic_checks"], true);
}

TEST_F(UpdateControllerTest, ACanCheckChangeReachesOnChangeOnALaterTurnOfTheMainLoop) {
    controller = make(info(goodFeed, keyOfLength(32)));
    controller->startIfConfigured();
    executor.runUntilIdle();
    EXPECT_EQ(changes, 0); // no call for the first value

    updater->setCanCheck(false);
    EXPECT_EQ(changes, 0);
    // Exactly one queued task is expected. The count was still zero before it, so onChange is not
    // called from inside the updater's own callback.
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(controller->payload()["can_check"], false);

    // A change that arrives after the controller is gone does nothing.
    ScriptedUpdater* left = updater;
    // Copied because the updater may be destroyed together with the controller, and the member
    // with it.
    auto keep = left->onCanCheck;
    controller.reset();
    keep();
    // The callback still queues its task, and the task finds no controller when it runs. The count
    // therefore stays at 1.
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_EQ(changes, 1);
}

TEST_F(UpdateControllerTest, TheVersionOnOfferFollowsTheUpdatersReports) {
    makeConfigured();
    controller->didFindValidUpdate(item("Two"));
    EXPECT_EQ(controller->payload()["available_version"], "Two");
    controller->willHandleShowingUpdate(item("Two point one"));
    EXPECT_EQ(controller->availableVersion, "Two point one");
    // One change for each of the two reports. The end of the session clears the version and adds
    // the third.
    EXPECT_EQ(changes, 2);
    controller->willFinishUpdateSession();
    EXPECT_TRUE(controller->payload()["available_version"].is_null());
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(controller->supportsGentleScheduledUpdateReminders());
    EXPECT_TRUE(controller->shouldHandleShowingScheduledUpdate(item("Two")));
}

TEST_F(UpdateControllerTest, ARelaunchWhileNothingIsBusyGoesAheadAndInstallingBegins) {
    makeConfigured();
    int busyAsked = 0;
    // The comma operator counts the question and then answers false. The count shows that the
    // controller asks once per relaunch request.
    controller->isBusy = [&] { return ++busyAsked, false; };
    int resumed = 0;
    // False tells the updater to go on by itself, so the callback passed here must not be called
    // later, or the relaunch would happen twice.
    EXPECT_FALSE(controller->shouldPostponeRelaunch(item("2.0"), [&] { ++resumed; }));
    EXPECT_EQ(busyAsked, 1);
    EXPECT_TRUE(controller->installationRequested);
    // The owner refuses new dictations on this flag.
    EXPECT_TRUE(controller->installGate->installing());
    EXPECT_EQ(controller->payload()["install_deferred"], false);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(failure([&] { controller->checkForUpdates(); }), VellUpdateError::Code::busy);
    controller->activityChanged();
    executor.runUntilIdle();
    EXPECT_EQ(resumed, 0); // the updater relaunches by itself
}

TEST_F(UpdateControllerTest, ARelaunchDuringADictationRunsExactlyOnceWhenTheSessionIsIdleAgain) {
    makeConfigured();
    bool busy = true;
    int busyAsked = 0;
    // Reads `busy` by reference, so the test can end the dictation halfway through by changing the
    // variable.
    controller->isBusy = [&] { return ++busyAsked, busy; };
    int resumed = 0;
    EXPECT_TRUE(controller->shouldPostponeRelaunch(item("2.0"), [&] { ++resumed; }));
    EXPECT_EQ(busyAsked, 1);
    EXPECT_EQ(controller->payload()["install_deferred"], true);
    // No willInstallUpdate() came before the postponement here, so the gate holds a relaunch
    // without counting as installing. It becomes installing once the relaunch is let go.
    EXPECT_FALSE(controller->installGate->installing());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(failure([&] { controller->checkForUpdates(); }), VellUpdateError::Code::busy);

    controller->activityChanged(); // still dictating
    executor.runUntilIdle();
    EXPECT_EQ(resumed, 0);

    busy = false;
    controller->activityChanged();
    EXPECT_EQ(resumed, 0); // never inside the call
    executor.runUntilIdle();
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(controller->payload()["install_deferred"], false);
    EXPECT_TRUE(controller->installGate->installing());

    // The held callback was given up when it ran, so further reports of idleness find nothing to
    // resume.
    controller->activityChanged();
    controller->activityChanged();
    executor.runUntilIdle();
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(driver->shown.empty());
}

TEST_F(UpdateControllerTest, AnAbortBetweenPostponementAndIdleDropsTheHeldRelaunch) {
    makeConfigured();
    bool busy = true;
    controller->isBusy = [&] { return busy; };
    int resumed = 0;
    controller->didFindValidUpdate(item("2.0"));
    ASSERT_TRUE(controller->shouldPostponeRelaunch(item("2.0"), [&] { ++resumed; }));
    // The abort has to clear the held callback along with the flags. Otherwise the next idle
    // report would relaunch into an installation that has failed.
    controller->didAbortWithError(UpdateError(UpdateErrorCase::relaunchFailed, ""));
    EXPECT_FALSE(controller->installationRequested);
    EXPECT_FALSE(controller->availableVersion);

    busy = false;
    controller->activityChanged();
    executor.runUntilIdle();
    EXPECT_EQ(resumed, 0);
    EXPECT_FALSE(controller->installGate->deferred());
    EXPECT_FALSE(controller->installGate->installing());
    EXPECT_EQ(controller->payload()["install_deferred"], false);
    EXPECT_TRUE(driver->shown.empty()); // errors during a cycle are not shown here
}

TEST_F(UpdateControllerTest, ASecondPostponementReplacesTheHeldRelaunch) {
    makeConfigured();
    bool busy = true;
    controller->isBusy = [&] { return busy; };
    std::vector<std::string> resumed;
    ASSERT_TRUE(controller->shouldPostponeRelaunch(item("2.0"), [&] { resumed.push_back("first"); }));
    ASSERT_TRUE(controller->shouldPostponeRelaunch(item("2.1"), [&] { resumed.push_back("second"); }));
    busy = false;
    controller->activityChanged();
    // Reported twice before the executor runs, so the test also covers two idle reports in a row.
    // Still only "second" is resumed, and only once.
    controller->activityChanged();
    executor.runUntilIdle();
    EXPECT_EQ(resumed, std::vector<std::string>{"second"});
}

TEST_F(UpdateControllerTest, TheCycleEndResetsOnlyAfterAnErrorOrWhenNoInstallationWasRequested) {
    struct Case {
        std::string what;
        bool requested;
        bool failed;
        bool reset;
    };
    // All four combinations of the two flags. The state survives in the last one alone, where an
    // installation was requested and no error came, because the relaunch is still ahead.
    const std::vector<Case> cases{
        {"declined offer", false, false, true},
        {"failed check", false, true, true},
        {"failed installation", true, true, true},
        {"installation under way", true, false, false},
    };
    for (const Case& c : cases) {
        makeConfigured();
        controller->isBusy = [] { return false; };
        controller->didFindValidUpdate(item("2.0"));
        if (c.requested) controller->willInstallUpdate(item("2.0"));
        EXPECT_EQ(controller->installGate->installing(), c.requested) << c.what;
        // Discards the changes caused by the offer and the installation request, so that the count
        // below belongs to the end of the cycle.
        changes = 0;
        controller->didFinishUpdateCycle(
            c.failed ? std::optional(UpdateError(UpdateErrorCase::installFailed, "")) : std::nullopt);
        EXPECT_EQ(controller->installGate->installing(), !c.reset) << c.what;
        EXPECT_EQ(controller->installationRequested, !c.reset) << c.what;
        EXPECT_EQ(controller->availableVersion.has_value(), !c.reset) << c.what;
        // The reset's own change, then the cycle's.
        EXPECT_EQ(changes, c.reset ? 2 : 1) << c.what;
    }
}

TEST_F(UpdateControllerTest, AHeldRelaunchNeverRunsOnceTheControllerIsGone) {
    makeConfigured();
    bool busy = true;
    controller->isBusy = [&] { return busy; };
    int resumed = 0;
    ASSERT_TRUE(controller->shouldPostponeRelaunch(item("2.0"), [&] { ++resumed; }));
    busy = false;
    controller->activityChanged();
    // A second owner keeps the gate alive after the controller is released, so its state can still
    // be examined.
    const std::shared_ptr<UpdateInstallGate> gate = controller->installGate;
    controller.reset();
    executor.runUntilIdle();
    EXPECT_EQ(resumed, 0); // a controller that is gone counts as busy
    EXPECT_TRUE(gate->deferred());
    gate->reset(); // its change callback finds no controller
    // The single change came from the postponement. Resetting the gate afterwards adds none,
    // because its callback no longer reaches a controller.
    EXPECT_EQ(changes, 1);
}

} // namespace
} // namespace vell
