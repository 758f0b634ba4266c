// The health dictionary the page polls, with 32 input devices in the cache: the median must stay
// under 0.5 ms in the release build. It needs an X display for the controller's windows and
// shortcut (run it under scripts/test-x11); its data lives in a private temporary folder.
#include "BriefRun.hpp"
#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Clock.hpp"
#include "Controller/NativeParityController.hpp"
#include "Startup/SystemLaunchAtLoginService.hpp"
#include "Support/VellSupportLog.hpp"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Turns the default main context until the condition holds or 60 seconds have passed. The
// iteration does not block, so the condition and the deadline are checked again even when no event
// arrives; the short sleep keeps an idle wait from spinning.
void pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void NativeHealth32Devices(benchmark::State& state) {
    if (!gtk_init_check(nullptr, nullptr)) {
        state.SkipWithError("no X display: run under scripts/test-x11");
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "vell-health-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path folder = pattern;
    {
        // Created once and kept for the life of the process, because the library calls this
        // function again for each repetition and late callbacks may still refer to the executor.
        static vell::MainExecutor* executor = new vell::MainExecutor();
        vell::NativeParityController::Options options;
        // The data, logs, legal files, autostart entry and defaults all go under the temporary
        // folder, which keeps the run away from the user's own settings.
        options.dataDirectory = folder / "data";
        options.supportLog = vell::VellSupportLog::create(folder / "logs", folder / "former-logs");
        options.legalStore = vell::VellLegalStore(folder / "legal-resources", folder / "legal");
        options.applicationFolder = folder / "Quendle";
        options.launchAtLoginService = std::make_shared<vell::SystemLaunchAtLoginService>(
            folder / "Quendle/bin/VellNative", folder / "autostart");
        options.userDefaultsFile = folder / "defaults.ini";
        options.installedApplicationOverride = false;
        // Names a socket path in the fresh folder that nothing here creates.
        options.sleepBusAddress = "unix:path=" + (folder / "no-bus").string();
        options.deviceWorker = [] { return std::optional<fs::path>(); };
        auto controller = vell::NativeParityController::create(*executor, vell::SystemTimerService::uptime(),
                                                               vell::SystemClock::shared(), options);
        // The settings finish loading on the main loop, so the wait comes before the preferred
        // device is set below.
        pumpUntil([&] { return controller->settingsLoaded; });

        std::vector<vell::AudioInputDevice> devices;
        // Builds usb-0 to usb-31 with numbers 1 to 32; only the last entry has its first flag set.
        for (std::uint32_t i = 0; i < 32; ++i)
            devices.emplace_back("usb-" + std::to_string(i), i + 1, "Microphone " + std::to_string(i),
                                 i == 31, false, false, false, true);
        controller->deviceCache().accept(std::move(devices), std::nullopt);
        // Prefers the last entry, so a search from the front of the list has to pass the other 31.
        controller->settings.preferredInputDeviceUID = "usb-31";

        for (auto _ : state) {
            nlohmann::json health = controller->nativeHealth();
            benchmark::DoNotOptimize(health);
        }
        // Once the controller is released, the main loop turns for another 50 ms, so that
        // callbacks left by the teardown can run before the folder is removed.
        controller.reset();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    }
    // With an error code, a failed removal does not throw.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(NativeHealth32Devices)->Unit(benchmark::kMicrosecond)->Repetitions(vell::bench::sized(7, 1))->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
