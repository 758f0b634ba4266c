// Which backend xdg-desktop-portal hands GlobalShortcuts to, from real .portal and portals.conf
// files in a temporary folder, under 1.16's rules (UseIn, then any backend) and those of 1.17 on
// (portals.conf, then UseIn, then the GTK backend).

#include "VellNative/NativeTestSupport.hpp"

#include "VellPlatform/Portal/PortalBackendChoice.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace vell {

void PrintTo(const PortalBackendChoice& choice, std::ostream* out) {
    *out << choice.backend << (choice.forThisDesktop ? " (this desktop's)" : " (another desktop's)");
}

namespace {

namespace fs = std::filesystem;

const char* const shortcuts = "org.freedesktop.impl.portal.GlobalShortcuts";

std::string portal(const std::string& busName, const std::string& interfaces, const char* useIn) {
    std::string text = "[portal]\nDBusName=org.freedesktop.impl.portal.desktop." + busName +
                       "\nInterfaces=" + interfaces + "\n";
    if (useIn) text += std::string("UseIn=") + useIn + "\n";
    return text;
}

// As Debian 12 installs them: GNOME 43's backend has no GlobalShortcuts, KDE's has.
const std::string gnome43 = portal(
    "gnome", "org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.Settings;", "gnome");
const std::string gnome48 = portal(
    "gnome", "org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.Settings;", "gnome");
const std::string kde =
    portal("kde", "org.freedesktop.impl.portal.Settings;org.freedesktop.impl.portal.GlobalShortcuts", "KDE");
const std::string gtk = portal("gtk", "org.freedesktop.impl.portal.FileChooser;", "gnome");
// Newer backends leave UseIn out and ship a configuration file.
const std::string hyprland = portal("hyprland", "org.freedesktop.impl.portal.GlobalShortcuts;", nullptr);

struct Case {
    const char* name;
    const char* desktops; // XDG_CURRENT_DESKTOP
    bool readsConfiguration;
    std::map<std::string, std::string> portals;       // file name → contents
    std::map<std::string, std::string> configuration; // "user/…" or "system/…" → contents
    std::optional<PortalBackendChoice> expected;
};

PortalBackendChoice chosen(const char* backend, bool forThisDesktop) {
    return {backend, forThisDesktop};
}

TEST(PortalBackendChoice, GlobalShortcutsGoWhereTheServiceWouldSendThem) {
    const std::vector<Case> cases = {
        // 1.16 (Debian 12).
        {"1.16 on GNOME falls back to KDE's backend",
         "GNOME",
         false,
         {{"gnome.portal", gnome43}, {"gtk.portal", gtk}, {"kde.portal", kde}},
         {},
         chosen("kde", false)},
        {"1.16 on KDE",
         "KDE",
         false,
         {{"gnome.portal", gnome43}, {"kde.portal", kde}},
         {},
         chosen("kde", true)},
        {"1.16 matches any running desktop, in any case",
         "ubuntu:GNOME",
         false,
         {{"gnome.portal", gnome48}, {"kde.portal", kde}},
         {},
         chosen("gnome", true)},
        {"1.16 prefers the first desktop's backend",
         "KDE:GNOME",
         false,
         {{"gnome.portal", gnome48}, {"kde.portal", kde}},
         {},
         chosen("kde", true)},
        {"1.16 falls back to the first backend by file name",
         "GNOME",
         false,
         {{"kde.portal", kde}, {"a-kde.portal", kde}},
         {},
         chosen("a-kde", false)},
        {"1.16 reads no portals.conf",
         "GNOME",
         false,
         {{"gnome.portal", gnome43}, {"kde.portal", kde}},
         {{"user/gnome-portals.conf", "[preferred]\norg.freedesktop.impl.portal.GlobalShortcuts=none\n"}},
         chosen("kde", false)},
        {"1.16 refuses a backend without UseIn",
         "Hyprland",
         false,
         {{"hyprland.portal", hyprland}},
         {},
         std::nullopt},
        {"1.16 with no desktop takes any backend",
         "",
         false,
         {{"kde.portal", kde}},
         {},
         chosen("kde", false)},
        {"a file the service refuses is left out",
         "KDE",
         false,
         {{"kde.portal",
           portal("kde", "org.freedesktop.impl.portal.GlobalShortcuts;org.example.Other", "KDE")},
          {"other.portal", "[portal]\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts\nUseIn=KDE\n"},
          {"kde.portal.orig", kde}},
         {},
         std::nullopt},

        // 1.17 on.
        {"without configuration no other desktop's backend serves",
         "GNOME",
         true,
         {{"gnome.portal", gnome43}, {"gtk.portal", gtk}, {"kde.portal", kde}},
         {},
         std::nullopt},
        {"without configuration UseIn serves",
         "KDE",
         true,
         {{"gnome.portal", gnome43}, {"kde.portal", kde}},
         {},
         chosen("kde", true)},
        {"a desktop's configuration names a backend for it",
         "GNOME",
         true,
         {{"gnome.portal", gnome43}, {"kde.portal", kde}},
         {{"system/gnome-portals.conf",
           "[preferred]\ndefault=gnome;gtk;\norg.freedesktop.impl.portal.GlobalShortcuts=kde\n"}},
         chosen("kde", true)},
        {"the plain portals.conf is no desktop's",
         "GNOME",
         true,
         {{"gnome.portal", gnome43}, {"kde.portal", kde}},
         {{"system/portals.conf", "[preferred]\ndefault=kde\n"}},
         chosen("kde", false)},
        {"the list skips backends missing or without the interface",
         "Hyprland",
         true,
         {{"hyprland.portal", hyprland}, {"gtk.portal", gtk}},
         {{"system/hyprland-portals.conf", "[preferred]\ndefault=missing;gtk;hyprland\n"}},
         chosen("hyprland", true)},
        {"none ends the search",
         "GNOME",
         true,
         {{"gnome.portal", gnome48}},
         {{"user/gnome-portals.conf",
           "[preferred]\ndefault=gnome\norg.freedesktop.impl.portal.GlobalShortcuts=none\n"},
          {"system/gnome-portals.conf", "[preferred]\ndefault=gnome\n"}},
         std::nullopt},
        {"none as the default where the interface has no key",
         "GNOME",
         true,
         {{"gnome.portal", gnome48}},
         {{"system/gnome-portals.conf", "[preferred]\ndefault=none\n"}},
         std::nullopt},
        {"the interface's key before the default",
         "KDE",
         true,
         {{"gnome.portal", gnome48}, {"kde.portal", kde}},
         {{"system/kde-portals.conf",
           "[preferred]\ndefault=kde\norg.freedesktop.impl.portal.GlobalShortcuts=gnome\n"}},
         chosen("gnome", true)},
        {"the user's configuration before the system's",
         "GNOME",
         true,
         {{"gnome.portal", gnome43}, {"kde.portal", kde}},
         {{"user/gnome-portals.conf", "[preferred]\norg.freedesktop.impl.portal.GlobalShortcuts=kde\n"},
          {"system/gnome-portals.conf", "[preferred]\norg.freedesktop.impl.portal.GlobalShortcuts=none\n"}},
         chosen("kde", true)},
        {"a configuration silent on the interface leaves it to the next",
         "GNOME",
         true,
         {{"gnome.portal", gnome43}, {"kde.portal", kde}},
         {{"user/gnome-portals.conf", "[preferred]\norg.freedesktop.impl.portal.Secret=gnome-keyring\n"},
          {"system/portals.conf", "[preferred]\ndefault=kde\n"}},
         chosen("kde", false)},
        {"a desktop's file before the plain one in the same folder",
         "GNOME",
         true,
         {{"kde.portal", kde}},
         {{"system/portals.conf", "[preferred]\ndefault=none\n"},
          {"system/gnome-portals.conf", "[preferred]\ndefault=kde\n"}},
         chosen("kde", true)},
        {"* is any backend, this desktop's only by UseIn",
         "GNOME",
         true,
         {{"kde.portal", kde}},
         {{"system/gnome-portals.conf", "[preferred]\ndefault=*\n"}},
         chosen("kde", false)},
        {"* takes this desktop's backend first",
         "KDE",
         true,
         {{"gnome.portal", gnome48}, {"kde.portal", kde}},
         {{"system/kde-portals.conf", "[preferred]\ndefault=*\n"}},
         chosen("kde", true)},
        {"the GTK backend as the last resort is no desktop's",
         "GNOME",
         true,
         {{"gtk.portal", portal("gtk", "org.freedesktop.impl.portal.GlobalShortcuts", "X-Cinnamon")}},
         {},
         chosen("gtk", false)},
        {"a backend without UseIn serves from 1.17 where named",
         "Hyprland",
         true,
         {{"hyprland.portal", hyprland}},
         {{"user/hyprland-portals.conf", "[preferred]\ndefault=hyprland;gtk\n"}},
         chosen("hyprland", true)},
    };

    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        test::TemporaryFolder root;
        for (const auto& [name, text] : entry.portals)
            test::writeFile(root / "portals" / name, text);
        for (const auto& [name, text] : entry.configuration)
            test::writeFile(root / name, text);
        fs::create_directories(root / "portals");
        PortalBackendFiles files;
        files.currentDesktops = entry.desktops;
        files.portalsFolder = root / "portals";
        files.configurationFolders = {root / "user", root / "system"};
        files.readsConfiguration = entry.readsConfiguration;
        EXPECT_EQ(choosePortalBackend(files, shortcuts), entry.expected);
    }
}

TEST(PortalBackendChoice, TheServicesFilesComeFromItsOwnFolders) {
    {
        // Where the variable names a folder the service reads that one alone, for both.
        test::ScopedEnvironment environment(
            {{"XDG_DESKTOP_PORTAL_DIR", "/srv/portals"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}});
        const PortalBackendFiles files = PortalBackendFiles::fromEnvironment(true);
        EXPECT_EQ(files.currentDesktops, "ubuntu:GNOME");
        EXPECT_EQ(files.portalsFolder, "/srv/portals");
        EXPECT_EQ(files.configurationFolders, std::vector<fs::path>{"/srv/portals"});
    }
    test::ScopedEnvironment environment({{"XDG_DESKTOP_PORTAL_DIR", std::nullopt},
                                         {"HOME", "/home/ada"},
                                         {"XDG_CONFIG_HOME", std::nullopt},
                                         {"XDG_CONFIG_DIRS", "/etc/xdg:/opt/xdg"},
                                         {"XDG_DATA_HOME", "/data/ada"},
                                         {"XDG_DATA_DIRS", std::nullopt}});
    const PortalBackendFiles files = PortalBackendFiles::fromEnvironment(true);
    EXPECT_EQ(files.portalsFolder, "/usr/share/xdg-desktop-portal/portals");
    EXPECT_EQ(files.configurationFolders,
              (std::vector<fs::path>{"/home/ada/.config/xdg-desktop-portal", "/etc/xdg/xdg-desktop-portal",
                                     "/opt/xdg/xdg-desktop-portal", "/etc/xdg-desktop-portal",
                                     "/data/ada/xdg-desktop-portal", "/usr/local/share/xdg-desktop-portal",
                                     "/usr/share/xdg-desktop-portal", "/usr/share/xdg-desktop-portal"}));
}

} // namespace
} // namespace vell
