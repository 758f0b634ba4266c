#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/TimerService.hpp"
#include "VellPlatform/Updates/UpdateError.hpp"
#include "VellPlatform/Updates/UpdateFeed.hpp"
#include "VellPlatform/Updates/UpdateInstaller.hpp"
#include "VellPlatform/UserDefaults/UserDefaults.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace vell {

// What the updater tells its owner, on the main executor. Defaults do nothing.
class SoftwareUpdaterDelegate {
  public:
    virtual ~SoftwareUpdaterDelegate() = default;
    virtual void didFindValidUpdate(const UpdateItem&) {}
    // The user driver is about to be shown `item` (user-started or scheduled check).
    virtual void willHandleShowingUpdate(const UpdateItem&) {}
    // The session that showed an update ends (declined, failed or aborted).
    virtual void willFinishUpdateSession() {}
    virtual bool supportsGentleScheduledUpdateReminders() { return false; }
    // Whether a scheduled check's update goes to the user driver; false keeps it silent.
    virtual bool shouldHandleShowingScheduledUpdate(const UpdateItem&) { return true; }
    virtual void willInstallUpdate(const UpdateItem&) {}
    // True holds the relaunch until `relaunch` is called (once, on the main executor).
    virtual bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()> /*relaunch*/) {
        return false;
    }
    virtual void didAbortWithError(const UpdateError&) {}
    // Every cycle ends here; `error` is set when it failed.
    virtual void didFinishUpdateCycle(const std::optional<UpdateError>& /*error*/) {}
};

// The dialogs of an update session. Called on the main executor.
class UpdateUserDriver {
  public:
    virtual ~UpdateUserDriver() = default;
    // The user answers once through `reply`: true installs, false dismisses. `userStarted` is
    // false when a scheduled check found the update: its offer must not take the focus.
    virtual void showUpdateFound(const UpdateItem& item, bool userStarted,
                                 std::function<void(bool install)> reply) = 0;
    // The user asked to check while this session's offer or progress is shown: bring it forward.
    virtual void presentUpdateSession() = 0;
    virtual void showUpdateNotFound() = 0;
    virtual void showUpdaterError(const std::string& message) = 0;
    virtual void showInstalling(const UpdateItem& item) = 0;
    // Closes the offer and the progress; an error or "not found" alert stays until the user
    // closes it.
    virtual void dismissUpdateSession() = 0;
};

// What an owner drives of an updater: SoftwareUpdater, or a scripted one in tests. Main
// executor only.
class SoftwareUpdaterControl {
  public:
    virtual ~SoftwareUpdaterControl() = default;
    // Throws when the updater cannot serve; a later call tries again.
    virtual void start() = 0;
    // A check the user asked for; its outcome is shown through the user driver.
    virtual void checkForUpdates() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // Called on the main executor after canCheckForUpdates() may have changed.
    virtual void setOnCanCheckChanged(std::function<void()> onChange) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
};

struct SoftwareUpdaterConfiguration {
    std::string feedURL;
    std::vector<std::uint8_t> publicKey; // 32 bytes
    std::string currentVersion;
    std::filesystem::path applicationFolder;
    UserDefaults defaults = UserDefaults::standard();
    UpdateTransferOptions transfer;
    // The normal quit followed by the new program's start; it returns once the quit is under way
    // (and throws when it cannot start it). A relaunch that has not ended this process this long
    // after it started aborts the cycle.
    std::function<void()> relaunch;
    double relaunchBoundSeconds = 120;
    double automaticCheckIntervalSeconds = 24 * 60 * 60;
    double firstAutomaticCheckDelaySeconds = 60;
};

// The software updater: checks the signed feed, offers the newest newer version through the user
// driver, installs it in place of the application folder and relaunches. Created unstarted; a
// main-executor object. Network and disk work runs on a thread of its own, one cycle at a time;
// results come back as main-executor jobs that hold the updater weakly.
class SoftwareUpdater final : public SoftwareUpdaterControl,
                              public std::enable_shared_from_this<SoftwareUpdater> {
  public:
    static constexpr const char* automaticChecksKey = "UpdatesAutomaticChecks";

    // `delegate`, `driver`, `executor` and `timers` must outlive the updater.
    static std::shared_ptr<SoftwareUpdater> create(SoftwareUpdaterConfiguration configuration,
                                                   SoftwareUpdaterDelegate& delegate,
                                                   UpdateUserDriver& driver, Executor& executor,
                                                   TimerService& timers);
    ~SoftwareUpdater() override;
    SoftwareUpdater(const SoftwareUpdater&) = delete;
    SoftwareUpdater& operator=(const SoftwareUpdater&) = delete;

    // Removes copies left by an earlier update and schedules automatic checks. Throws UpdateError
    // when the configuration cannot serve (not an https feed with a host, a key of another size).
    void start() override;
    bool started() const noexcept { return started_; }

    // A check the user asked for; its outcome is shown through the user driver. When
    // canCheckForUpdates() is false it only brings an update that is being shown forward.
    void checkForUpdates() override;
    // Started and no cycle under way.
    bool canCheckForUpdates() const noexcept override { return started_ && !cycleRunning_; }
    void setOnCanCheckChanged(std::function<void()> onChange) override {
        onCanCheckChanged_ = std::move(onChange);
    }

    // On unless the user switched it off; kept in the user defaults.
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;

  private:
    SoftwareUpdater(SoftwareUpdaterConfiguration configuration, SoftwareUpdaterDelegate& delegate,
                    UpdateUserDriver& driver, Executor& executor, TimerService& timers);

    void beginCycle(bool userStarted);
    void foundItems(std::uint64_t cycle, bool userStarted, std::optional<UpdateItem> item);
    void install(std::uint64_t cycle, const UpdateItem& item);
    void installed(std::uint64_t cycle, const UpdateItem& item, const std::filesystem::path& staging);
    void relaunchNow(std::uint64_t cycle);
    void fail(std::uint64_t cycle, const UpdateError& error, bool show);
    void finish(std::uint64_t cycle, const std::optional<UpdateError>& error);
    void scheduleAutomaticCheck(double seconds);
    void runOnWorker(std::function<void(std::stop_token)> work);
    void canCheckChanged();

    SoftwareUpdaterConfiguration configuration_;
    SoftwareUpdaterDelegate& delegate_;
    UpdateUserDriver& driver_;
    Executor& executor_;
    TimerService& timers_;
    UpdateInstaller installer_;
    std::function<void()> onCanCheckChanged_;
    bool started_ = false;
    bool cycleRunning_ = false;
    bool sessionShown_ = false; // the user driver was shown an update in this cycle
    std::uint64_t cycle_ = 0;   // renewed by each cycle; late results of an older one are dropped
    std::optional<TimerService::TimerId> automaticTimer_;
    std::optional<TimerService::TimerId> relaunchTimer_;
    std::jthread worker_;
};

} // namespace vell
