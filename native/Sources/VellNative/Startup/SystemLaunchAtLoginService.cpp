/*
 * Backs the login item with a single autostart entry held in entry_: status asks it whether it is
 * enabled, registering installs it and unregistering removes it. Nothing is cached here, so each
 * status call asks the entry again.
 */
#include "Startup/SystemLaunchAtLoginService.hpp"

#include "Base/ApplicationFolder.hpp"

namespace vell {

SystemLaunchAtLoginService::SystemLaunchAtLoginService()
    : entry_(identifier, "Quendle", XdgAutostartEntry::standardFolder()) {}

SystemLaunchAtLoginService::SystemLaunchAtLoginService(std::filesystem::path executable,
                                                       std::filesystem::path autostartFolder)
    : entry_(identifier, "Quendle", std::move(autostartFolder)), executable_(std::move(executable)) {}

NativeLaunchAtLoginService::Status SystemLaunchAtLoginService::status() {
    return entry_.isEnabled() ? Status::enabled : Status::notRegistered;
}

void SystemLaunchAtLoginService::registerItem() {
    // An executable given at construction wins; otherwise the running one is looked up at each
    // registration.
    entry_.install(executable_ ? *executable_ : ApplicationFolder::executable());
}

void SystemLaunchAtLoginService::unregisterItem() {
    entry_.remove();
}

} // namespace vell
