#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/TimerService.hpp"
#include "Session/UpdateInstallGate.hpp"
#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"
#include "VellPlatform/Updates/SoftwareUpdater.hpp"
#include "VellPlatform/UserDefaults/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vell {

// The update controller's own failures.
class VellUpdateError : public std::runtime_error {
  public:
    enum class Code { notConfigured, busy };

    explicit VellUpdateError(Code code);
    Code code() const noexcept { return code_; }

  private:
    Code code_;
};

// Connects the application to its software updater: whether this build can update at all, the
// user's checks, automatic checks, the version on offer, and the relaunch held back while a
// dictation is busy (through `installGate`). It is the updater's delegate.
//
// Main executor only: the updater calls every delegate callback there, and the controller relies
// on it. Whether updates are configured is decided once, at construction, from the information
// file's feed address and key; an unconfigured controller creates nothing of the updater and its
// payload stays at its unconfigured values. Callbacks it hands out (the gate's change callback,
// the can-check observation, the busy test) hold it weakly.
class VellUpdateController : public SoftwareUpdaterDelegate,
                             public std::enable_shared_from_this<VellUpdateController> {
  public:
    using MakeUpdater = std::function<std::shared_ptr<SoftwareUpdaterControl>(
        SoftwareUpdaterConfiguration, SoftwareUpdaterDelegate&, UpdateUserDriver&)>;

    // What the controller is built from. create(mainExecutor) takes the running copy's; tests
    // give their own information file, folders, timers, relaunch, dialogs or updater.
    struct Environment {
        ApplicationInfo info;
        std::filesystem::path applicationFolder;
        UserDefaults defaults = UserDefaults::standard();
        UpdateTransferOptions transfer;
        // SystemTimerService::uptime() when null; must outlive the controller.
        TimerService* timers = nullptr;
        // Starts the installed copy in this process's place; empty: exec it with this process's
        // arguments.
        std::function<void()> relaunch;
        // The update dialogs; empty: the application's own (GTK).
        std::shared_ptr<UpdateUserDriver> userDriver;
        // Makes the updater, unstarted; empty: SoftwareUpdater.
        MakeUpdater makeUpdater;
    };

    static std::shared_ptr<VellUpdateController> create(Executor& mainExecutor);
    static std::shared_ptr<VellUpdateController> create(Executor& mainExecutor, Environment environment);
    // The running copy's environment; unconfigured when its information file cannot be read.
    static Environment mainEnvironment();
    ~VellUpdateController() override;
    VellUpdateController(const VellUpdateController&) = delete;
    VellUpdateController& operator=(const VellUpdateController&) = delete;

    // True only for an https feed address with a host and a key that strict Base64 decodes to
    // exactly 32 bytes.
    static bool isConfigured(const ApplicationInfo& info);
    // The information file's display version, or "".
    static std::string currentVersion(const ApplicationInfo& info);

    // Starts the updater once when updates are configured; throws its start error, and the next
    // call tries again.
    void startIfConfigured();
    // A user-initiated check; throws VellUpdateError when not configured or busy.
    void checkForUpdates();
    // Switches automatic checks and answers payload(); throws VellUpdateError when not configured.
    nlohmann::json setAutomaticChecks(bool enabled);
    // The state for the page, built anew on every call.
    nlohmann::json payload() const;
    // Hands the busy test to the gate, so a deferred installation goes ahead once nothing is busy.
    void activityChanged();

    bool configured() const noexcept { return static_cast<bool>(updater_); }
    bool hasStarted() const noexcept { return hasStarted_; }

    std::optional<std::string> availableVersion;
    std::shared_ptr<UpdateInstallGate> installGate;
    // Whether a relaunch would interrupt work; the owner replaces it.
    std::function<bool()> isBusy = [] { return false; };
    // Called whenever something the payload shows may have changed.
    std::function<void()> onChange;
    bool installationRequested = false;

    // The updater's callbacks.
    void didFindValidUpdate(const UpdateItem& item) override;
    void willHandleShowingUpdate(const UpdateItem& item) override;
    void willFinishUpdateSession() override;
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool shouldHandleShowingScheduledUpdate(const UpdateItem&) override { return true; }
    void willInstallUpdate(const UpdateItem& item) override;
    bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> relaunch) override;
    void didAbortWithError(const UpdateError& error) override;
    void didFinishUpdateCycle(const std::optional<UpdateError>& error) override;

  private:
    struct Passkey {};

  public:
    VellUpdateController(Passkey, Executor& mainExecutor);

  private:
    void configure(Environment environment);
    void changed() const;

    Executor& executor_;
    std::string currentVersion_;
    bool hasStarted_ = false;
    // Declared before the updater, which refers to it, so it is destroyed after it.
    std::shared_ptr<UpdateUserDriver> userDriver_;
    std::shared_ptr<SoftwareUpdaterControl> updater_;
};

} // namespace vell
