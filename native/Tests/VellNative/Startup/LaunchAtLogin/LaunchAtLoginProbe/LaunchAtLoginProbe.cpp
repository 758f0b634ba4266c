// A copy of the application as the launch sequence sees it, run from wherever a test put it.
//   VellLaunchAtLoginProbe enable
//       switches launch at login on through the real login item of the environment, and prints
//       "registered" or "not-installed" (or "failed: ..." for any other error).
//   VellLaunchAtLoginProbe legacy
//       prints the former-name copies the launch sequence warns about, one a line.
#include "Application/ApplicationRenameMigration.hpp"
#include "Startup/NativeLaunchAtLoginController.hpp"
#include "Startup/SystemLaunchAtLoginService.hpp"
#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

int main(int argc, char** argv) {
    using namespace vell;
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "enable") {
        NativeLaunchAtLoginController controller(std::make_shared<SystemLaunchAtLoginService>(),
                                                 UserDefaults::standard());
        try {
            controller.setEnabled(true);
            std::printf("registered\n");
        } catch (const LaunchAtLoginError&) {
            std::printf("not-installed\n");
        } catch (const std::exception& error) {
            std::printf("failed: %s\n", error.what());
        }
        return 0;
    }
    if (command == "legacy") {
        const std::string identifier = ApplicationInfo::main().identifier.value_or("com.vell.app");
        for (const auto& copy : ApplicationRenameMigration::legacyCopies(
                 ApplicationInfo::mainApplicationFolder(),
                 NativeLaunchAtLoginController::applicationsFolders(), identifier))
            std::printf("%s\n", copy.c_str());
        return 0;
    }
    return 2;
}
