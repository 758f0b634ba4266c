#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace vell {

// Which desktop facility serves a platform layer.
enum class DesktopFacility {
    x11,     // the X display: what served before any Wayland facility existed
    wlroots, // the protocols wlroots compositors offer (data-control, virtual keyboard, toplevels)
};

// The facility behind each platform layer, chosen once per process from WAYLAND_DISPLAY and the
// globals the compositor offers. Without a Wayland session, or where the compositor lacks a
// layer's protocols, that layer stays on X11 (XWayland, when there is one). The layers consult it
// themselves; nothing above them needs to.
struct DesktopSession {
    DesktopFacility clipboard = DesktopFacility::x11;      // pasteboard writing and reading
    DesktopFacility pasteKeystroke = DesktopFacility::x11; // the paste keystroke
    DesktopFacility frontmost = DesktopFacility::x11;      // the frontmost application
    // A compositor answered at WAYLAND_DISPLAY: X11 (XWayland) then sees only its own windows.
    bool wayland = false;

    // `globals` are the interface names the compositor offers, none when there is no Wayland
    // session (WAYLAND_DISPLAY unset or empty, or no compositor answering there).
    static DesktopSession choose(const std::optional<std::set<std::string>>& globals);

    // Asks the compositor of $WAYLAND_DISPLAY for its globals; none without a Wayland session.
    static std::optional<std::set<std::string>> compositorGlobals();

    // The process at the other end of $WAYLAND_DISPLAY, looked up once; none without a Wayland
    // session or where the socket does not tell. Where XWayland serves the clipboard, the
    // compositor is the X11 client that hands our selection on to Wayland applications.
    static std::optional<pid_t> compositorProcess();

    // This process's choice, made on the first call. Thread-safe.
    static const DesktopSession& current();

    // The protocol or mechanism behind each layer, by layer name, for health and the support log.
    std::map<std::string, std::string> description() const;

    bool operator==(const DesktopSession&) const = default;
};

} // namespace vell
