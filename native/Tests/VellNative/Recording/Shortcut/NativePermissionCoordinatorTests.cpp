/*
 * Checks what the permission coordinator answers and starts on Linux. The microphone request is a
 * task that the test drives on a manual executor. The key injection answers come from the X server
 * named by DISPLAY, so a private Xvfb is started with or without XTEST. The settings test replaces
 * PATH with a folder of fake programs and reads the record that the started one leaves behind.
 */
#include "PrivateXServer.hpp"

#include "Recording/NativePermissionCoordinator.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include "Base/Async/ManualExecutor.hpp"

#include <filesystem>

namespace vell {
namespace {

using Access = NativePermissionCoordinator::MicrophoneAccess;

TEST(NativePermissionCoordinator, MicrophoneIsGrantedWithoutAPrompt) {
    ManualExecutor executor;
    NativePermissionCoordinator coordinator;
    // The second round asks the same coordinator again, so an earlier grant must not alter the
    // answer or leave the task pending.
    for (int call = 0; call < 2; ++call) {
        const auto request = coordinator.requestMicrophoneAccessIfNeeded();
        spawn(executor, request);
        executor.runUntilIdle();
        ASSERT_TRUE(request.isDone());
        EXPECT_EQ(request.result(), Access::granted);
    }
}

TEST(NativePermissionCoordinator, TrustedExactlyWhenTheDisplayOffersKeyInjection) {
    NativePermissionCoordinator coordinator;
    {
        test::PrivateXServer server;
        test::ScopedEnvironment environment{{{"DISPLAY", server.name()}}};
        // The static query and the guidance request must agree for each server. The environment is
        // declared after the server, so DISPLAY is restored before that server goes.
        EXPECT_TRUE(NativePermissionCoordinator::isAccessibilityTrusted());
        EXPECT_TRUE(coordinator.requestAccessibilityGuidance());
    }
    {
        test::PrivateXServer server({"-extension", "XTEST"});
        test::ScopedEnvironment environment{{{"DISPLAY", server.name()}}};
        EXPECT_FALSE(NativePermissionCoordinator::isAccessibilityTrusted());
        EXPECT_FALSE(coordinator.requestAccessibilityGuidance());
    }
    test::ScopedEnvironment noDisplay{{{"DISPLAY", std::nullopt}}};
    EXPECT_FALSE(coordinator.requestAccessibilityGuidance());
}

TEST(NativePermissionCoordinator, MicrophoneSettingsStartTheFirstSoundSettingsProgramOnPath) {
    const std::filesystem::path fake =
        std::filesystem::path(VELL_TEST_SOURCE_DIR) / "FakeSoundSettings/FakeSoundSettings.sh";
    struct Case {
        const char* name;
        std::vector<std::string> programs; // installed on PATH as the fake
        std::vector<std::string> expected; // the record: program path, then its arguments
    };
    const Case cases[] = {
        {"both", {"gnome-control-center", "pavucontrol"}, {"gnome-control-center", "sound"}},
        {"only the mixer", {"pavucontrol"}, {"pavucontrol"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        // PATH will hold this folder alone, so sound programs installed on the machine cannot be
        // picked up.
        const auto bin = folder / "bin";
        std::filesystem::create_directories(bin);
        for (const auto& program : c.programs)
            std::filesystem::copy_file(fake, bin / program);
        const auto record = folder / "record";
        test::ScopedEnvironment environment{
            {{"PATH", bin.native()}, {"FAKE_SOUND_SETTINGS_RECORD", record.native()}}};

        NativePermissionCoordinator coordinator;
        coordinator.openMicrophoneSettings();
        // The other pages do not exist here and start nothing.
        coordinator.openAccessibilitySettings();
        coordinator.openInputMonitoringSettings();

        if (c.expected.empty()) {
            // A program that does not start gives nothing to wait for, so a fixed pause leaves a
            // wrongly started one time to write its record.
            EXPECT_EQ(NativePermissionCoordinator::soundSettingsCommand(), std::nullopt);
            ::usleep(300'000);
            EXPECT_FALSE(std::filesystem::exists(record));
            continue;
        }
        const double deadline = uptimeNow() + 20;
        while (!std::filesystem::exists(record) && uptimeNow() < deadline)
            ::usleep(10'000);
        // One line per item: for "both" the record is the path of gnome-control-center, then
        // "sound"; for the mixer it is the path alone.
        std::string expected = (bin / c.expected.front()).native() + "\n";
        for (std::size_t i = 1; i < c.expected.size(); ++i)
            expected += c.expected[i] + "\n";
        EXPECT_EQ(test::readFile(record), expected);
    }
}

} // namespace
} // namespace vell
