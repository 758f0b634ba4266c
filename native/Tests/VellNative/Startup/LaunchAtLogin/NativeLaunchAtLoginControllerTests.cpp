/*
 * Drives the launch-at-login controller against a scripted service whose state and refusals each
 * case sets, then against the autostart-entry service in a temporary folder. The controller tests
 * compare the answer or exception, the ordered list of calls the service received, and the
 * migration flag in a defaults file. A Fixture owns the service and the defaults, and the
 * controllers it hands out work on both, so a second controller meets whatever the first one left
 * behind. Two more tests check which paths count as lying in an applications folder.
 */
#include "VellNative/NativeTestSupport.hpp"

#include "Startup/NativeLaunchAtLoginController.hpp"
#include "Startup/SystemLaunchAtLoginService.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Status = NativeLaunchAtLoginService::Status;
using Calls = std::vector<std::string>;

// A type of its own lets SwitchingTheSetting tell a refusal by the service, which must reach the
// caller of setEnabled(), from the controller's LaunchAtLoginError.
class ScriptedServiceError : public VellError {
  public:
    ScriptedServiceError() : VellError("The scripted login item refused.") {}
};

// Login-item states that an autostart entry cannot produce (waiting for approval, not found),
// and refusals on demand.
class ScriptedLaunchAtLoginService final : public NativeLaunchAtLoginService {
  public:
    Status current = Status::notRegistered;
    // The state that a successful registerItem() leaves behind. Set to requiresApproval or
    // notFound, it scripts a registration that raises no error and still does not end as enabled.
    Status afterRegister = Status::enabled;
    bool failRegister = false;
    bool failUnregister = false;
    // Refused calls are listed too, because both methods append before they throw. Calls of
    // status() are not listed, so the expected lists do not depend on how often the controller
    // asks.
    Calls calls;

    Status status() override { return current; }
    void registerItem() override {
        calls.push_back("register");
        if (failRegister) throw ScriptedServiceError();
        // Reached only without a refusal: a failed registration leaves the earlier state in place.
        current = afterRegister;
    }
    void unregisterItem() override {
        calls.push_back("unregister");
        if (failUnregister) throw ScriptedServiceError();
        current = Status::notRegistered;
    }
};

// Members are built in this order and destroyed in reverse: root has to exist before defaults
// takes a path inside it, and it outlives defaults.
struct Fixture {
    test::TemporaryFolder root;
    UserDefaults defaults{root / "defaults.ini"};
    std::shared_ptr<ScriptedLaunchAtLoginService> service = std::make_shared<ScriptedLaunchAtLoginService>();

    // Each call builds a new controller over the same service and defaults, which stands for
    // another load of the app. The installed state is passed in, so it does not depend on where
    // the test program lies.
    NativeLaunchAtLoginController controller(bool installed) {
        return NativeLaunchAtLoginController(service, defaults, installed);
    }
    // Cases that do not set the key rely on it reading as false.
    bool flag() const { return defaults.boolValue(NativeLaunchAtLoginController::migrationFlagKey); }
};

// The table holds three rules. Not installed: the answer is false, the flag stays as it was, and
// an item is removed only if the setting was on. Installed with the flag set: the answer is the
// setting, and an item is removed when it is off. Installed without the flag: off removes an item
// and sets the flag even after a refusal, while on registers afresh and sets the flag only if the
// item ends enabled or waiting for approval.
TEST(NativeLaunchAtLoginController, ReconcilingTheStoredSetting) {
    struct Case {
        const char* what;
        bool installed;
        bool flag;
        bool setting;
        Status status;
        // Rows fill these fields by position, and neighbouring fields share a type, so two swapped
        // values would still compile and quietly test another case.
        bool failUnregister = false;
        bool failRegister = false;
        Status afterRegister = Status::enabled;
        // expected
        bool answer = false;
        bool flagAfter = false;
        Calls calls = {};
    };
    // In "no flag, on, waiting for approval" the item starts as requiresApproval: unregister makes
    // it notRegistered, register makes it enabled, and answer and flag become true. In "no flag,
    // on, unregister refused" the throw ends the sequence, so register is not called and the flag
    // stays unset.
    const std::vector<Case> cases = {
        {"not installed, off",
         false,
         false,
         false,
         Status::enabled,
         false,
         false,
         Status::enabled,
         false,
         false,
         {}},
        {"not installed, on, registered",
         false,
         false,
         true,
         Status::requiresApproval,
         false,
         false,
         Status::enabled,
         false,
         false,
         {"unregister"}},
        {"not installed, on, refusal ignored",
         false,
         true,
         true,
         Status::enabled,
         true,
         false,
         Status::enabled,
         false,
         true,
         {"unregister"}},
        {"not installed, on, not registered",
         false,
         false,
         true,
         Status::notFound,
         false,
         false,
         Status::enabled,
         false,
         false,
         {}},
        {"flag set, on: never touched",
         true,
         true,
         true,
         Status::notRegistered,
         false,
         false,
         Status::enabled,
         true,
         true,
         {}},
        {"flag set, off, registered",
         true,
         true,
         false,
         Status::enabled,
         false,
         false,
         Status::enabled,
         false,
         true,
         {"unregister"}},
        {"flag set, off, refusal ignored",
         true,
         true,
         false,
         Status::enabled,
         true,
         false,
         Status::enabled,
         false,
         true,
         {"unregister"}},
        {"no flag, off, registered",
         true,
         false,
         false,
         Status::requiresApproval,
         false,
         false,
         Status::enabled,
         false,
         true,
         {"unregister"}},
        {"no flag, off, refusal ignored",
         true,
         false,
         false,
         Status::enabled,
         true,
         false,
         Status::enabled,
         false,
         true,
         {"unregister"}},
        {"no flag, off, not registered",
         true,
         false,
         false,
         Status::notRegistered,
         false,
         false,
         Status::enabled,
         false,
         true,
         {}},
        {"no flag, on, waiting for approval",
         true,
         false,
         true,
         Status::requiresApproval,
         false,
         false,
         Status::enabled,
         true,
         true,
         {"unregister", "register"}},
        {"no flag, on, not registered, approval pending after",
         true,
         false,
         true,
         Status::notRegistered,
         false,
         false,
         Status::requiresApproval,
         true,
         true,
         {"register"}},
        {"no flag, on, unregister refused",
         true,
         false,
         true,
         Status::enabled,
         true,
         false,
         Status::enabled,
         false,
         false,
         {"unregister"}},
        {"no flag, on, register refused",
         true,
         false,
         true,
         Status::notFound,
         false,
         true,
         Status::enabled,
         false,
         false,
         {"register"}},
        {"no flag, on, still not registered",
         true,
         false,
         true,
         Status::notRegistered,
         false,
         false,
         Status::notFound,
         false,
         false,
         {"register"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        // Written only when wanted, so the other cases start with no stored key instead of a
        // stored false.
        if (c.flag) fixture.defaults.setBool(NativeLaunchAtLoginController::migrationFlagKey, true);
        fixture.service->current = c.status;
        fixture.service->failUnregister = c.failUnregister;
        fixture.service->failRegister = c.failRegister;
        fixture.service->afterRegister = c.afterRegister;

        EXPECT_EQ(fixture.controller(c.installed).reconcilePersistedSetting(c.setting), c.answer);
        EXPECT_EQ(fixture.flag(), c.flagAfter);
        EXPECT_EQ(fixture.service->calls, c.calls);
    }
}

// The refused registration leaves the flag unset, and that alone makes the second controller
// register again. Had the flag been set, the second call would also answer true, but the list
// would hold a single "register". No "unregister" comes between, as the item was still
// notRegistered.
TEST(NativeLaunchAtLoginController, AFailedFirstReconcileIsTriedAgainAtTheNextLoad) {
    Fixture fixture;
    fixture.service->failRegister = true;
    EXPECT_FALSE(fixture.controller(true).reconcilePersistedSetting(true));
    fixture.service->failRegister = false;
    EXPECT_TRUE(fixture.controller(true).reconcilePersistedSetting(true));
    EXPECT_TRUE(fixture.flag());
    EXPECT_EQ(fixture.service->calls, (Calls{"register", "register"}));
}

// Turning off works for a copy that is not installed too, and unregisters only an item that is
// enabled or waiting for approval. Turning on checks for an installed copy before it looks at the
// item, so even an enabled item gives the error. Unlike in reconciling, a refusal reaches the
// caller.
TEST(NativeLaunchAtLoginController, SwitchingTheSetting) {
    struct Case {
        const char* what;
        bool installed;
        bool enabled;
        Status status;
        bool fail = false;
        // expected
        Calls calls = {};
        bool throwsService = false;
        bool throwsNotInstalled = false;
    };
    const std::vector<Case> cases = {
        {"off, registered", false, false, Status::requiresApproval, false, {"unregister"}},
        {"off, not registered", true, false, Status::notFound, false, {}},
        {"off, refused", true, false, Status::enabled, true, {"unregister"}, true},
        {"on, not installed", false, true, Status::notRegistered, false, {}, false, true},
        {"on, not installed, registered elsewhere", false, true, Status::enabled, false, {}, false, true},
        {"on, not registered", true, true, Status::notRegistered, false, {"register"}},
        {"on, not found", true, true, Status::notFound, false, {"register"}},
        {"on, waiting for approval", true, true, Status::requiresApproval, false, {}},
        {"on, enabled", true, true, Status::enabled, false, {}},
        {"on, refused", true, true, Status::notRegistered, true, {"register"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        fixture.service->current = c.status;
        // One switch arms both refusals. No row expects more than one call, so the call list still
        // shows which of the two refused.
        fixture.service->failRegister = fixture.service->failUnregister = c.fail;
        auto controller = fixture.controller(c.installed);
        if (c.throwsService) {
            EXPECT_THROW(controller.setEnabled(c.enabled), ScriptedServiceError);
        } else if (c.throwsNotInstalled) {
            // Caught by hand because the error case and the exact message are both checked, which
            // EXPECT_THROW cannot do.
            try {
                controller.setEnabled(c.enabled);
                // Does not end the test, so the checks of the calls and the flag below still run.
                ADD_FAILURE() << "no error";
            } catch (const LaunchAtLoginError& error) {
                EXPECT_EQ(error.errorCase(), LaunchAtLoginErrorCase::appNotInstalled);
                EXPECT_STREQ(
                    error.what(),
                    "Install Quendle in /opt or ~/Applications before turning on start at login. Only an "
                    "installed copy gets an autostart entry: test and downloaded copies never start at "
                    "login.");
            }
        } else {
            EXPECT_NO_THROW(controller.setEnabled(c.enabled));
        }
        EXPECT_EQ(fixture.service->calls, c.calls);
        // Switching leaves the flag alone even when it succeeds: only reconciling sets it, so a
        // later reconcile of an installed copy still takes the path without a flag.
        EXPECT_FALSE(fixture.flag());
    }
}

// No stored setting is consulted here: the item's state and the installed state decide alone.
TEST(NativeLaunchAtLoginController, LaunchUnregistersOnlyACopyThatIsNotInstalled) {
    struct Case {
        bool installed;
        Status status;
        bool fail;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {false, Status::enabled, false, {"unregister"}},
        {false, Status::requiresApproval, true, {"unregister"}},
        {false, Status::notRegistered, false, {}},
        {false, Status::notFound, false, {}},
        {true, Status::enabled, false, {}},
    };
    for (const Case& c : cases) {
        Fixture fixture;
        fixture.service->current = c.status;
        fixture.service->failUnregister = c.fail;
        // The second row has the service refuse. An exception that got out would fail the test, so
        // the refusal has to be swallowed.
        fixture.controller(c.installed).unregisterIfNotInstalled();
        EXPECT_EQ(fixture.service->calls, c.calls);
    }
}

TEST(NativeLaunchAtLoginController, TheApplicationsFolderRule) {
    // The second root ends in a slash and must still match the folder itself written without one.
    // Matching goes by whole path components: "/optional/Quendle" shares its first letters with
    // "/opt" but lies outside it.
    const std::vector<fs::path> roots = {"/opt", "/home/ann/Applications/"};
    struct Case {
        const char* path;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"/opt/Quendle", true},
        {"/opt/Tools/Quendle", true},
        {"/opt", true},
        {"/optional/Quendle", false},
        {"/opt-old/Quendle", false},
        {"/home/ann/Applications/Quendle", true},
        {"/home/ann/Applications", true},
        {"/home/ann/Applications Old/Quendle", false},
        {"/home/ann/ApplicationsQuendle", false},
        {"/home/ann/Downloads/Quendle", false},
        {"/Applications/Quendle", false},
        {"/home/bob/Applications/Quendle", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NativeLaunchAtLoginController::isInApplicationsFolder(c.path, roots), c.installed)
            << c.path;
}

TEST(NativeLaunchAtLoginController, AHomeReachedThroughALinkStillCounts) {
    test::TemporaryFolder root;
    fs::create_directories(root / "var/home/ann/Applications/Quendle");
    fs::create_directory_symlink(root / "var/home", root / "home");
    // The link is resolved here, giving a path through var/home, while the root passed below is
    // still spelled through the link. Comparing the two as plain text would fail, so the rule has
    // to resolve the root as well. canonical() needs the path to exist, hence the folders made
    // first.
    const fs::path resolved = fs::canonical(root / "home/ann/Applications/Quendle");
    EXPECT_TRUE(
        NativeLaunchAtLoginController::isInApplicationsFolder(resolved, {root / "home/ann/Applications"}));
}

// One entry file runs through the whole test, and each step starts from the state the last one
// left, so the order of the steps matters.
TEST(SystemLaunchAtLoginService, TheAutostartEntryIsEnabledOrNotRegistered) {
    test::TemporaryFolder root;
    const fs::path autostart = root / "config/autostart";
    auto service = std::make_shared<SystemLaunchAtLoginService>("/opt/Quendle/bin/VellNative", autostart);
    // Nothing has made the autostart folder yet: its absence must read as notRegistered, and the
    // registration below has to create it.
    EXPECT_EQ(service->status(), Status::notRegistered);

    // The first load of an installed copy with the setting on registers this copy.
    UserDefaults defaults(root / "defaults.ini");
    NativeLaunchAtLoginController controller(service, defaults, true);
    EXPECT_TRUE(controller.reconcilePersistedSetting(true));
    EXPECT_EQ(service->status(), Status::enabled);
    EXPECT_TRUE(defaults.boolValue(NativeLaunchAtLoginController::migrationFlagKey));
    const std::string entry = test::readFile(autostart / "com.vell.app.desktop");
    // The line feed right after the closing quote is part of the search, so an argument added to
    // the command would fail here.
    EXPECT_NE(entry.find("Exec=\"/opt/Quendle/bin/VellNative\"\n"), std::string::npos) << entry;

    // Switched off in the session's settings: no longer registered.
    test::writeFile(autostart / "com.vell.app.desktop", entry + "Hidden=true\n");
    // The file is still there, so status() has to read its contents: a hidden entry counts as not
    // registered.
    EXPECT_EQ(service->status(), Status::notRegistered);
    // Registering must replace the hidden entry and not settle for a file of that name being
    // present.
    controller.setEnabled(true);
    EXPECT_EQ(service->status(), Status::enabled);
    controller.setEnabled(false);
    // Turning off deletes the entry instead of marking it hidden.
    EXPECT_FALSE(fs::exists(autostart / "com.vell.app.desktop"));
}

} // namespace
} // namespace vell
