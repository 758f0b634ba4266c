/*
 * Registers a program to start at login by writing a desktop entry into an autostart folder, and
 * reads or deletes that entry again. State lives on disk only: the entry is looked up afresh at
 * each query. A program path with characters outside a plain set is reached through a symbolic
 * link, which the entry then names. The order of steps keeps the entry from naming a missing link:
 * the link is made before the entry is written, and deleted only after the entry is gone or names
 * the program itself.
 */
#include "VellPlatform/LoginItem/XdgAutostartEntry.hpp"

#include "Base/AtomicFile.hpp"
#include "Base/FileError.hpp"
#include "Base/UserDirectories.hpp"

#include <glib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string_view>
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
    // A failed read also returns FALSE, so only the error tells a missing key from a stored false.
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

// A missing or unparsable file counts as not enabled. An entry without either key is enabled,
// since only an explicit Hidden=true or X-GNOME-Autostart-enabled=false turns it off.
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

// Sits beside the autostart folder, not in it: with folder /home/u/.config/autostart and
// identifier "app" this is /home/u/.config/app/launch-at-login.
std::filesystem::path XdgAutostartEntry::launcher() const {
    return folder_.parent_path() / identifier_ / "launch-at-login";
}

// Whether `path` holds only ASCII letters, digits, the listed marks and bytes from 0x80 up, so
// UTF-8 names pass. "/opt/my app/run" passes; "/opt/app(1)/run" fails at the parenthesis.
bool XdgAutostartEntry::namesAsWritten(const std::string& path) {
    constexpr std::string_view plain = " /._-+,:@~";
    for (const char c : path) {
        // std::isalnum is undefined for negative values, which a plain char may hold.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte) && plain.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Quotes the program as one Exec argument, so a space does not split it. A percent sign is doubled
// because a single one starts a field code: /a$b%c becomes "/a\$b%%c", quotes included.
std::string XdgAutostartEntry::execValue(const std::string& program) {
    std::string quoted = "\"";
    for (const char c : program) {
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
    return quoted;
}

void XdgAutostartEntry::install(const std::filesystem::path& executable) const {
    // Key files are UTF-8, so a path in another encoding is refused before anything on disk
    // changes.
    if (!g_utf8_validate(executable.c_str(), -1, nullptr)) throw FileError(EILSEQ, executable, "register");
    std::filesystem::path program = executable;
    std::error_code failed;
    if (!namesAsWritten(executable.string())) {
        // The entry names a link at a plain path instead; the application still finds its
        // folder, since /proc/self/exe names the link's target.
        program = launcher();
        // The link's own path can hold such characters too, through the folder or the identifier;
        // then no plain name exists and nothing is created.
        if (!namesAsWritten(program.string())) throw FileError(EINVAL, executable, "register");
        std::filesystem::create_directories(program.parent_path(), failed);
        if (failed) throw FileError(failed.value(), program.parent_path(), "create");
        // symlink() fails on an existing name, so the link is made under a side name, cleared of
        // leftovers first, and renamed over the old one. The launcher path thus never goes missing
        // during an update.
        const std::filesystem::path partial = program.string() + ".partial";
        std::filesystem::remove(partial, failed);
        if (::symlink(executable.c_str(), partial.c_str()) != 0) throw FileError(errno, partial, "create");
        if (::rename(partial.c_str(), program.c_str()) != 0) {
            // Saved first, since unlink() may overwrite errno.
            const int error = errno;
            ::unlink(partial.c_str());
            throw FileError(error, program, "create");
        }
    }
    const KeyFile keys(g_key_file_new());
    g_key_file_set_string(keys.get(), kGroup, "Type", "Application");
    g_key_file_set_string(keys.get(), kGroup, "Name", name_.c_str());
    // Key-file escaping (backslashes, line breaks) comes on top of the Exec quoting.
    g_key_file_set_string(keys.get(), kGroup, "Exec", execValue(program.string()).c_str());
    g_key_file_set_boolean(keys.get(), kGroup, "Terminal", FALSE);
    g_key_file_set_boolean(keys.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    gchar* data = g_key_file_to_data(keys.get(), &length, nullptr);
    const std::string bytes(data, length);
    g_free(data);

    std::filesystem::create_directories(folder_, failed);
    if (failed) throw FileError(failed.value(), folder_, "create");
    AtomicFile::write(file(), bytes, 0644);
    // A launcher left by an earlier registration for another path goes once nothing names it.
    if (program == executable) removeLauncher();
}

void XdgAutostartEntry::removeLauncher() const {
    // Only the link this class writes: anything else at that path is not ours.
    const std::filesystem::path link = launcher();
    std::error_code failed;
    // symlink_status looks at the link itself, so one whose target is gone is still removed. A
    // missing path is no link and ends here quietly.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(link, failed))) return;
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) throw FileError(errno, link, "remove");
}

void XdgAutostartEntry::remove() const {
    std::error_code failed;
    // Removing a file that is not there sets no error, so a repeated call succeeds.
    std::filesystem::remove(file(), failed);
    if (failed) throw FileError(failed.value(), file(), "remove");
    removeLauncher();
}

} // namespace vell
