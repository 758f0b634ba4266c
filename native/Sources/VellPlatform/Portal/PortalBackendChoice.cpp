/*
 * Works out which portal backend would serve an interface by repeating the service's own file
 * lookup. fromEnvironment() gathers the folders; choosePortalBackend() splits the desktop names,
 * loads and sorts the backends, then either takes the first that offers the interface (1.16) or
 * goes through the configuration files, UseIn and the GTK backend in that order. The sort matters
 * to the later steps: backends for a running desktop come first, so the first one offering an
 * interface also tells whether any of them is meant for this desktop. Unreadable files are passed
 * over without an error.
 */
#include "VellPlatform/Portal/PortalBackendChoice.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <tuple>

namespace vell {
namespace {

namespace fs = std::filesystem;

// The largest index, so that backends whose UseIn names no running desktop sort after all that do.
constexpr std::size_t noDesktop = static_cast<std::size_t>(-1);

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// Holds null when the file is missing or does not parse; callers test for that.
KeyFile loadKeyFile(const fs::path& path) {
    KeyFile file(g_key_file_new(), &g_key_file_free);
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
        return {nullptr, &g_key_file_free};
    return file;
}

// Nothing where GLib gives no list, as for a missing key, which keeps an absent UseIn apart from
// one that matches no desktop.
std::optional<std::vector<std::string>> stringList(GKeyFile* file, const char* group, const char* key) {
    gchar** values = g_key_file_get_string_list(file, group, key, nullptr, nullptr);
    if (!values) return std::nullopt;
    std::vector<std::string> list(values, values + g_strv_length(values));
    g_strfreev(values);
    return list;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

struct Backend {
    std::string name;     // the file's name without ".portal"
    std::string sortName; // 1.16 sorts by the whole file name
    std::string busName;
    std::vector<std::string> interfaces;
    std::optional<std::vector<std::string>> useIn;
    // With the desktops ubuntu and gnome, UseIn=gnome gives 1; a lower index sorts earlier.
    std::size_t firstDesktop = noDesktop; // the first running desktop its UseIn names

    bool offers(const std::string& interface) const { return contains(interfaces, interface); }
    bool forThisDesktop() const { return firstDesktop != noDesktop; }
};

// 1.16 takes the variable's entries as they are; from 1.17 on, only entries that are valid desktop
// names, in lower case (they also name the configuration files).
std::vector<std::string> runningDesktops(const std::string& value, bool readsConfiguration) {
    std::vector<std::string> desktops;
    // Without this, an empty variable would give the 1.16 reading one desktop with an empty name.
    if (value.empty()) return desktops;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = value.find(':', start);
        std::string desktop = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // "ubuntu:GNOME" stays as it is for 1.16 and becomes "ubuntu", "gnome" from 1.17 on; an
        // empty entry, as in "a::b", is kept only for 1.16.
        if (!readsConfiguration) {
            desktops.push_back(std::move(desktop));
        } else if (!desktop.empty() && std::all_of(desktop.begin(), desktop.end(), [](char c) {
                       // No '/' or '.' gets through, so a name used in a configuration file's name
                       // cannot lead to another folder.
                       return c == '-' || c == '_' || g_ascii_isalnum(c);
                   })) {
            for (char& c : desktop)
                c = g_ascii_tolower(c);
            desktops.push_back(std::move(desktop));
        }
        if (end == std::string::npos) break;
        // After a trailing ':' this equals the length; substr still accepts that and gives an
        // empty last entry.
        start = end + 1;
    }
    return desktops;
}

// A file the service would refuse is left out, as it leaves it out.
std::optional<Backend> loadBackend(const fs::path& path, bool readsConfiguration,
                                   const std::vector<std::string>& desktops) {
    const KeyFile file = loadKeyFile(path);
    if (!file) return std::nullopt;
    Backend backend;
    const std::string fileName = path.filename().string();
    // The caller passes only names ending in ".portal", so the subtraction cannot go below zero.
    backend.name = fileName.substr(0, fileName.size() - std::string_view(".portal").size());
    // The suffix can change the order: as file names "a-b.portal" sorts before "a.portal", since
    // '-' comes before '.', while as plain names "a" comes before "a-b".
    backend.sortName = readsConfiguration ? backend.name : fileName;
    gchar* busName = g_key_file_get_string(file.get(), "portal", "DBusName", nullptr);
    if (!busName) return std::nullopt;
    backend.busName = busName;
    g_free(busName);
    if (!g_dbus_is_name(backend.busName.c_str())) return std::nullopt;
    auto interfaces = stringList(file.get(), "portal", "Interfaces");
    if (!interfaces) return std::nullopt;
    // One bad entry rejects the whole backend, not just that interface.
    for (const std::string& interface : *interfaces)
        if (!g_dbus_is_interface_name(interface.c_str()) ||
            !interface.starts_with("org.freedesktop.impl.portal."))
            return std::nullopt;
    backend.interfaces = std::move(*interfaces);
    backend.useIn = stringList(file.get(), "portal", "UseIn");
    // 1.16 requires UseIn.
    if (!backend.useIn && !readsConfiguration) return std::nullopt;
    // The running desktops are the outer loop, so the index found is the earliest in
    // XDG_CURRENT_DESKTOP, whatever the order within UseIn.
    for (std::size_t i = 0; i < desktops.size() && backend.useIn; ++i) {
        const auto& useIn = *backend.useIn;
        if (std::any_of(useIn.begin(), useIn.end(), [&](const std::string& desktop) {
                // Case is ignored because 1.16 keeps the desktop names as written, and UseIn may
                // spell them differently.
                return g_ascii_strcasecmp(desktop.c_str(), desktops[i].c_str()) == 0;
            })) {
            backend.firstDesktop = i;
            break;
        }
    }
    return backend;
}

// In the service's order: those meant for the first running desktop first, then by name.
std::vector<Backend> loadBackends(const fs::path& folder, bool readsConfiguration,
                                  const std::vector<std::string>& desktops) {
    std::vector<Backend> backends;
    std::error_code error;
    // A missing folder sets `error` and gives no backends; an error midway ends the loop with
    // those read so far.
    for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        if (!entry->path().filename().string().ends_with(".portal")) continue;
        if (auto backend = loadBackend(entry->path(), readsConfiguration, desktops))
            backends.push_back(std::move(*backend));
    }
    // A directory is listed in no particular order, so the sort also makes the result repeatable.
    // A backend with firstDesktop 1 comes before one with noDesktop, whatever their names.
    std::sort(backends.begin(), backends.end(), [](const Backend& a, const Backend& b) {
        return std::tie(a.firstDesktop, a.sortName) < std::tie(b.firstDesktop, b.sortName);
    });
    return backends;
}

// The [preferred] group of one configuration file.
struct Configuration {
    std::vector<std::pair<std::string, std::vector<std::string>>> interfaces;
    std::optional<std::vector<std::string>> fallback; // the `default` key
    bool forThisDesktop = false;                      // `<desktop>-portals.conf`

    // The pointer leads into this configuration and is good only while it lives unchanged.
    const std::vector<std::string>* find(const std::string& interface) const {
        for (const auto& [name, backends] : interfaces)
            if (name == interface) return &backends;
        return nullptr;
    }
};

// Nothing when the file cannot be read or has no [preferred] group, so the caller tries the next
// file name in the same folder.
std::optional<Configuration> loadConfiguration(const fs::path& path, bool forThisDesktop) {
    const KeyFile file = loadKeyFile(path);
    if (!file) return std::nullopt;
    gchar** keys = g_key_file_get_keys(file.get(), "preferred", nullptr, nullptr);
    if (!keys) return std::nullopt;
    Configuration configuration;
    configuration.forThisDesktop = forThisDesktop;
    bool valid = true;
    for (gchar** key = keys; *key && valid; ++key) {
        auto backends = stringList(file.get(), "preferred", *key);
        if (!backends) {
            // A single unreadable value rejects the whole file, including the keys already taken
            // from it.
            valid = false;
        } else if (std::string_view(*key) == "default") {
            if (!configuration.fallback) configuration.fallback = std::move(*backends);
        } else {
            configuration.interfaces.emplace_back(*key, std::move(*backends));
        }
    }
    g_strfreev(keys);
    if (!valid) return std::nullopt;
    return configuration;
}

// Each folder gives at most one file: that of the first running desktop that has one, else the
// plain `portals.conf`.
std::vector<Configuration> loadConfigurations(const std::vector<fs::path>& folders,
                                              const std::vector<std::string>& desktops) {
    std::vector<Configuration> configurations;
    for (const fs::path& folder : folders) {
        std::optional<Configuration> configuration;
        // For ubuntu and gnome this tries ubuntu-portals.conf, then gnome-portals.conf, and
        // portals.conf only if neither loads.
        for (const std::string& desktop : desktops)
            if ((configuration = loadConfiguration(folder / (desktop + "-portals.conf"), true))) break;
        if (!configuration) configuration = loadConfiguration(folder / "portals.conf", false);
        // Results keep the order of the folders, on which the search in choosePortalBackend()
        // relies; a folder without a usable file adds nothing.
        if (configuration) configurations.push_back(std::move(*configuration));
    }
    return configurations;
}

// Relies on the order from loadBackends(): if the backend returned is not for this desktop, no
// other that offers the interface is either.
const Backend* firstOffering(const std::vector<Backend>& backends, const std::string& interface) {
    for (const Backend& backend : backends)
        if (backend.offers(interface)) return &backend;
    return nullptr;
}

// One list of a configuration file, as the service reads it: backends by name in the order given,
// skipping those missing or without the interface; "*" is the first of all that has it.
std::optional<PortalBackendChoice> chooseFromList(const std::vector<std::string>& names,
                                                  const Configuration& configuration,
                                                  const std::vector<Backend>& backends,
                                                  const std::string& interface) {
    // With "kde" then "gtk" listed and an interface kde lacks, gtk is chosen.
    for (const std::string& name : names) {
        if (name == "*") {
            // Any backend: it is this desktop's only where its UseIn says so.
            const Backend* any = firstOffering(backends, interface);
            // No loaded backend has the interface, so the names after "*" could not match either.
            if (!any) return std::nullopt;
            return PortalBackendChoice{any->name, any->forThisDesktop()};
        }
        const auto named = std::find_if(backends.begin(), backends.end(),
                                        [&](const Backend& backend) { return backend.name == name; });
        if (named == backends.end() || !named->offers(interface)) continue;
        // A file for the running desktop names it for this desktop; the plain one, for any.
        return PortalBackendChoice{named->name, configuration.forThisDesktop || named->forThisDesktop()};
    }
    // Not the end of the search: the caller goes on to the default list, then to the next
    // configuration file.
    return std::nullopt;
}

} // namespace

PortalBackendFiles PortalBackendFiles::fromEnvironment(bool readsConfiguration) {
    const auto environment = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    PortalBackendFiles files;
    files.currentDesktops = environment("XDG_CURRENT_DESKTOP");
    files.readsConfiguration = readsConfiguration;
    if (const char* folder = std::getenv("XDG_DESKTOP_PORTAL_DIR")) {
        files.portalsFolder = folder;
        // Used as it stands, without the "xdg-desktop-portal" subfolder that the paths below get.
        files.configurationFolders = {folder};
        return files;
    }
    files.portalsFolder = "/usr/share/xdg-desktop-portal/portals";
    const std::string home = environment("HOME");
    // The variable wins over the folder under HOME; with neither set there is no user folder and
    // the caller skips it.
    const auto userFolder = [&](const char* variable, const char* underHome) -> std::optional<fs::path> {
        const std::string value = environment(variable);
        if (!value.empty()) return fs::path(value);
        if (!home.empty()) return fs::path(home) / underHome;
        return std::nullopt;
    };
    const auto addFolders = [&](const char* variable, const char* fallback) {
        std::string list = environment(variable);
        if (list.empty()) list = fallback;
        std::size_t start = 0;
        while (start <= list.size()) {
            // The last entry has no ':' after it; taking the length instead makes the next start
            // one past the end, which stops the loop.
            const std::size_t end = std::min(list.find(':', start), list.size());
            // Empty entries are skipped: "/a::/b" gives /a from 0 to 2, nothing at 3, and /b from
            // 4 to 6.
            if (end > start)
                files.configurationFolders.push_back(fs::path(list.substr(start, end - start)) /
                                                     "xdg-desktop-portal");
            start = end + 1;
        }
    };
    // The order of the additions is the order of precedence: user configuration, system
    // configuration, user data, system data.
    if (const auto folder = userFolder("XDG_CONFIG_HOME", ".config"))
        files.configurationFolders.push_back(*folder / "xdg-desktop-portal");
    addFolders("XDG_CONFIG_DIRS", "/etc/xdg");
    files.configurationFolders.emplace_back("/etc/xdg-desktop-portal");
    if (const auto folder = userFolder("XDG_DATA_HOME", ".local/share"))
        files.configurationFolders.push_back(*folder / "xdg-desktop-portal");
    addFolders("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/");
    // With the default XDG_DATA_DIRS this folder is already in the list. Reading the same file
    // twice does not alter the choice, as its second turn comes only after the first found
    // nothing.
    files.configurationFolders.emplace_back("/usr/share/xdg-desktop-portal");
    return files;
}

std::optional<PortalBackendChoice> choosePortalBackend(const PortalBackendFiles& files,
                                                       const std::string& interface) {
    // The same names serve both the UseIn match and the configuration file names, so their case
    // and order must stay as runningDesktops() gives them.
    const std::vector<std::string> desktops =
        runningDesktops(files.currentDesktops, files.readsConfiguration);
    const std::vector<Backend> backends =
        loadBackends(files.portalsFolder, files.readsConfiguration, desktops);

    if (!files.readsConfiguration) {
        // 1.16: the first backend meant for a running desktop, else any that has the interface.
        const Backend* backend = firstOffering(backends, interface);
        // Nothing offers the interface at all; a backend of another desktop would still be
        // returned, with forThisDesktop false.
        if (!backend) return std::nullopt;
        return PortalBackendChoice{backend->name, backend->forThisDesktop()};
    }

    // Each configuration file in turn: "none" ends the search; the interface's own key before the
    // default.
    for (const Configuration& configuration : loadConfigurations(files.configurationFolders, desktops)) {
        const std::vector<std::string>* own = configuration.find(interface);
        const std::vector<std::string>* fallback =
            configuration.fallback ? &*configuration.fallback : nullptr;
        // Only this list can say "none": a "none" under `default` does not count for an interface
        // that has a key of its own.
        const std::vector<std::string>* decisive = own ? own : fallback;
        // "none" counts anywhere in the list, even after other names, and also rules out later
        // files, UseIn and the GTK backend.
        if (decisive && contains(*decisive, "none")) return std::nullopt;
        // When the interface's own list names no usable backend, the same file's default list is
        // tried before the next file.
        for (const std::vector<std::string>* names : {own, fallback})
            if (names)
                if (auto choice = chooseFromList(*names, configuration, backends, interface)) return choice;
    }
    // Then UseIn.
    if (const Backend* backend = firstOffering(backends, interface); backend && backend->forThisDesktop())
        return PortalBackendChoice{backend->name, true};
    // Then, as a last resort, the GTK backend: no desktop's own.
    for (const Backend& backend : backends)
        if (backend.busName == "org.freedesktop.impl.portal.desktop.gtk" && backend.offers(interface))
            return PortalBackendChoice{backend.name, false};
    return std::nullopt;
}

} // namespace vell
