#include "VellPlatform/UserDefaults/UserDefaults.hpp"

#include "Base/AtomicFile.hpp"
#include "Base/FileError.hpp"
#include "Base/UserDirectories.hpp"

#include <glib.h>

#include <memory>
#include <system_error>

namespace vell {

namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const noexcept { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

KeyFile load(const std::filesystem::path& file, bool& loaded) {
    KeyFile keys(g_key_file_new());
    GError* error = nullptr;
    loaded = g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error);
    g_clear_error(&error);
    if (!loaded) keys.reset(g_key_file_new()); // a half-read file is not kept
    return keys;
}

} // namespace

std::filesystem::path UserDefaults::standardFile() {
    return UserDirectories::baseDirectory("XDG_CONFIG_HOME", ".config") / "com.vell.app" / "defaults.ini";
}

UserDefaults UserDefaults::standard() {
    return UserDefaults(standardFile());
}

bool UserDefaults::boolValue(const std::string& key) const {
    return optionalBool(key).value_or(false);
}

std::optional<bool> UserDefaults::optionalBool(const std::string& key) const {
    bool loaded = false;
    const KeyFile keys = load(file_, loaded);
    if (!loaded) return std::nullopt;
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(keys.get(), group, key.c_str(), &error);
    if (error != nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    return value != FALSE;
}

void UserDefaults::setBool(const std::string& key, bool value) {
    bool loaded = false;
    const KeyFile keys = load(file_, loaded);
    g_key_file_set_boolean(keys.get(), group, key.c_str(), value ? TRUE : FALSE);
    gsize length = 0;
    gchar* data = g_key_file_to_data(keys.get(), &length, nullptr);
    const std::string bytes(data, length);
    g_free(data);
    std::error_code failed;
    std::filesystem::create_directories(file_.parent_path(), failed);
    if (failed) throw FileError(failed.value(), file_.parent_path(), "create");
    AtomicFile::write(file_, bytes, 0600);
}

} // namespace vell
