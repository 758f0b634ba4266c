// Stands in for the application in the self-update test. Installed as bin/VellNative of an
// application folder, it reads its version, feed and key from the folder's information file.
// A copy at version 1.0 checks for updates, accepts the offer and relaunches into the new copy;
// any other copy starts its updater (which clears the old copy) and writes its version and its
// arguments to the output file.
//   VellUpdatingApplication OUTPUT CA-FILE RESOLVE-ENTRY
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Base64.hpp"
#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"
#include "VellPlatform/Updates/SoftwareUpdater.hpp"
#include "VellPlatform/Updates/UpdateRelaunch.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

using namespace vell;

namespace {

// Accepts every offer: the test plays a user who always installs.
class AcceptingUserDriver final : public UpdateUserDriver {
  public:
    void showUpdateFound(const UpdateItem&, bool, std::function<void(bool)> reply) override { reply(true); }
    void presentUpdateSession() override {}
    void showUpdateNotFound() override {}
    void showUpdaterError(const std::string& message) override { error = message; }
    void showInstalling(const UpdateItem&) override {}
    void dismissUpdateSession() override {}
    std::string error = "the cycle ended without a relaunch";
};

class EndingDelegate final : public SoftwareUpdaterDelegate {
  public:
    void didFinishUpdateCycle(const std::optional<UpdateError>&) override { finished = true; }
    bool finished = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string output = argv[1];
    const std::filesystem::path folder = ApplicationInfo::mainApplicationFolder();
    const ApplicationInfo info = ApplicationInfo::main();

    SoftwareUpdaterConfiguration configuration;
    configuration.feedURL = info.updateFeedURL.value_or("");
    configuration.publicKey =
        Base64::decode(info.updatePublicKey.value_or("")).value_or(std::vector<std::uint8_t>{});
    configuration.currentVersion = info.version.value_or("");
    configuration.applicationFolder = folder;
    configuration.transfer.certificateAuthorityFile = argv[2];
    configuration.transfer.resolveEntries = {argv[3]};
    const std::vector<std::string> arguments = UpdateRelaunch::currentArguments();
    configuration.relaunch = [folder, arguments] { UpdateRelaunch::execute(folder, arguments); };

    ManualExecutor executor;
    AcceptingUserDriver driver;
    EndingDelegate delegate;
    auto updater = SoftwareUpdater::create(std::move(configuration), delegate, driver, executor,
                                           SystemTimerService::uptime());
    try {
        updater->start();
    } catch (const std::exception& error) {
        std::ofstream(output) << "start failed: " << error.what();
        return 1;
    }
    if (info.version != "1.0") {
        std::ofstream(output) << info.version.value_or("") << " " << arguments.size();
        return 0;
    }
    updater->checkForUpdates();
    while (!delegate.finished) {
        if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(output) << "error: " << driver.error;
    return 1;
}
