#include "VellPlatform/Portal/DesktopFacilities.hpp"

#include "VellPlatform/Portal/DesktopPortal.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace vell {

bool DesktopFacilities::waylandSession() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display != nullptr && *display != '\0';
}

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The portal's versions of the two interfaces, asked once per session (the compositor and the bus
// the environment names).
std::pair<std::uint32_t, std::uint32_t> portalVersions() {
    static std::optional<std::pair<std::string, std::string>> askedFor;
    static std::pair<std::uint32_t, std::uint32_t> versions{0, 0};
    const std::pair<std::string, std::string> session{environment("WAYLAND_DISPLAY"),
                                                      environment("DBUS_SESSION_BUS_ADDRESS")};
    if (askedFor == session) return versions;
    askedFor = session;
    versions = {0, 0};
    if (const auto portal = DesktopPortal::open())
        versions = {portal->version("org.freedesktop.portal.GlobalShortcuts"),
                    portal->version("org.freedesktop.portal.RemoteDesktop")};
    return versions;
}

} // namespace

ShortcutFacility DesktopFacilities::shortcuts() {
    if (!waylandSession()) return ShortcutFacility::x11KeyGrab;
    return portalVersions().first >= 1 ? ShortcutFacility::globalShortcutsPortal : ShortcutFacility::secondStart;
}

PasteFacility DesktopFacilities::paste() {
    if (!waylandSession()) return PasteFacility::xtest;
    return portalVersions().second >= 1 ? PasteFacility::remoteDesktopPortal : PasteFacility::xtest;
}

std::string_view DesktopFacilities::name(ShortcutFacility facility) {
    switch (facility) {
    case ShortcutFacility::globalShortcutsPortal:
        return "global-shortcuts-portal";
    case ShortcutFacility::secondStart:
        return "second-start";
    case ShortcutFacility::x11KeyGrab:
        break;
    }
    return "x11";
}

std::string_view DesktopFacilities::name(PasteFacility facility) {
    return facility == PasteFacility::remoteDesktopPortal ? "remote-desktop-portal" : "xtest";
}

} // namespace vell
