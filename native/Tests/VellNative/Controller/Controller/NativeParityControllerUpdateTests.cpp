/*
 * Drives the controller's update commands and its quit decision against a scripted updater, so
 * that no feed, signature or dialog takes part. The fixture passes a makeUpdates factory in the
 * controller's options; it creates a VellUpdateController, whose own makeUpdater factory hands
 * back the ScriptedUpdater that the tests then inspect. Commands go in through invoke and come
 * back as a JSON object with either a value or an error key. The last two tests put a
 * VellApplicationDelegate over the same controller and follow a quit that is cancelled, delayed,
 * answered or followed by a relaunch.
 */
#include "Application/VellApplicationDelegate.hpp"
#include "Base/Base64.hpp"
#include "Page/NativeParityError.hpp"
#include "Updates/VellUpdateController.hpp"

#include "ControllerTestSupport.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::pumpFor;
using test::pumpUntil;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;
using Reply = VellApplicationDelegate::TerminateReply;

// Stands in for the software updater, which would need a signed feed and an installation to
// reach the states these tests need; records what the controller asks of it.
class ScriptedUpdater final : public SoftwareUpdaterControl {
  public:
    // Counts the calls that got through, so a check refused by the controller leaves it unchanged.
    int checks = 0;
    bool canCheck = true;
    bool automatic = true;

    void start() override {}
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
    // The callback is dropped, so a test that changes canCheck announces nothing; the controller
    // has to ask again.
    void setOnCanCheckChanged(std::function<void()>) override {}
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool enabled) override { automatic = enabled; }
};

// Stands in for the update dialogs: nothing may be shown by these tests.
class ScriptedUserDriver final : public UpdateUserDriver {
  public:
    void showUpdateFound(const UpdateItem&, bool, std::function<void(bool)>) override {}
    void presentUpdateSession() override {}
    void showUpdateNotFound() override {}
    void showUpdaterError(const std::string&) override {}
    void showInstalling(const UpdateItem&) override {}
    void dismissUpdateSession() override {}
};

// Puts a session straight into listening without recording anything. advance takes what begin
// returned, so both must run on the same coordinator.
Controller::SessionCoordinator listeningSession(const VellSettings& settings) {
    Controller::SessionCoordinator session;
    session.advance(session.begin(settings), Stage::listening);
    return session;
}

// An item newer than the 1.0 that the fixture configures, on a reserved .test host name.
UpdateItem offered() {
    UpdateItem item;
    item.version = "2.0";
    item.displayVersion = "2.0";
    item.url = "https://updates.test/two.tar.gz";
    item.length = 10;
    return item;
}

class ControllerUpdateTest : public test::ControllerFixture {
  protected:
    // The controller with updates configured for version 1.0 and the scripted updater.
    void startConfigured() {
        NativeParityController::Options given = options();
        given.makeUpdates = [this](Executor& executor) {
            VellUpdateController::Environment environment;
            environment.info.identifier = "com.vell.app";
            environment.info.version = "1.0";
            environment.info.updateFeedURL = "https://updates.test/feed.json";
            // Thirty-two equal bytes in Base64. The scripted updater is built without looking at
            // the configuration.
            environment.info.updatePublicKey = Base64::encode(std::string(32, '\x5a'));
            environment.applicationFolder = folder / "Quendle";
            environment.defaults = UserDefaults(folder / "update-defaults.ini");
            environment.relaunch = [this] { ++relaunches; };
            environment.userDriver = std::make_shared<ScriptedUserDriver>();
            environment.makeUpdater = [this](SoftwareUpdaterConfiguration, SoftwareUpdaterDelegate&,
                                             UpdateUserDriver&) {
                auto made = std::make_shared<ScriptedUpdater>();
                // Kept only for looking at: ownership leaves with the returned shared_ptr, so the
                // pointer is good only while the update controller holds the updater.
                updater = made.get();
                return made;
            };
            return VellUpdateController::create(executor, std::move(environment));
        };
        start(std::move(given));
        controller->updates->startIfConfigured();
    }

    // Runs one command to its end. result() gives the command's value or rethrows what it threw,
    // so it is read after the wait, and the exception's text becomes the error.
    json call(const std::string& command, json arguments = json::object()) {
        Task<json> task = controller->invoke(command, std::move(arguments));
        spawn(test::processExecutor(), task);
        EXPECT_TRUE(pumpUntil([&] { return task.isDone(); })) << command << " never answered";
        try {
            return {{"value", task.result()}};
        } catch (const std::exception& error) {
            return {{"error", error.what()}};
        }
    }

    ScriptedUpdater* updater = nullptr;
    // Raised by the environment's relaunch and by the callbacks that tests pass in themselves.
    int relaunches = 0;
};

TEST_F(ControllerUpdateTest, WithoutUpdatesTheRowsAnswerTheUnconfiguredPayloadAndPassTheErrorOn) {
    start();
    // Taken before any command, so the last update_status shows that the two refused commands
    // changed nothing.
    const json unconfigured = controller->updates->payload();
    ASSERT_EQ(unconfigured["configured"], false);
    const std::string notConfigured = VellUpdateError(VellUpdateError::Code::notConfigured).what();
    EXPECT_EQ(call("update_status"), (json{{"value", unconfigured}}));
    EXPECT_EQ(call("set_automatic_update_checks", {{"enabled", true}}), (json{{"error", notConfigured}}));
    EXPECT_EQ(call("check_for_updates"), (json{{"error", notConfigured}}));
    EXPECT_EQ(call("update_status"), (json{{"value", unconfigured}}));
}

TEST_F(ControllerUpdateTest, TheRowsDriveTheUpdaterAndCheckTheirArguments) {
    startConfigured();
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(call("update_status"), (json{{"value",
                                            {{"configured", true},
                                             {"automatic_checks", true},
                                             {"can_check", true},
                                             {"available_version", nullptr},
                                             {"install_deferred", false},
                                             {"current", "1.0"}}}}));

    const std::string invalid = NativeParityError::invalidArgumentsText;
    // Only a JSON boolean under the exact key counts. The values given all lean towards false, so
    // a loose conversion of 0 or "false" would switch automatic off and fail the check after the
    // loop.
    for (const json& arguments :
         {json::object(), json{{"enabled", "false"}}, json{{"enabled", 0}}, json{{"enabled", nullptr}},
          json{{"Enabled", false}}, json::array({false})}) {
        SCOPED_TRACE(arguments.dump());
        EXPECT_EQ(call("set_automatic_update_checks", arguments), (json{{"error", invalid}}));
    }
    EXPECT_TRUE(updater->automatic) << "a refused call changes nothing";

    // Observing starts after the refused calls, so the count covers just the step from true to
    // false.
    int pushed = 0;
    controller->addObserver([&] { ++pushed; });
    const json off = call("set_automatic_update_checks", {{"enabled", false}});
    EXPECT_FALSE(updater->automatic);
    EXPECT_EQ(off["value"], controller->updates->payload());
    EXPECT_EQ(off["value"]["automatic_checks"], false);
    EXPECT_EQ(pushed, 1) << "one change";

    EXPECT_EQ(call("check_for_updates"), (json{{"value", nullptr}}));
    EXPECT_EQ(updater->checks, 1);
    // A busy updater is refused before it is asked: the error comes back and checks stays at 1.
    updater->canCheck = false;
    const std::string busy = VellUpdateError(VellUpdateError::Code::busy).what();
    EXPECT_EQ(call("check_for_updates"), (json{{"error", busy}}));
    EXPECT_EQ(updater->checks, 1);
}

// The quit decision read from a live controller whose update asked for its relaunch.
TEST_F(ControllerUpdateTest, AQuitIsRefusedOnlyWhileARequestedInstallationMeetsABusyDictation) {
    startConfigured();
    VellApplicationDelegate delegate(test::processExecutor(), SystemTimerService::uptime());
    delegate.controller = controller;
    int answered = 0;
    delegate.replyToApplicationShouldTerminate = [&] { ++answered; };
    const std::shared_ptr<VellUpdateController>& updates = controller->updates;

    // Asked while idle: installing at once; a dictation made busy meanwhile holds the quit back.
    EXPECT_FALSE(updates->shouldPostponeRelaunch(offered(), [this] { ++relaunches; }));
    // Not postponing leaves the request standing. Only this flag together with a busy session
    // makes the quit below answer cancel.
    EXPECT_TRUE(updates->installationRequested);
    controller->setSessionCoordinator(listeningSession(controller->settings));
    EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::cancel);
    EXPECT_FALSE(controller->terminationPrepared) << "a refused quit cleans nothing up";
    EXPECT_EQ(answered, 0);

    // The cycle ends; asked again during the dictation, the relaunch waits, and a quit goes ahead.
    updates->didAbortWithError(UpdateError(UpdateErrorCase::installFailed, "scripted"));
    // The abort clears the request while the session is still listening, so the same question now
    // gets true where it got false before.
    EXPECT_FALSE(updates->installationRequested);
    EXPECT_TRUE(updates->shouldPostponeRelaunch(offered(), [this] { ++relaunches; }));
    EXPECT_TRUE(controller->updateInstallDeferred());
    // The session is as busy as before, but the installation is now deferred and not requested, so
    // the quit may go on. The final answer comes through the reply callback.
    EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::later);
    EXPECT_TRUE(controller->terminationPrepared);
    EXPECT_TRUE(pumpUntil([&] { return answered == 1; }, std::chrono::seconds(10)));
    // The clean-up is over, so another quit needs no waiting.
    EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::now);
    // Keeps the loop running after the first reply, so that a late second one would still be
    // counted.
    pumpFor(std::chrono::milliseconds(1700));
    EXPECT_EQ(answered, 1) << "answered once";
}

TEST_F(ControllerUpdateTest, AnUpdatesRelaunchRunsAfterTheQuitsCleanUpAndAFailedOneQuits) {
    start();
    VellApplicationDelegate delegate(test::processExecutor(), SystemTimerService::uptime());
    delegate.controller = controller;
    int quits = 0;
    delegate.replyToApplicationShouldTerminate = [&] { ++quits; };

    // Recorded inside the callback, because a look afterwards could not tell which of the two came
    // first.
    bool preparedFirst = false;
    delegate.relaunchAfterQuit([&] {
        preparedFirst = controller->terminationPrepared && controller->terminationCleanupTask.has_value();
        ++relaunches;
    });
    // Checked before the loop is pumped: relaunchAfterQuit has to return before its callback runs.
    EXPECT_EQ(relaunches, 0) << "never inside the updater's call";
    EXPECT_TRUE(pumpUntil([&] { return relaunches == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(preparedFirst);

    // A relaunch that throws must still end in a quit. The two calls together give one reply,
    // since the successful relaunch sends none.
    delegate.relaunchAfterQuit([] { throw UpdateError(UpdateErrorCase::relaunchFailed, "scripted"); });
    EXPECT_TRUE(pumpUntil([&] { return quits == 1; }, std::chrono::seconds(10)));
    pumpFor(std::chrono::milliseconds(1700));
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(quits, 1);
}

} // namespace
} // namespace vell
