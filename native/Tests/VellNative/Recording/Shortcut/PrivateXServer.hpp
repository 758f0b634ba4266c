#pragma once

// Before Xlib, whose None and Bool macros break GoogleTest's headers.
#include <gtest/gtest.h>

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::test {

// An Xvfb of this test's own: grabs are per display, and tests run in parallel. `extraArguments`
// may name the display (":N"), to start a server again under the name of one that ended.
class PrivateXServer {
  public:
    explicit PrivateXServer(std::vector<std::string> extraArguments = {}) {
        ChildProcess::Options options;
        options.executable = "/usr/bin/Xvfb";
        options.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"};
        options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
        options.pipeStandardOutput = true;
        server_ = std::make_unique<ChildProcess>(std::move(options));
        std::string number;
        const double deadline = uptimeNow() + 60;
        while (number.find('\n') == std::string::npos) {
            const double left = deadline - uptimeNow();
            if (left <= 0) throw std::runtime_error("Xvfb did not report its display");
            pollfd item{server_->standardOutput(), POLLIN, 0};
            if (::poll(&item, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char buffer[64];
            const ssize_t count = ::read(server_->standardOutput(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw std::runtime_error("Xvfb ended before reporting its display");
            number.append(buffer, static_cast<std::size_t>(count));
        }
        name_ = ":" + number.substr(0, number.find('\n'));
    }

    const std::string& name() const noexcept { return name_; }
    pid_t pid() const noexcept { return server_->pid(); }

    // Killed, as a compositor's Xwayland that crashes; gone when this returns.
    void end() {
        server_->kill();
        server_->waitForExit(uptimeNow() + 30);
    }

  private:
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
};

// The connections an X server has at one moment (by the base of their resource ids, through
// X-Resource). A client that closes its connection lets go of its grabs and selections only when
// the server gets to the closed connection; waitUntilOnlyTheseRemain() waits for that, so that
// what comes next finds free every key and selection a closed connection held.
class ServerConnections {
  public:
    explicit ServerConnections(const std::string& display) : display_(display), connections_(now()) {}

    // Waits until every connection opened since this was made has closed (at most `seconds`);
    // answers whether it happened.
    bool waitUntilOnlyTheseRemain(double seconds = 10) const {
        const double deadline = uptimeNow() + seconds;
        while (true) {
            bool settled = true;
            for (XID connection : now())
                if (!connections_.contains(connection)) settled = false;
            if (settled) return true;
            if (uptimeNow() >= deadline) return false;
            ::usleep(5'000);
        }
    }

  private:
    // Asked from a connection of its own, left out of the answer.
    std::set<XID> now() const {
        std::set<XID> found;
        Display* display = XOpenDisplay(display_.c_str());
        if (display == nullptr) return found;
        int events = 0;
        int errors = 0;
        int count = 0;
        XResClient* clients = nullptr;
        if (XResQueryExtension(display, &events, &errors) &&
            XResQueryClients(display, &count, &clients) != 0) {
            const XID ownId = XAllocID(display); // any id in this connection's range
            for (int i = 0; i < count; ++i)
                if ((ownId & ~clients[i].resource_mask) != clients[i].resource_base)
                    found.insert(clients[i].resource_base);
            XFree(clients);
        }
        XCloseDisplay(display);
        return found;
    }

    std::string display_;
    std::set<XID> connections_;
};

// A second client of the display: presses keys through XTEST, holds grabs of its own, and owns a
// focused window that records which keys reach it.
class TestClient {
  public:
    explicit TestClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(display_, True, &detectable);
    }
    ~TestClient() {
        if (droppedSpace_ != 0) restoreSpace();
        XCloseDisplay(display_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    Display* display() const noexcept { return display_; }

    void press(KeySym keysym) { fake(keysym, True); }
    void release(KeySym keysym) { fake(keysym, False); }
    // Holds the modifiers, taps the key, lets go in reverse order.
    void tap(const std::vector<KeySym>& modifiers, KeySym key) {
        for (KeySym modifier : modifiers)
            press(modifier);
        press(key);
        release(key);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            release(*it);
    }

    // Grabs a combination on the root window as another application would; false when refused.
    bool grab(KeySym key, unsigned int modifiers) {
        XSync(display_, False);
        refused_ = false;
        const auto previous = XSetErrorHandler(&TestClient::recordError);
        XGrabKey(display_, XKeysymToKeycode(display_, key), modifiers, DefaultRootWindow(display_), False,
                 GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused_;
    }

    // grab() until it succeeds or `seconds` pass. A client that closes its connection lets go of
    // its grabs only when the server gets to the closed connection, a moment later.
    bool grabOnceFree(KeySym key, unsigned int modifiers, double seconds = 10) {
        const double deadline = uptimeNow() + seconds;
        while (!grab(key, modifiers)) {
            if (uptimeNow() >= deadline) return false;
            ::usleep(5'000);
        }
        return true;
    }

    // Lets go of a grab of grab().
    void ungrab(KeySym key, unsigned int modifiers) {
        XUngrabKey(display_, XKeysymToKeycode(display_, key), modifiers, DefaultRootWindow(display_));
        XSync(display_, False);
    }

    // Moves the Alt keys from the modifier that holds them (Mod1) to Mod3, as a user's keymap may.
    void moveAltToMod3() { moveAlt(Mod1MapIndex, Mod3MapIndex); }
    // Moves them back from Mod3 to Mod1.
    void moveAltToMod1() { moveAlt(Mod3MapIndex, Mod1MapIndex); }
    // Leaves the Alt keys without a modifier: no combination with Option can be grabbed then.
    void dropAlt() { moveAlt(Mod1MapIndex, -1); }

    // Takes Space off the keymap, as a typing program's keymap of a few keys leaves it, until
    // restoreSpace() (at the latest when the client goes: the server outlives it).
    void dropSpace() {
        droppedSpace_ = XKeysymToKeycode(display_, XK_space);
        setKeysym(droppedSpace_, NoSymbol);
    }
    void restoreSpace() {
        setKeysym(droppedSpace_, XK_space);
        droppedSpace_ = 0;
    }

  private:
    void setKeysym(KeyCode keycode, KeySym keysym) {
        XChangeKeyboardMapping(display_, keycode, 1, &keysym, 1);
        XSync(display_, False);
    }

    void moveAlt(int from, int to) {
        XModifierKeymap* map = XGetModifierMapping(display_);
        const int perModifier = map->max_keypermod;
        for (int i = 0; i < perModifier; ++i) {
            KeyCode& keycode = map->modifiermap[from * perModifier + i];
            if (keycode == 0) continue;
            if (to >= 0) map->modifiermap[to * perModifier + i] = keycode;
            keycode = 0;
        }
        if (XSetModifierMapping(display_, map) != MappingSuccess)
            throw std::runtime_error("modifier map busy");
        XFreeModifiermap(map);
        XSync(display_, False);
    }

  public:
    // A mapped window with the keyboard focus: answers once the server has mapped it and moved the
    // focus to it.
    void openFocusedWindow() {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask | FocusChangeMask);
        XMapWindow(display_, window_);
        if (!nextEvent([](const XEvent& event) { return event.type == MapNotify; }))
            throw std::runtime_error("the window was never mapped");
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        if (!nextEvent([this](const XEvent& event) {
                return event.type == FocusIn && event.xfocus.window == window_;
            }))
            throw std::runtime_error("the window never got the focus");
    }

    // Taps `marker` (a key nothing grabs) and answers the keys (first-level keysyms) the window
    // received before it: the server delivers in order, so once the marker is here every key
    // pressed before it has gone where it goes. Fails the test when the marker does not come.
    std::vector<KeySym> keysReachingWindow(KeySym marker = XK_F12) {
        tap({}, marker);
        std::vector<KeySym> keys;
        const bool arrived = nextEvent([&](const XEvent& event) {
            if (event.type != KeyPress) return false;
            const KeySym key = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
            if (key == marker) return true;
            keys.push_back(key);
            return false;
        });
        EXPECT_TRUE(arrived) << "the marker key never reached the window";
        return keys;
    }

  private:
    // Reads this client's events until `wanted` holds for one (true), or `seconds` pass (false).
    bool nextEvent(const std::function<bool(const XEvent&)>& wanted, double seconds = 30) {
        const double deadline = uptimeNow() + seconds;
        while (true) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (wanted(event)) return true;
            }
            const double left = deadline - uptimeNow();
            if (left <= 0) return false;
            pollfd item{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&item, 1, static_cast<int>(left * 1000) + 1);
        }
    }

    void fake(KeySym keysym, Bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down, CurrentTime);
        XSync(display_, False);
    }
    static int recordError(Display*, XErrorEvent*) {
        refused_ = true;
        return 0;
    }

    Display* display_;
    Window window_ = 0;
    KeyCode droppedSpace_ = 0;
    static inline bool refused_ = false;
};

inline bool contains(const std::vector<KeySym>& keys, KeySym key) {
    for (KeySym k : keys)
        if (k == key) return true;
    return false;
}

// Iterates a main context until `done` holds or the time is up; answers whether it held. The
// answer is the check that ended the wait, not a second one: what it watches may change again at
// once (the active window is None for a moment while the window manager moves the focus).
inline bool runUntil(GMainContext* context, const std::function<bool()>& done, double seconds = 10) {
    const double deadline = uptimeNow() + seconds;
    while (true) {
        if (done()) return true;
        if (uptimeNow() >= deadline) return false;
        if (!g_main_context_iteration(context, FALSE)) ::usleep(5'000);
    }
}

// Iterates a main context for a while: long enough for a press that would arrive to arrive.
inline void runFor(GMainContext* context, double seconds = 0.5) {
    runUntil(
        context, [] { return false; }, seconds);
}

// A private main context, iterated by the test's own thread.
class TestMainContext {
  public:
    TestMainContext() : context_(g_main_context_new()) {}
    ~TestMainContext() { g_main_context_unref(context_); }
    TestMainContext(const TestMainContext&) = delete;
    TestMainContext& operator=(const TestMainContext&) = delete;
    GMainContext* get() const noexcept { return context_; }

  private:
    GMainContext* context_;
};

} // namespace vell::test
