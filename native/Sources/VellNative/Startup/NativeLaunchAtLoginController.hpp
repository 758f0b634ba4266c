#pragma once

#include "Base/VellError.hpp"
#include "Startup/NativeLaunchAtLoginService.hpp"
#include "VellPlatform/UserDefaults/UserDefaults.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vell {

enum class LaunchAtLoginErrorCase { appNotInstalled };

class LaunchAtLoginError : public CaseError<LaunchAtLoginError, LaunchAtLoginErrorCase> {
  public:
    static constexpr std::string_view appNotInstalledDescription =
        "Install Quendle in /opt or ~/Applications before turning on start at login. Only an installed copy "
        "gets an autostart entry: test and downloaded copies never start at login.";

    static LaunchAtLoginError appNotInstalled() {
        return LaunchAtLoginError(LaunchAtLoginErrorCase::appNotInstalled,
                                  std::string(appNotInstalledDescription));
    }

  private:
    using CaseError::CaseError;
};

// Keeps the application's login item in line with the user's launch-at-login setting, and never
// lets a copy that does not run from an Applications folder (a download, a build folder, a test
// copy) become one. Once per installation it replaces whatever login item exists with one for
// this copy, remembered by a user-defaults flag that is never cleared.
//
// A main-thread object: the service calls are synchronous and quick.
class NativeLaunchAtLoginController {
  public:
    using LaunchAtLoginError = vell::LaunchAtLoginError;

    static constexpr const char* migrationFlagKey = "quendle.login-item-path-migration.v1";

    // `installedApplicationOverride`, when set, answers whether this copy is installed.
    NativeLaunchAtLoginController(std::shared_ptr<NativeLaunchAtLoginService> service, UserDefaults defaults,
                                  std::optional<bool> installedApplicationOverride = std::nullopt);

    // At launch: a copy that is not installed unregisters a registered login item. Never fails.
    void unregisterIfNotInstalled() noexcept;

    // The user switched the setting. Off unregisters a registered item; on registers an item
    // that is not registered yet (one waiting for approval is left alone). Throws
    // LaunchAtLoginError::appNotInstalled for a copy that is not installed (nothing changes) and
    // the service's own errors.
    void setEnabled(bool enabled);

    // After settings are loaded: brings the login item in line with the stored setting and
    // answers the value the setting should now have. Never throws: a failure answers false.
    bool reconcilePersistedSetting(bool enabled) noexcept;

    // Where installed copies live: "/opt", then "$HOME/Applications".
    static std::vector<std::filesystem::path> applicationsFolders();

    // Whether `path` (links already resolved) is one of `roots` or lies beneath one: "/opt/Tools/X"
    // is inside "/opt", "/opt-old/X" is not. A root is also taken with its own links resolved.
    static bool isInApplicationsFolder(const std::filesystem::path& path,
                                       const std::vector<std::filesystem::path>& roots);

  private:
    bool isInstalledApplication() const;
    bool isRegistered();
    // Unregisters a registered item; errors are ignored.
    void unregisterIfRegistered() noexcept;
    void setMigrationFlag() noexcept;

    std::shared_ptr<NativeLaunchAtLoginService> service_;
    UserDefaults defaults_;
    std::optional<bool> installedApplicationOverride_;
};

} // namespace vell
