#include "VellPlatform/LoginItem/XdgAutostartEntry.hpp"

#include "Base/AtomicFile.hpp"
#include "Base/FileError.hpp"
#include "Base/UserDirectories.hpp"

#include <glib.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace vell {

namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const noexcept { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// A boolean key that is present and holds `value`; anything else (absent, not a boolean) is not.
bool hasBoolean(GKeyFile* keys, const char* key, bool value) {
    GError* error = nullptr;
    const gboolean read = g_key_file_get_boolean(keys, kGroup, key, &error);
    if (error != nullptr) {
        g_clear_error(&error);
        return false;
    }
    return (read != FALSE) == value;
}

} // namespace

XdgAutostartEntry::XdgAutostartEntry(std::string identifier, std::string name,
                                     std::filesystem::path autostartFolder)
    : identifier_(std::move(identifier)), name_(std::move(name)), folder_(std::move(autostartFolder)) {}

std::filesystem::path XdgAutostartEntry::standardFolder() {
    return UserDirectories::baseDirectory("XDG_CONFIG_HOME", ".config") / "autostart";
}

std::filesystem::path XdgAutostartEntry::file() const {
    return folder_ / (identifier_ + ".desktop");
}

bool XdgAutostartEntry::isEnabled() const {
    const KeyFile keys(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(keys.get(), file().c_str(), G_KEY_FILE_NONE, &error)) {
        g_clear_error(&error);
        return false;
    }
    if (!g_key_file_has_group(keys.get(), kGroup)) return false;
    return !hasBoolean(keys.get(), "Hidden", true) &&
           !hasBoolean(keys.get(), "X-GNOME-Autostart-enabled", false);
}

std::string XdgAutostartEntry::execValue(const std::string& executable) {
    std::string quoted = "\"";
    for (const char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    if (executable.find('%') == std::string::npos) return quoted;
    // Launchers look the program up before they turn "%%" back into "%", so they find no
    // program at a path that holds one and skip the entry. The shell is the program then, and
    // the path reaches it as an argument, after the launcher has expanded it.
    return std::string(shellLauncher) + " -c \"exec \\\"\\$0\\\"\" " + quoted;
}

void XdgAutostartEntry::install(const std::filesystem::path& executable) const {
    if (!g_utf8_validate(executable.c_str(), -1, nullptr)) throw FileError(EILSEQ, executable, "register");
    const KeyFile keys(g_key_file_new());
    g_key_file_set_string(keys.get(), kGroup, "Type", "Application");
    g_key_file_set_string(keys.get(), kGroup, "Name", name_.c_str());
    // Key-file escaping (backslashes, line breaks) comes on top of the Exec quoting.
    g_key_file_set_string(keys.get(), kGroup, "Exec", execValue(executable.string()).c_str());
    g_key_file_set_boolean(keys.get(), kGroup, "Terminal", FALSE);
    g_key_file_set_boolean(keys.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    gchar* data = g_key_file_to_data(keys.get(), &length, nullptr);
    const std::string bytes(data, length);
    g_free(data);

    std::error_code failed;
    std::filesystem::create_directories(folder_, failed);
    if (failed) throw FileError(failed.value(), folder_, "create");
    AtomicFile::write(file(), bytes, 0644);
}

void XdgAutostartEntry::remove() const {
    std::error_code failed;
    std::filesystem::remove(file(), failed);
    if (failed) throw FileError(failed.value(), file(), "remove");
}

} // namespace vell
