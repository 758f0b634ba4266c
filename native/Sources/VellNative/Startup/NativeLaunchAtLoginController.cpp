/*
 * Keeps the login item in step with the user's setting and registers it only for a copy that
 * counts as installed, by default one under /opt or the home's Applications folder. setEnabled()
 * applies a change and lets errors reach the caller, while reconcilePersistedSetting() swallows
 * them and returns whether the setting holds. A flag in the defaults records that an installed
 * copy has reconciled once, after which an enabled setting no longer causes a new registration.
 */
#include "Startup/NativeLaunchAtLoginController.hpp"

#include "Base/UserDirectories.hpp"
#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"

#include <string>
#include <system_error>

namespace vell {

namespace fs = std::filesystem;

namespace {

// "/a/b/" and "/a/./b" both become "/a/b".
std::string normalFolder(const fs::path& folder) {
    std::string text = folder.lexically_normal().string();
    // The size check keeps the root folder "/" from becoming an empty text.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The slash ends the prefix at a folder boundary: "/opt" contains "/opt/app" but not
// "/optional/app".
bool isInside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    const std::string prefix = root == "/" ? root : root + "/";
    return path.starts_with(prefix);
}

} // namespace

NativeLaunchAtLoginController::NativeLaunchAtLoginController(
    std::shared_ptr<NativeLaunchAtLoginService> service, UserDefaults defaults,
    std::optional<bool> installedApplicationOverride)
    : service_(std::move(service)), defaults_(std::move(defaults)),
      installedApplicationOverride_(installedApplicationOverride) {}

std::vector<fs::path> NativeLaunchAtLoginController::applicationsFolders() {
    std::vector<fs::path> roots{"/opt"};
    if (const auto home = UserDirectories::home()) roots.push_back(*home / "Applications");
    return roots;
}

bool NativeLaunchAtLoginController::isInApplicationsFolder(const fs::path& path,
                                                           const std::vector<fs::path>& roots) {
    const std::string candidate = normalFolder(path);
    for (const fs::path& root : roots) {
        if (isInside(candidate, normalFolder(root))) return true;
        // A home folder reached through a link (/home -> /var/home) must still count.
        std::error_code failed;
        // A root that does not exist sets `failed` instead of throwing, and the next root is
        // tried. Only the root is resolved here, not the candidate path.
        const fs::path resolved = fs::canonical(root, failed);
        if (!failed && isInside(candidate, normalFolder(resolved))) return true;
    }
    return false;
}

bool NativeLaunchAtLoginController::isInstalledApplication() const {
    if (installedApplicationOverride_) return *installedApplicationOverride_;
    try {
        return isInApplicationsFolder(ApplicationInfo::mainApplicationFolder(), applicationsFolders());
    } catch (...) {
        return false; // a copy that cannot tell where it runs is no installed copy
    }
}

// Asks the service afresh on each call, so callers see the effect of a registration they have just
// made or removed.
bool NativeLaunchAtLoginController::isRegistered() {
    return NativeLaunchAtLoginService::isRegistered(service_->status());
}

// A failure leaves the item as it was and is not reported, which lets the noexcept callers use
// this freely.
void NativeLaunchAtLoginController::unregisterIfRegistered() noexcept {
    try {
        if (isRegistered()) service_->unregisterItem();
    } catch (...) {
    }
}

void NativeLaunchAtLoginController::setMigrationFlag() noexcept {
    try {
        defaults_.setBool(migrationFlagKey, true);
    } catch (...) {
        // Unwritten, the flag stays unset and the next settings load reconciles again.
    }
}

void NativeLaunchAtLoginController::unregisterIfNotInstalled() noexcept {
    if (isInstalledApplication()) return;
    unregisterIfRegistered();
}

// Turning off works from any copy, but turning on needs an installed one. The service is left
// alone when the item is already in the wanted state.
void NativeLaunchAtLoginController::setEnabled(bool enabled) {
    if (!enabled) {
        if (isRegistered()) service_->unregisterItem();
        return;
    }
    if (!isInstalledApplication()) throw LaunchAtLoginError::appNotInstalled();
    if (!isRegistered()) service_->registerItem();
}

bool NativeLaunchAtLoginController::reconcilePersistedSetting(bool enabled) noexcept {
    try {
        // The flag is not set here, so a later installed copy still does its first-load work. With
        // the setting off, an existing registration is left alone.
        if (!isInstalledApplication()) {
            if (enabled) unregisterIfRegistered();
            return false;
        }
        // With the flag set, an enabled setting is returned as it is, without asking the service.
        if (defaults_.boolValue(migrationFlagKey)) {
            if (enabled) return true;
            unregisterIfRegistered();
            return false;
        }
        if (!enabled) {
            unregisterIfRegistered();
            setMigrationFlag();
            return false;
        }
        // First load of an installed copy with the setting on: replace any registration (such as
        // one made by a copy at another path) with one made by this copy.
        if (isRegistered()) service_->unregisterItem();
        service_->registerItem();
        // The status is read back because registering can return without the item counting as
        // registered. The flag is set last, so a failed attempt is repeated at the next load with
        // the setting on.
        if (!isRegistered()) return false;
        setMigrationFlag();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vell
