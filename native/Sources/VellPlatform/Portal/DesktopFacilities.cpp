#include "VellPlatform/Portal/DesktopFacilities.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "VellPlatform/Portal/DesktopPortal.hpp"
#include "VellPlatform/Portal/PortalBackendChoice.hpp"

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

struct PortalFacts {
    std::uint32_t shortcuts = 0; // the interfaces' versions; 0 where the portal has none
    std::uint32_t remoteDesktop = 0;
    std::string shortcutsReason; // set where the GlobalShortcuts are passed over
};

// Whether the GlobalShortcuts the portal offers reach a backend of the running desktop. The
// service's rules changed at 1.17 (portals.conf); 1.16 and before export Settings at version 1
// always, 1.17.1 on at 2 (from 1.20 only with a backend, so 0 is newer too).
std::string shortcutsPassedOver(const DesktopPortal& portal) {
    const bool readsConfiguration = portal.version("org.freedesktop.portal.Settings") != 1;
    const auto choice = choosePortalBackend(PortalBackendFiles::fromEnvironment(readsConfiguration),
                                            "org.freedesktop.impl.portal.GlobalShortcuts");
    // A backend we cannot name (the service reads folders we do not, or is not
    // xdg-desktop-portal): the portal is taken at its word.
    if (!choice || choice->forThisDesktop) return {};
    std::string desktop = environment("XDG_CURRENT_DESKTOP");
    if (desktop.empty()) desktop = "this desktop";
    return "the portal's global shortcuts go to " + choice->backend + ".portal, a backend not meant for " +
           desktop;
}

// Asked once per session (the compositor and the bus the environment names).
const PortalFacts& portalFacts() {
    static std::optional<std::pair<std::string, std::string>> askedFor;
    static PortalFacts facts;
    const std::pair<std::string, std::string> session{environment("WAYLAND_DISPLAY"),
                                                      environment("DBUS_SESSION_BUS_ADDRESS")};
    if (askedFor == session) return facts;
    askedFor = session;
    facts = {};
    if (const auto portal = DesktopPortal::open()) {
        facts.shortcuts = portal->version("org.freedesktop.portal.GlobalShortcuts");
        facts.remoteDesktop = portal->version("org.freedesktop.portal.RemoteDesktop");
        if (facts.shortcuts >= 1) facts.shortcutsReason = shortcutsPassedOver(*portal);
    }
    return facts;
}

} // namespace

ShortcutFacility DesktopFacilities::shortcuts() {
    if (!waylandSession()) return ShortcutFacility::x11KeyGrab;
    const PortalFacts& facts = portalFacts();
    return facts.shortcuts >= 1 && facts.shortcutsReason.empty() ? ShortcutFacility::globalShortcutsPortal
                                                                 : ShortcutFacility::secondStart;
}

std::string DesktopFacilities::shortcutsReason() {
    if (!waylandSession()) return {};
    return portalFacts().shortcutsReason;
}

PasteFacility DesktopFacilities::paste() {
    // The portal is not asked where the compositor's keyboard serves.
    if (DesktopSession::current().pasteKeystroke == DesktopFacility::wlroots) return paste(true, 0);
    return paste(false, waylandSession() ? portalFacts().remoteDesktop : 0);
}

PasteFacility DesktopFacilities::paste(bool virtualKeyboard, std::uint32_t remoteDesktop) {
    if (virtualKeyboard) return PasteFacility::virtualKeyboard;
    return remoteDesktop >= 1 ? PasteFacility::remoteDesktopPortal : PasteFacility::xtest;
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
    switch (facility) {
    case PasteFacility::virtualKeyboard:
        return "virtual-keyboard";
    case PasteFacility::remoteDesktopPortal:
        return "remote-desktop-portal";
    case PasteFacility::xtest:
        break;
    }
    return "xtest";
}

} // namespace vell
