#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// Which backend xdg-desktop-portal hands one of its interfaces to, worked out from what the
// service itself reads: the desktops in XDG_CURRENT_DESKTOP, the backends' `.portal` files
// (`Interfaces`, `UseIn`) and, from 1.17 on, the `portals.conf` files. Where no backend is meant
// for the running desktop the service falls back to another desktop's (1.16: any backend that has
// the interface; 1.19 on: the GTK one), which may bind things that never work here.
struct PortalBackendChoice {
    std::string backend;         // the `.portal` file's name without the suffix
    bool forThisDesktop = false; // its UseIn, or a `<desktop>-portals.conf`, names a running desktop

    bool operator==(const PortalBackendChoice&) const = default;
};

struct PortalBackendFiles {
    std::string currentDesktops;         // as XDG_CURRENT_DESKTOP: names joined by ':'
    std::filesystem::path portalsFolder; // where the `.portal` files are
    // Folders that may hold `portals.conf` and `<desktop>-portals.conf`, the first to be read
    // first.
    std::vector<std::filesystem::path> configurationFolders;
    // The service reads `portals.conf` (1.17 on); 1.16 and before go by UseIn alone.
    bool readsConfiguration = true;

    // The files the service of this session reads: with XDG_DESKTOP_PORTAL_DIR set, that folder
    // alone (for the configuration too); otherwise the system's backends and the configuration
    // folders of portals.conf(5).
    static PortalBackendFiles fromEnvironment(bool readsConfiguration);
};

// `interface` is the backend's ("org.freedesktop.impl.portal.GlobalShortcuts"). Nothing when the
// service would serve the interface through no backend.
std::optional<PortalBackendChoice> choosePortalBackend(const PortalBackendFiles& files,
                                                       const std::string& interface);

} // namespace vell
