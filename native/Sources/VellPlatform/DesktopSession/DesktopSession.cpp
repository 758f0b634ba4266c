/*
 * Picks, layer by layer, between wlroots protocols and X11. compositorGlobals() opens a
 * short-lived connection and collects the interface names, choose() turns them into a session
 * without any I/O, and current() keeps the result for the life of the process. compositorProcess()
 * makes a connection of its own and caches its answer separately.
 */
#include "DesktopSession/DesktopSession.hpp"

#include "Wayland/WaylandConnection.hpp"

#include <sys/socket.h>
#include <wayland-client-core.h>

namespace vell {

// Each layer is decided by itself: with only wl_seat and zwp_virtual_keyboard_manager_v1 offered,
// the paste keystroke goes to wlroots while clipboard and frontmost stay on x11.
DesktopSession DesktopSession::choose(const std::optional<std::set<std::string>>& globals) {
    DesktopSession session;
    if (!globals) return session;
    session.wayland = true;
    const auto offers = [&](const char* interface) { return globals->contains(interface); };
    // Data-control devices and virtual keyboards are created for a seat, so their managers are of
    // no use without wl_seat; the toplevel list needs none.
    if (offers("wl_seat") && offers("zwlr_data_control_manager_v1")) session.clipboard = DesktopFacility::wlroots;
    if (offers("wl_seat") && offers("zwp_virtual_keyboard_manager_v1"))
        session.pasteKeystroke = DesktopFacility::wlroots;
    if (offers("zwlr_foreign_toplevel_manager_v1")) session.frontmost = DesktopFacility::wlroots;
    return session;
}

std::optional<std::set<std::string>> DesktopSession::compositorGlobals() {
    const std::unique_ptr<wayland::Connection> connection = wayland::Connection::open();
    if (!connection) return std::nullopt;
    std::set<std::string> names;
    for (const auto& global : connection->globals())
        names.insert(global.interface);
    return names;
}

std::optional<pid_t> DesktopSession::compositorProcess() {
    // A failed lookup is cached too, so a compositor that starts later is not noticed.
    static const std::optional<pid_t> process = []() -> std::optional<pid_t> {
        const std::unique_ptr<wayland::Connection> connection = wayland::Connection::open();
        if (!connection) return std::nullopt;
        ucred peer{};
        socklen_t size = sizeof peer;
        // A peer outside our pid namespace reads as 0.
        const int socket = wl_display_get_fd(connection->display());
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return std::nullopt;
        return peer.pid;
    }();
    return process;
}

const DesktopSession& DesktopSession::current() {
    static const DesktopSession session = choose(compositorGlobals());
    return session;
}

std::map<std::string, std::string> DesktopSession::description() const {
    const bool wl = clipboard == DesktopFacility::wlroots;
    return {
        {"clipboard", wl ? "wlr-data-control" : "x11-selection"},
        {"paste_keystroke", pasteKeystroke == DesktopFacility::wlroots ? "virtual-keyboard" : "xtest"},
        {"frontmost_app", frontmost == DesktopFacility::wlroots ? "wlr-foreign-toplevel" : "x11-ewmh"},
    };
}

} // namespace vell
