// GNOME 43's own stack for tests, headless: mutter with XWayland, the accessibility bus, and
// xdg-desktop-portal with GNOME's backend, on a session bus and in a runtime folder of their own.
// No Xlib here: files that include this one may have Xlib's macros in force.
#pragma once

#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vell::test {

// mutter, the portal with GNOME's backend and the accessibility bus, on a session bus and in a
// runtime folder of their own, started once per test process. The environment names them from
// then on: WAYLAND_DISPLAY the compositor, DISPLAY its XWayland.
class GnomeDesktop {
  public:
    GnomeDesktop() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-gnome-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        try {
            // Up first: it clears XDG_RUNTIME_DIR and DISPLAY.
            bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
            g_test_dbus_up(bus_);
            const std::filesystem::path run = folder_ / "run";
            std::filesystem::create_directories(run);
            ::chmod(run.c_str(), 0700);
            for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
                     {"HOME", folder_.string()},
                     {"XDG_RUNTIME_DIR", run.string()},
                     {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                     {"XDG_DATA_HOME", (folder_ / "data").string()},
                     {"XDG_CACHE_HOME", (folder_ / "cache").string()},
                     {"XDG_CURRENT_DESKTOP", "GNOME"},
                     // No dconf service on the private bus.
                     {"GSETTINGS_BACKEND", "memory"}})
                ::setenv(name, value.c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("DISPLAY");

            connection_ = g_dbus_connection_new_for_address_sync(
                g_test_dbus_get_bus_address(bus_),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            startMutter();
            addUserKeyboard();
            start("/usr/libexec/at-spi-bus-launcher", "org.a11y.Bus");
            start("/usr/libexec/xdg-desktop-portal-gnome", "org.freedesktop.impl.portal.desktop.gnome");
            start("/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop");
        } catch (...) {
            stop();
            throw;
        }
    }

    ~GnomeDesktop() { stop(); }
    GnomeDesktop(const GnomeDesktop&) = delete;
    GnomeDesktop& operator=(const GnomeDesktop&) = delete;

    // A call on our own connection to the desktop's bus; nullptr on an error.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters = nullptr) {
        return g_dbus_connection_call_sync(connection_, name, path, interface, method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    }

    pid_t compositorProcess() const { return mutter_->pid(); }
    // Keys typed on the user's keyboard, by keysym: pressed in order, let go in reverse.
    void pressUserKeys(const std::vector<std::uint32_t>& keysyms) {
        for (const std::uint32_t keysym : keysyms)
            userKeyboardCall("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, TRUE));
        for (auto keysym = keysyms.rbegin(); keysym != keysyms.rend(); ++keysym)
            userKeyboardCall("NotifyKeyboardKeysym", g_variant_new("(ub)", *keysym, FALSE));
    }
    // The desktop's session bus, for programs that are to reach its portal.
    std::string busAddress() const { return g_test_dbus_get_bus_address(bus_); }

  private:
    // Each program is asked to end and given a moment: the accessibility bus launcher takes its bus
    // with it, mutter its XWayland and the X display's lock file.
    static void end(std::unique_ptr<ChildProcess>& program) {
        if (!program) return;
        ::kill(program->pid(), SIGTERM);
        program->waitForExit(uptimeNow() + 5);
        program.reset();
    }

    void stop() {
        for (auto& program : programs_) // the portal first
            end(program);
        programs_.clear();
        if (connection_) g_object_unref(std::exchange(connection_, nullptr)); // ends the stand-in keyboard
        end(mutter_);
        if (bus_) {
            g_test_dbus_down(bus_);
            g_object_unref(std::exchange(bus_, nullptr));
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // mutter runs the command after `--` once its Wayland display and XWayland are up, with both in
    // its environment, and quits when that command ends: the command reports them and then waits
    // for mutter to go.
    void startMutter() {
        const std::filesystem::path ready = folder_ / "ready";
        if (::mkfifo(ready.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        ChildProcess::Options options;
        options.executable = "/usr/bin/mutter";
        options.arguments = {"--headless",
                             "--wayland",
                             "--virtual-monitor",
                             "1280x720",
                             "--",
                             "/bin/sh",
                             "-c",
                             "echo \"$WAYLAND_DISPLAY $DISPLAY $XAUTHORITY\" > '" + ready.string() +
                                 "' && exec /usr/bin/setpriv --pdeathsig KILL -- /bin/sleep infinity"};
        mutter_ = std::make_unique<ChildProcess>(std::move(options));

        const int fifo = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string line;
        const double deadline = uptimeNow() + 60;
        while (line.find('\n') == std::string::npos && uptimeNow() < deadline && mutter_->isRunning()) {
            pollfd item{fifo, POLLIN, 0};
            if (::poll(&item, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t count = ::read(fifo, buffer, sizeof buffer);
            if (count > 0) line.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fifo);
        std::istringstream words(line);
        std::string wayland, display, authority;
        if (!(words >> wayland >> display >> authority)) {
            const auto ended = mutter_->termination();
            throw std::runtime_error(
                "mutter did not start" +
                (ended ? " (it ended with " + std::to_string(ended->status) + ")" : std::string()));
        }
        ::setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("XAUTHORITY", authority.c_str(), 1);
    }

    // Stands in for the user's own keyboard, which headless mutter has not: a keyboard session of
    // mutter's own RemoteDesktop, with one key pressed so that its device joins the seat (until a
    // first key, mutter's seat has no keyboard and no window gets the focus).
    void addUserKeyboard() {
        waitForName("org.gnome.Mutter.RemoteDesktop", *mutter_);
        GVariant* created = call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                 "org.gnome.Mutter.RemoteDesktop", "CreateSession");
        if (!created) throw std::runtime_error("mutter made no remote desktop session");
        const gchar* path = nullptr;
        g_variant_get(created, "(&o)", &path);
        userKeyboard_ = path;
        g_variant_unref(created);
        userKeyboardCall("Start", nullptr);
        pressUserKeys({0xffe1}); // Shift_L
    }

    void userKeyboardCall(const char* method, GVariant* parameters) {
        GVariant* reply = call("org.gnome.Mutter.RemoteDesktop", userKeyboard_.c_str(),
                               "org.gnome.Mutter.RemoteDesktop.Session", method, parameters);
        if (!reply) throw std::runtime_error(std::string("mutter refused ") + method);
        g_variant_unref(reply);
    }

    // Starts a program and waits until it has `name` on the bus.
    void start(const std::string& program, const std::string& name) {
        ChildProcess::Options options;
        options.executable = program;
        programs_.insert(programs_.begin(), std::make_unique<ChildProcess>(std::move(options)));
        waitForName(name, *programs_.front());
    }

    void waitForName(const std::string& name, const ChildProcess& owner) {
        const double deadline = uptimeNow() + 60;
        while (!hasOwner(name)) {
            if (uptimeNow() >= deadline || !owner.isRunning())
                throw std::runtime_error(name + " never came on the bus");
            ::usleep(20'000);
        }
    }

    bool hasOwner(const std::string& name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", name.c_str()));
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    std::filesystem::path folder_;
    GTestDBus* bus_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::unique_ptr<ChildProcess> mutter_;
    std::string userKeyboard_; // mutter's RemoteDesktop session standing for the user's keyboard
    std::vector<std::unique_ptr<ChildProcess>> programs_; // the last started first
};

// Plays the user at the RemoteDesktop dialog (Share, or Cancel) while this process's default
// context turns; false when no dialog came within the time.
inline bool answerRemoteDesktopDialog(bool cancel = false, int seconds = 30) {
    ChildProcess::Options options;
    options.executable = "/usr/bin/python3";
    options.arguments = {std::string(VELL_GNOME_TEST_DIR) + "/AcceptRemoteDesktopDialog.py",
                         std::to_string(seconds)};
    if (cancel) options.arguments.push_back("cancel");
    ChildProcess user(std::move(options));
    if (!turnUntil(
            nullptr, [&] { return !user.isRunning(); }, seconds + 10))
        return false;
    const auto termination = user.termination();
    return termination && termination->reason == ChildProcess::Termination::Reason::exit &&
           termination->status == 0;
}

} // namespace vell::test
