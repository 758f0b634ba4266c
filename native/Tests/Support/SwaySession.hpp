#pragma once

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Support/TestRunMark.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::test {

// A headless sway (wlroots) of the test process's own, in a private runtime folder, with
// WAYLAND_DISPLAY naming its socket (by its full path) for this process and its children from then
// on. sway refuses to run as root: under root (CI) it runs in a user namespace of its own as the
// account that scripts/setup creates for it, which is root outside, so that what its key bindings
// start is the same user as the test's programs, as in a real session. Ready once its
// configuration's `exec` line has run, which writes the display and the IPC socket to a FIFO.
// With `xwayland`, it serves X11 clients too, on an X display of its own (started by sway at the
// first client, as a session's XWayland is).
class SwaySession {
  public:
    static constexpr const char* account = "vell-compositor";

    explicit SwaySession(bool xwayland = false) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-sway-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        const std::filesystem::path ready = folder_ / "ready";
        const std::filesystem::path config = folder_ / "config";
        if (::mkfifo(ready.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        std::ofstream(config) << (xwayland ? "xwayland enable\n" : "xwayland disable\n")
                              << "exec echo \"$WAYLAND_DISPLAY $SWAYSOCK $DISPLAY\" > " << ready.string()
                              << "\n";

        ChildProcess::Options options;
        const std::vector<std::string> sway{"/usr/bin/sway", "-c", config.string()};
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam(account);
            if (user == nullptr)
                throw std::runtime_error(std::string("no account ") + account + ": run scripts/setup");
            // Only root is mapped into the namespace (as the account), so sway cannot become root
            // there again, and everything root owns is its own.
            options.executable = "/usr/bin/unshare";
            options.arguments = {"--user", "--map-user=" + std::to_string(user->pw_uid),
                                 "--map-group=" + std::to_string(user->pw_gid), "--"};
            options.arguments.insert(options.arguments.end(), sway.begin(), sway.end());
        } else {
            options.executable = sway.front();
            options.arguments.assign(sway.begin() + 1, sway.end());
        }
        options.environment = withTestRunMark(
            {"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + folder_.string(), "PATH=/usr/bin:/bin",
             "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
        process_ = std::make_unique<ChildProcess>(std::move(options));

        const int fifo = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string name;
        const double deadline = uptimeNow() + 30;
        while (name.find('\n') == std::string::npos && uptimeNow() < deadline && process_->isRunning()) {
            pollfd item{fifo, POLLIN, 0};
            if (::poll(&item, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t count = ::read(fifo, buffer, sizeof buffer);
            if (count > 0) name.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fifo);
        if (name.find('\n') == std::string::npos) throw std::runtime_error("sway did not start");
        name.resize(name.find('\n'));
        std::istringstream words(name);
        std::string display;
        words >> display >> ipcSocket_ >> xDisplay_;
        if (ipcSocket_.empty()) throw std::runtime_error("sway named no IPC socket");
        if (xwayland && xDisplay_.empty()) throw std::runtime_error("sway named no X display");
        display_ = (folder_ / display).string();
        ::setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
        // GTK does not open a Wayland display without a runtime folder.
        ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 0);
    }

    ~SwaySession() {
        // Asked to quit, so that it stops its XWayland and removes the X display's socket and lock
        // in /tmp; killed if it does not.
        if (!xDisplay_.empty() && process_->isRunning()) {
            ChildProcess::Options options;
            options.executable = "/usr/bin/swaymsg";
            options.arguments = {"-s", ipcSocket_, "exit"};
            ChildProcess(std::move(options)).waitForExit(uptimeNow() + 10);
            process_->waitForExit(uptimeNow() + 10);
        }
        process_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    const std::string& display() const noexcept { return display_; }
    // XWayland's display (":1"); empty without XWayland.
    const std::string& xDisplay() const noexcept { return xDisplay_; }
    // Its XDG_RUNTIME_DIR, which the programs of its session share.
    const std::filesystem::path& runtimeFolder() const noexcept { return folder_; }
    // Its IPC socket, for swaymsg -s.
    const std::string& ipcSocket() const noexcept { return ipcSocket_; }
    bool isRunning() const { return process_->isRunning(); }

    // Adds `lines` to its configuration and has it read again, as a user does after editing theirs;
    // whether sway took it.
    bool configure(const std::string& lines) {
        std::ofstream(folder_ / "config", std::ios::app) << lines;
        const auto reply = message({"reload"});
        return reply && reply->find("\"success\": true") != std::string::npos;
    }

    // Its window tree as get_tree answers it (JSON); none when swaymsg fails.
    std::optional<std::string> tree() { return message({"-r", "-t", "get_tree"}); }

  private:
    // swaymsg's answer to `arguments`; none when it fails.
    std::optional<std::string> message(const std::vector<std::string>& arguments) {
        ChildProcess::Options options;
        options.executable = "/usr/bin/swaymsg";
        options.arguments = {"-s", ipcSocket_};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.pipeStandardOutput = true;
        ChildProcess swaymsg(std::move(options));
        std::string reply;
        char buffer[4096];
        for (ssize_t count; (count = ::read(swaymsg.standardOutput(), buffer, sizeof buffer)) != 0;)
            if (count > 0)
                reply.append(buffer, static_cast<std::size_t>(count));
            else if (errno != EINTR)
                break;
        const auto ended = swaymsg.waitForExit(uptimeNow() + 10);
        if (!ended || ended->status != 0) return std::nullopt;
        return reply;
    }

    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
    std::string ipcSocket_;
    std::string xDisplay_;
};

// Whether the process's compositor serves X11 clients too: set before its first use.
inline bool& sharedSwayRunsXWayland() {
    static bool wanted = false;
    return wanted;
}

// The process's one compositor, started on first use and stopped at exit.
inline SwaySession& sharedSway() {
    static SwaySession session(sharedSwayRunsXWayland());
    return session;
}

} // namespace vell::test
