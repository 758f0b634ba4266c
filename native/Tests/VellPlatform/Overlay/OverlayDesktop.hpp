#pragma once

// A desktop of this process's own for the overlay tests: a private Xvfb with openbox as the window
// manager, GTK opened on it, and a second Xlib connection that reads what other clients would see.
// Tests that click, warp the pointer and watch the focus must not share a display.
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp" // before Xlib users: see there

#include "Base/Async/ManualTimerService.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vell::test {

// GTK, fontconfig and the accessibility bridge keep process-lifetime caches that the leak checker
// reports; our own code is still checked.
inline const char* overlayLeakSuppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libfontconfig\nleak:libpango\nleak:libglib-2\nleak:libgobject-"
           "2\n"
           "leak:libgio-2\nleak:libcairo\nleak:libharfbuzz\nleak:libatk\nleak:libX11\nleak:libepoxy\n"
           "leak:libpixman\nleak:libgdk_pixbuf\nleak:libatk-bridge\nleak:libdbus\n";
}

class OverlayDesktop {
  public:
    // The one desktop of this test process, started on first use; GTK is opened on it.
    static OverlayDesktop& shared() {
        static OverlayDesktop desktop;
        return desktop;
    }

    Display* display() const noexcept { return display_; }
    Window root() const noexcept { return DefaultRootWindow(display_); }
    // A mapped window of another application that holds the focus.
    Window focusedWindow() const noexcept { return own_; }

    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    std::vector<unsigned long> property(Window window, const char* name, Atom type) const {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display_, window, atom(name), 0, 1024, False, type, &actual, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            if (format == 32)
                values.assign(reinterpret_cast<unsigned long*>(data),
                              reinterpret_cast<unsigned long*>(data) + count);
            XFree(data);
        }
        return values;
    }
    bool hasAtom(Window window, const char* property, const char* value) const {
        const auto atoms = this->property(window, property, XA_ATOM);
        return std::find(atoms.begin(), atoms.end(), atom(value)) != atoms.end();
    }
    // _NET_WM_WINDOW_OPACITY as a fraction; 1 when absent (GDK removes it at full opacity).
    double opacity(Window window) const {
        const auto values = property(window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL);
        return values.empty() ? 1.0 : static_cast<double>(values[0] & 0xffffffffUL) / 0xffffffffUL;
    }
    bool isViewable(Window window) const {
        XWindowAttributes attributes{};
        XSync(display_, False);
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }
    int depth(Window window) const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        return attributes.depth;
    }
    // Top-left corner and size of a window on the root window.
    struct Geometry {
        int x = 0, y = 0;
        unsigned width = 0, height = 0;
    };
    Geometry geometry(Window window) const {
        XSync(display_, False);
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        int x = 0, y = 0;
        Window child = None;
        XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
        return {x, y, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height)};
    }
    Window inputFocus() const {
        XSync(display_, False);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        return focus;
    }
    Window activeWindow() const {
        const auto values = property(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return values.empty() ? None : values[0];
    }
    void warpPointer(int x, int y) const {
        XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }
    // A real press and release of the first button at a point of the root window.
    void click(int x, int y) const {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }
    // Windows of the root in stacking order, bottom first.
    std::vector<Window> stacking() const {
        XSync(display_, False);
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<Window> order;
        if (XQueryTree(display_, root(), &rootReturn, &parent, &children, &count)) {
            order.assign(children, children + count);
            XFree(children);
        }
        return order;
    }
    // The root's child that holds `window` (the window manager's frame, or the window itself).
    Window topLevelOf(Window window) const {
        Window current = window;
        while (true) {
            Window rootReturn = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display_, current, &rootReturn, &parent, &children, &count)) return current;
            if (children != nullptr) XFree(children);
            if (parent == rootReturn) return current;
            current = parent;
        }
    }

    ~OverlayDesktop() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    OverlayDesktop(const OverlayDesktop&) = delete;
    OverlayDesktop& operator=(const OverlayDesktop&) = delete;

  private:
    OverlayDesktop() : folder_(makeFolder()) {
        ::setenv("DISPLAY", server_.name().c_str(), 1);
        // No accessibility bus: the tests read GTK's accessible objects directly.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        const std::filesystem::path rc = folder_ / "openbox-rc.xml";
        std::ofstream(rc) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                             "<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>"
                             "<desktops><number>2</number></desktops><keyboard></keyboard><mouse></mouse>"
                             "</openbox_config>\n";
        ChildProcess::Options options;
        options.executable = "/usr/bin/openbox";
        options.arguments = {"--config-file", rc.string()};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (name != "HOME" && name.rfind("XDG_", 0) != 0) environment.push_back(text);
        }
        environment.push_back("HOME=" + folder_.string());
        environment.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
        environment.push_back("XDG_CACHE_HOME=" + (folder_ / "cache").string());
        environment.push_back("XDG_DATA_HOME=" + (folder_ / "data").string());
        options.environment = std::move(environment);
        windowManager_ = std::make_unique<ChildProcess>(std::move(options));

        display_ = XOpenDisplay(server_.name().c_str());
        if (display_ == nullptr) throw std::runtime_error("cannot open " + server_.name());
        // Ready once openbox has given a window of ours the focus: it focuses nothing before its
        // start-up is over. That window stays as the application in front.
        own_ = XCreateSimpleWindow(display_, root(), 300, 300, 60, 60, 0, 0, 0);
        XMapWindow(display_, own_);
        const double deadline = uptimeNow() + 30;
        while (activeWindow() != own_ && uptimeNow() < deadline) {
            XEvent message{};
            message.xclient.type = ClientMessage;
            message.xclient.window = own_;
            message.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
            message.xclient.format = 32;
            message.xclient.data.l[0] = 2;
            XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
            XSync(display_, False);
            ::usleep(50'000);
        }
        if (activeWindow() != own_) throw std::runtime_error("openbox did not start");
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open " + server_.name());
    }

    static std::filesystem::path makeFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-overlay-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        return pattern;
    }

    struct FolderRemover {
        std::filesystem::path path;
        ~FolderRemover() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };

    std::filesystem::path folder_;
    FolderRemover remover_{folder_};
    PrivateXServer server_;
    std::unique_ptr<ChildProcess> windowManager_;
    Display* display_ = nullptr;
    Window own_ = None;
};

// Iterates GTK's context until `done` holds; false after a wide timeout.
inline bool pumpUntil(const std::function<bool()>& done, double seconds = 20) {
    const double deadline = uptimeNow() + seconds;
    while (!done()) {
        if (uptimeNow() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) ::usleep(2'000);
    }
    return true;
}

// Lets pending work (jobs, layout, X replies) run for a while.
inline void pumpFor(double seconds) {
    pumpUntil([] { return false; }, seconds);
}

// Runs every job that is ready now.
inline void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Uptime read from a ManualTimerService, so that the code's clock and its timers agree.
class TimerClock final : public Clock {
  public:
    explicit TimerClock(const ManualTimerService& timers) : timers_(timers) {}
    double uptime() const noexcept override { return 1000 + timers_.now(); }
    double continuous() const noexcept override { return uptime(); }
    double wall() const noexcept override { return 1.7e9 + timers_.now(); }

  private:
    const ManualTimerService& timers_;
};

inline Window xidOf(GtkWindow* window) {
    return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
}

} // namespace vell::test
