// The application on the X server of DISPLAY as the desktop benchmarks start it: a user's own
// folders, and its main window among the window manager's clients. Include it after every other
// header: Xlib's macros clash with names in ours.
#pragma once

#include "Base/Clock.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vell::bench {

inline bool waitUntil(const std::function<bool()>& condition, double seconds,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    const double deadline = uptimeNow() + seconds;
    while (!condition()) {
        if (uptimeNow() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// A user whose folders are all under `root`, on the display of DISPLAY.
inline std::vector<std::string> userEnvironment(const std::filesystem::path& root) {
    for (const char* folder : {"run", "tmp", "data", "config", "state", "cache"})
        std::filesystem::create_directories(root / folder);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::vector<std::string> values = {
        "DISPLAY=" + std::string(std::getenv("DISPLAY")),
        "HOME=" + root.string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_STATE_HOME=" + (root / "state").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "TMPDIR=" + (root / "tmp").string(),
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
    };
    for (const char* name : {"PATH", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* value = std::getenv(name)) values.push_back(std::string(name) + "=" + value);
    return values;
}

inline std::vector<unsigned long> rootWindows(Display* display, const char* property) {
    const Atom atom = XInternAtom(display, property, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> windows;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 4096, False, XA_WINDOW, &type,
                           &format, &count, &remaining, &data) == Success &&
        data && format == 32)
        windows.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return windows;
}

// The application's main window among the window manager's clients; 0 when none yet.
inline Window mainWindow(Display* display) {
    for (const unsigned long window : rootWindows(display, "_NET_CLIENT_LIST")) {
        char* name = nullptr;
        const bool titled = XFetchName(display, window, &name) && name && std::string(name) == "Quendle";
        if (name) XFree(name);
        if (titled) return window;
    }
    return 0;
}

inline bool isViewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

} // namespace vell::bench
