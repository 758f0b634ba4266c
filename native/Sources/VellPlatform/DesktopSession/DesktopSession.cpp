#include "DesktopSession/DesktopSession.hpp"

#include "Wayland/WaylandConnection.hpp"

namespace vell {

DesktopSession DesktopSession::choose(const std::optional<std::set<std::string>>& globals) {
    DesktopSession session;
    if (!globals) return session;
    session.wayland = true;
    const auto offers = [&](const char* interface) { return globals->contains(interface); };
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
