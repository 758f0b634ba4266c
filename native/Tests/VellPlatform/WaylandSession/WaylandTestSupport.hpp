#pragma once

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Support/FailureReport.hpp"
#include "Support/SwaySession.hpp"

#include <glib.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vell::test {

// Iterates a main context until `done` holds or the time is up; answers whether it held.
inline bool turnUntil(GMainContext* context, const std::function<bool()>& done, double seconds = 10) {
    const double deadline = uptimeNow() + seconds;
    while (true) {
        if (done()) return true;
        if (uptimeNow() >= deadline) return false;
        if (!g_main_context_iteration(context, FALSE)) ::usleep(2'000);
    }
}

// A program run to its end while `context` turns (it may be asking us for the clipboard): its
// output, or none when it failed or took more than ten seconds.
inline std::optional<std::string> outputOf(GMainContext* context, const std::string& executable,
                                           std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.pipeStandardOutput = true;
    ChildProcess child(std::move(options));
    std::string output;
    bool ended = false;
    turnUntil(context, [&] {
        pollfd item{child.standardOutput(), POLLIN, 0};
        while (::poll(&item, 1, 0) > 0) {
            char buffer[65536];
            const ssize_t count = ::read(child.standardOutput(), buffer, sizeof buffer);
            if (count <= 0) {
                ended = true;
                break;
            }
            output.append(buffer, static_cast<std::size_t>(count));
        }
        return ended;
    });
    if (!ended) return std::nullopt;
    const auto termination = child.waitForExit(uptimeNow() + 5);
    if (!termination || termination->status != 0) return std::nullopt;
    return output;
}

// A WaylandPasteTarget window and the lines it printed; with `copyOnFocus`, the window copies it
// each time it gains the focus. Given an X display (XWayland's), it is an X11 window there. A
// failing case prints its lines and its standard error (GTK's warnings, when it saw the clipboard
// change and began a paste).
class WaylandWindow {
  public:
    WaylandWindow(const std::string& appId, const std::string& title,
                  const std::optional<std::string>& copyOnFocus = std::nullopt,
                  const std::string& x11Display = "")
        : errors_(errorsFile()),
          note_("the window " + appId + " (\"" + title + "\"): its lines, then its standard error", [this] {
              std::string text;
              for (const std::string& line : lines())
                  text += line + "\n";
              return text + "[standard error]\n" + failureFileText(errors_);
          }) {
        ChildProcess::Options options;
        // This process's environment, with the backend chosen here whatever it says.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("GDK_BACKEND=") && (x11Display.empty() || !text.starts_with("DISPLAY=")))
                environment.push_back(text);
        }
        if (!x11Display.empty()) {
            environment.push_back("DISPLAY=" + x11Display);
            environment.push_back("GDK_BACKEND=x11");
        }
        options.environment = std::move(environment);
        // The shell execs the window (same pid) with its standard error on the file.
        options.executable = "/bin/sh";
        options.arguments = {"-c", "exec \"$@\" 2>>\"$0\"", errors_.string(),
                             std::string(VELL_TEST_BIN_DIR) + "/WaylandPasteTarget", appId, title};
        if (copyOnFocus) options.arguments.push_back(*copyOnFocus);
        options.pipeStandardOutput = true;
        process_ = std::make_unique<ChildProcess>(std::move(options));
    }
    ~WaylandWindow() {
        std::error_code ignored;
        std::filesystem::remove(errors_, ignored);
    }
    WaylandWindow(const WaylandWindow&) = delete;
    WaylandWindow& operator=(const WaylandWindow&) = delete;

    void close() {
        lines();
        process_.reset();
    }
    // The window's own process (the shell execs it).
    pid_t pid() const { return process_ ? process_->pid() : 0; }

    std::vector<std::string> lines() {
        while (process_) {
            pollfd item{process_->standardOutput(), POLLIN, 0};
            if (::poll(&item, 1, 0) <= 0) break;
            char buffer[4096];
            const ssize_t count = ::read(process_->standardOutput(), buffer, sizeof buffer);
            if (count <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(count));
            for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
                lines_.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
        }
        return lines_;
    }
    bool said(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Its focus as it last reported it.
    bool focused() {
        const auto all = lines();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (*it == "focused" || *it == "unfocused") return *it == "focused";
        return false;
    }
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> result;
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0) result.push_back(line);
        return result;
    }

  private:
    static std::filesystem::path errorsFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-paste-target-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) ::close(fd);
        return pattern;
    }

    std::filesystem::path errors_;
    std::unique_ptr<ChildProcess> process_;
    std::string pending_;
    std::vector<std::string> lines_;
    // Last: it reads the window's lines when it ends.
    FailureNote note_;
};

} // namespace vell::test

#include "Wayland/WaylandConnection.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vell::test {

// What a program that types text uploads as its keymap (wtype does so): a few keys for the
// characters it types, no modifiers. XWayland loads it while it types.
inline constexpr const char* kTypistKeymap = R"(xkb_keymap {
xkb_keycodes "typist" { minimum = 8; maximum = 11; <K1> = 9; <K2> = 10; };
xkb_types "typist" { include "complete" };
xkb_compatibility "typist" { include "complete" };
xkb_symbols "typist" { key <K1> {[ h ]}; key <K2> {[ i ]}; };
};
)";

// Stands in for the user's own keyboard, which a headless compositor does not have: a virtual
// keyboard of its own with the keymap a keyboard without configuration gets. With it the seat has
// a keyboard before any window starts, as on a real desktop, and the user's held keys can be
// played. Given a keymap's text, it is another keyboard with that keymap (a second keyboard with
// another layout, or a program that types with a keymap of its own).
class UserKeyboardStandIn {
  public:
    explicit UserKeyboardStandIn(const std::optional<std::string>& keymap = std::nullopt)
        : connection_(wayland::Connection::open()) {
        if (!connection_) throw std::runtime_error("no Wayland connection");
        seat_ = static_cast<wl_seat*>(connection_->bind(&wl_seat_interface, 1));
        manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            connection_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        keymap_ = keymap ? xkb_keymap_new_from_string(context_, keymap->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS)
                         : xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap_ == nullptr) throw std::runtime_error("the keymap does not compile");
        state_ = xkb_state_new(keymap_);
        char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
        const std::size_t size = std::strlen(text) + 1;
        const int fd = ::memfd_create("stand-in-keymap", MFD_CLOEXEC);
        if (::write(fd, text, size) != static_cast<ssize_t>(size)) throw std::runtime_error("keymap write");
        std::free(text);
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
        ::close(fd);
        if (!connection_->roundtrip()) throw std::runtime_error("no virtual keyboard");
    }
    ~UserKeyboardStandIn() {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        zwp_virtual_keyboard_manager_v1_destroy(manager_);
        wl_seat_destroy(seat_);
        connection_->roundtrip();
        xkb_state_unref(state_);
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
    }
    UserKeyboardStandIn(const UserKeyboardStandIn&) = delete;
    UserKeyboardStandIn& operator=(const UserKeyboardStandIn&) = delete;

    // Presses or lets go of the key that gives `name` (an xkb keysym name) at its first level.
    void press(const char* name, bool down) {
        const xkb_keysym_t wanted = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= xkb_keymap_max_keycode(keymap_);
             ++code) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap_, code, 0, 0, &syms) < 1 || syms[0] != wanted)
                continue;
            xkb_state_update_key(state_, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
            zwp_virtual_keyboard_v1_key(keyboard_, ++time_, code - 8,
                                        down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                             : WL_KEYBOARD_KEY_STATE_RELEASED);
            zwp_virtual_keyboard_v1_modifiers(keyboard_,
                                              xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                              xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                              xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED), 0);
            connection_->roundtrip();
            return;
        }
        throw std::runtime_error(std::string("no key for ") + name);
    }

  private:
    std::unique_ptr<wayland::Connection> connection_;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::uint32_t time_ = 0;
};

// The process's compositor with the stand-in keyboard in its seat.
inline UserKeyboardStandIn& userKeyboard() {
    sharedSway();
    static UserKeyboardStandIn keyboard;
    return keyboard;
}

} // namespace vell::test
