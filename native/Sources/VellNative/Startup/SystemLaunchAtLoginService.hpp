#pragma once

#include "Startup/NativeLaunchAtLoginService.hpp"
#include "VellPlatform/LoginItem/XdgAutostartEntry.hpp"

#include <filesystem>
#include <optional>

namespace vell {

// The login item of the running application: the session's autostart entry
// "com.vell.app.desktop". The entry is either enabled or absent (or switched off by the user),
// so the status is only ever enabled or not registered.
class SystemLaunchAtLoginService final : public NativeLaunchAtLoginService {
  public:
    static constexpr const char* identifier = "com.vell.app";

    // The running executable, in the standard autostart folder.
    SystemLaunchAtLoginService();
    // Another executable or folder (tests).
    SystemLaunchAtLoginService(std::filesystem::path executable, std::filesystem::path autostartFolder);

    Status status() override;
    // Writes the entry for the executable; throws FileError.
    void registerItem() override;
    // Removes the entry; throws FileError.
    void unregisterItem() override;

  private:
    XdgAutostartEntry entry_;
    std::optional<std::filesystem::path> executable_; // none: the running executable
};

} // namespace vell
