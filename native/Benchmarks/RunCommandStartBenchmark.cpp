// How long `scripts/run` takes to show the window on a checkout that is already set up and built,
// beside starting the application folder's executable directly. Both start the application of this
// benchmark's own tree (scripts/run builds that tree, which has nothing to do) with one user's
// folders on the X server of DISPLAY (run under scripts/test-x11, and scripts/test-pulseaudio for a
// sound server), openbox managing the window; each is timed from the spawn until the window titled
// "Quendle" is viewable, then the application is ended. The two alternate, and a first start of
// each (the user's folders made, the page's caches filled) is not counted.
//
// Counters, in seconds: direct_median, run_median, and ratio (run_median / direct_median). Goal:
// ratio at most 1.5. VELL_BENCH_RUNS sets the starts of each kind (default 5).
#include "BriefRun.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

// Last: Xlib's macros clash with names in our headers.
#include "ApplicationOnDesktop.hpp"

namespace {

using namespace vell;
using namespace vell::bench;
namespace fs = std::filesystem;

// The application's main window, viewable.
bool windowShown(Display* display) {
    const Window window = mainWindow(display);
    return window != 0 && isViewable(display, window);
}

// Seconds from the spawn until the window shows; negative when it never did.
double timedStart(Display* display, ChildProcess::Options options) {
    const double started = uptimeNow();
    ChildProcess application(std::move(options));
    const bool shown = waitUntil([&] { return windowShown(display); }, 120, std::chrono::milliseconds(20));
    const double seconds = uptimeNow() - started;
    ::kill(application.pid(), SIGTERM);
    application.waitForExit(uptimeNow() + 30);
    // The next start must not find this one's window.
    waitUntil([&] { return !windowShown(display); }, 10, std::chrono::milliseconds(20));
    return shown ? seconds : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void RunCommandStart(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) return state.SkipWithError("needs DISPLAY (run under scripts/test-x11)");
    Display* display = XOpenDisplay(nullptr);
    if (!display) return state.SkipWithError("cannot open the display");
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    const char* runsValue = std::getenv("VELL_BENCH_RUNS");
    const int runs = std::max(1, runsValue ? std::atoi(runsValue) : vell::bench::sized(5, 1));
    const fs::path applicationFolder = VELL_APP_DIR;
    const std::string kind = applicationFolder.parent_path().filename().string();
    for (auto _ : state) {
        test::TemporaryFolder folder;
        ChildProcess::Options manager;
        manager.executable = "/usr/bin/openbox";
        manager.arguments = {"--config-file",
                             std::string(VELL_SOURCE_DIR) + "/native/Tests/VellNative/Application/openbox-rc.xml"};
        manager.environment = userEnvironment(folder / "wm");
        ChildProcess windowManager(std::move(manager));

        const auto direct = [&] {
            ChildProcess::Options options;
            options.executable = (applicationFolder / "bin" / "VellNative").string();
            options.environment = userEnvironment(folder / "user");
            return options;
        };
        const auto run = [&] {
            ChildProcess::Options options;
            options.executable = std::string(VELL_SOURCE_DIR) + "/scripts/run";
            options.environment = userEnvironment(folder / "user");
            options.environment->push_back("VELL_RUN_BUILD=" + kind);
            return options;
        };
        if (timedStart(display, direct()) < 0 || timedStart(display, run()) < 0)
            return state.SkipWithError("the window never showed");
        std::vector<double> directSeconds, runSeconds;
        for (int i = 0; i < runs; ++i) {
            directSeconds.push_back(timedStart(display, direct()));
            runSeconds.push_back(timedStart(display, run()));
            if (directSeconds.back() < 0 || runSeconds.back() < 0)
                return state.SkipWithError("the window never showed");
        }
        state.counters["direct_median"] = median(directSeconds);
        state.counters["run_median"] = median(runSeconds);
        state.counters["ratio"] = median(runSeconds) / median(directSeconds);
        ::kill(windowManager.pid(), SIGTERM);
    }
    XCloseDisplay(display);
}

BENCHMARK(RunCommandStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
