#pragma once

#include "Base/Async/Executor.hpp"
#include "Session/UpdateInstallGate.hpp"

#include <nlohmann/json.hpp>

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
// dictation is busy (through `installGate`). A main-thread object. Not configured yet: no updater.
class VellUpdateController : public std::enable_shared_from_this<VellUpdateController> {
  public:
    static std::shared_ptr<VellUpdateController> create(Executor& mainExecutor);
    ~VellUpdateController();
    VellUpdateController(const VellUpdateController&) = delete;
    VellUpdateController& operator=(const VellUpdateController&) = delete;

    // Starts the updater once when updates are configured; throws its start error.
    void startIfConfigured();
    // A user-initiated check; throws VellUpdateError when not configured or busy.
    void checkForUpdates();
    // Switches automatic checks and answers payload(); throws VellUpdateError when not configured.
    nlohmann::json setAutomaticChecks(bool enabled);
    // The state for the page, built anew on every call.
    nlohmann::json payload() const;
    // Hands the busy test to the gate, so a deferred installation goes ahead once nothing is busy.
    void activityChanged();

    std::optional<std::string> availableVersion;
    std::shared_ptr<UpdateInstallGate> installGate;
    // Whether a relaunch would interrupt work; the owner replaces it.
    std::function<bool()> isBusy = [] { return false; };
    // Called whenever something the payload shows may have changed.
    std::function<void()> onChange;
    bool installationRequested = false;

  private:
    struct Passkey {};

  public:
    VellUpdateController(Passkey, Executor& mainExecutor);

  private:
    Executor& executor_;
};

} // namespace vell
