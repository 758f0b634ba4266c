// The application's memory at rest, as a new user leaves it: the real application with a fresh
// HOME on the X server of DISPLAY (run under scripts/test-x11, and scripts/test-pulseaudio for a
// sound server), openbox managing its window. Once the page is ready every section of the page is
// visited from the keyboard, the window is closed as a window manager closes it, and after
// VELL_BENCH_IDLE_SECONDS (default 30) the resident (RSS) and proportional (PSS) memory of the
// application and every process below it is summed from /proc/<pid>/smaps_rollup. Goal: at most
// 300 MB for all of them.
//
// Counters, in MB: start_* with the page loaded, open_* after the visits with the window still
// open, closed_* at rest with the window closed; per process kind (app, web, network, workers);
// the application's own memory by kind of mapping (app_files: libraries and other mapped files;
// app_heap: the brk heap; app_anonymous: other private memory, malloc arenas and thread stacks
// among it; app_shared: shared memory objects), and its threads. In seconds, reopen_* times showing the closed window again (as a second copy does) until it is viewable and
// until its page is ready. VELL_BENCH_APP_DIR names another application folder, to hold an
// earlier build against this one.
#include "BriefRun.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

// Last: Xlib's macros clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "ApplicationOnDesktop.hpp"

namespace {

using namespace vell;
using namespace vell::bench;
namespace fs = std::filesystem;

double idleSeconds() {
    const char* value = std::getenv("VELL_BENCH_IDLE_SECONDS");
    return value ? std::atof(value) : vell::bench::sized(30.0, 2.0);
}

void sendToRoot(Display* display, Window window, const char* message, std::array<long, 3> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, message, False);
    event.xclient.format = 32;
    for (std::size_t index = 0; index < data.size(); ++index)
        event.xclient.data.l[index] = data[index];
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
}

void pressKey(Display* display, KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

std::string commandName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::set<pid_t> processTree(pid_t root) {
    std::set<pid_t> found = {root};
    std::vector<pid_t> pending = {root};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        for (const pid_t child : test::childrenOf(next))
            if (found.insert(child).second) pending.push_back(child);
    }
    return found;
}

// One "Name:   1234 kB" field of a /proc file, in MB.
double field(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + ":");
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr) / 1024.0;
}

struct Usage {
    double rss = 0;
    double pss = 0;
};

Usage usageOf(pid_t pid) {
    const std::string text = "\n" + test::readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    return {field(text, "Rss"), field(text, "Pss")};
}

std::string kindOf(pid_t pid, pid_t application) {
    if (pid == application) return "app";
    const std::string name = commandName(pid);
    if (name.starts_with("WebKitWebProces")) return "web";
    if (name.starts_with("WebKitNetworkPr")) return "network";
    return "workers";
}

// Every process of the application by kind, plus the total.
std::map<std::string, Usage> footprint(pid_t application) {
    std::map<std::string, Usage> kinds;
    for (const pid_t pid : processTree(application)) {
        const Usage usage = usageOf(pid);
        for (const std::string& kind : {kindOf(pid, application), std::string("total")}) {
            kinds[kind].rss += usage.rss;
            kinds[kind].pss += usage.pss;
        }
    }
    return kinds;
}

// The application's own resident memory by kind of mapping, from /proc/<pid>/smaps.
std::map<std::string, double> mappings(pid_t pid) {
    std::map<std::string, double> kinds;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string kind;
    for (std::string line; std::getline(smaps, line);) {
        if (line.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode, path;
            fields >> range >> permissions >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            if (path == "[heap]")
                kind = "app_heap";
            else if (path.empty() || path.starts_with("[stack"))
                kind = "app_anonymous";
            else if (path.starts_with("/memfd:") || path.starts_with("/dev/") || path.starts_with("/SYSV"))
                kind = "app_shared";
            else if (path.starts_with("["))
                kind = "app_other";
            else
                kind = "app_files";
        } else if (line.starts_with("Rss:")) {
            kinds[kind] += std::strtod(line.c_str() + 4, nullptr) / 1024.0;
        }
    }
    return kinds;
}

int threadCount(pid_t pid) {
    int count = 0;
    if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

void record(benchmark::State& state, const std::string& prefix, const std::map<std::string, Usage>& kinds) {
    for (const auto& [kind, usage] : kinds) {
        state.counters[prefix + kind + "_rss_mb"] = usage.rss;
        state.counters[prefix + kind + "_pss_mb"] = usage.pss;
    }
}

void IdleFootprint(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) return state.SkipWithError("needs DISPLAY (run under scripts/test-x11)");
    Display* display = XOpenDisplay(nullptr);
    if (!display) return state.SkipWithError("cannot open the display");
    // The application's windows come and go while they are looked at.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    const char* otherApplication = nullptr;
    for (auto _ : state) {
        test::TemporaryFolder folder;
        ChildProcess::Options manager;
        manager.executable = "/usr/bin/openbox";
        manager.arguments = {"--config-file",
                             std::string(VELL_SOURCE_DIR) + "/native/Tests/VellNative/Application/openbox-rc.xml"};
        manager.environment = userEnvironment(folder / "wm");
        ChildProcess windowManager(std::move(manager));

        ChildProcess::Options options;
        otherApplication = std::getenv("VELL_BENCH_APP_DIR");
        options.executable = std::string(otherApplication ? otherApplication : VELL_APP_DIR) + "/bin/VellNative";
        options.environment = userEnvironment(folder / "user");
        ChildProcess application(std::move(options));
        const fs::path log = folder / "user" / "state" / "Quendle" / "vell.log";
        Window window = 0;
        if (!waitUntil([&] { return (window = mainWindow(display)) != 0 && isViewable(display, window); }, 120) ||
            !waitUntil([&] { return test::readFile(log).find("\"interface_ready\"") != std::string::npos; },
                       120)) {
            return state.SkipWithError("the window or its page never came up");
        }
        // Start-up settles (settings, shortcut, device list) before the visits.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        record(state, "start_", footprint(application.pid()));
        sendToRoot(display, window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The section buttons come first in the page's focus order: Dictation, Models, Settings,
        // History, System. Each is chosen in turn and given time to load what it shows.
        pressKey(display, XK_Tab);
        for (int section = 0; section < 5; ++section) {
            if (section > 0) pressKey(display, XK_Tab);
            pressKey(display, XK_space);
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        record(state, "open_", footprint(application.pid()));

        // Closed as a user closes it: a request from a pager to the window manager.
        sendToRoot(display, window, "_NET_CLOSE_WINDOW", {0, 2, 0});
        if (!waitUntil([&] { return !isViewable(display, window); }, 30))
            return state.SkipWithError("the window did not close");
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds()));
        record(state, "closed_", footprint(application.pid()));
        for (const auto& [kind, rss] : mappings(application.pid()))
            state.counters[kind + "_rss_mb"] = rss;
        state.counters["app_threads"] = threadCount(application.pid());

        // Shown again as a second copy shows it: until its page is ready once more.
        const auto readyCount = [&] {
            const std::string text = test::readFile(log);
            std::size_t count = 0;
            for (auto at = text.find("\"interface_ready\""); at != std::string::npos;
                 at = text.find("\"interface_ready\"", at + 1))
                ++count;
            return count;
        };
        const std::size_t readyBefore = readyCount();
        const double reopened = uptimeNow();
        ChildProcess::Options second;
        second.executable = std::string(otherApplication ? otherApplication : VELL_APP_DIR) + "/bin/VellNative";
        second.environment = userEnvironment(folder / "user");
        ChildProcess secondCopy(std::move(second));
        if (waitUntil([&] { return isViewable(display, window); }, 60)) {
            state.counters["reopen_window_seconds"] = uptimeNow() - reopened;
            // The page of a window that kept its web view is ready at once.
            waitUntil([&] { return readyCount() > readyBefore; }, 20);
            state.counters["reopen_page_seconds"] = uptimeNow() - reopened;
        }
        secondCopy.waitForExit(uptimeNow() + 30);

        ::kill(application.pid(), SIGTERM);
        application.waitForExit(uptimeNow() + 30);
    }
    XCloseDisplay(display);
}

BENCHMARK(IdleFootprint)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
