#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"

#include "Base/ApplicationFolder.hpp"

#include <glib.h>

#include <memory>
#include <system_error>

namespace vell {

namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const noexcept { g_key_file_free(file); }
};

std::optional<std::string> stringValue(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(file, ApplicationInfo::group, key, &error);
    if (value == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string text(value);
    g_free(value);
    return text;
}

} // namespace

std::filesystem::path ApplicationInfo::file(const std::filesystem::path& applicationFolder) {
    return applicationFolder / "share" / "application.ini";
}

std::optional<ApplicationInfo> ApplicationInfo::read(const std::filesystem::path& applicationFolder) {
    const std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(keys.get(), file(applicationFolder).c_str(), G_KEY_FILE_NONE, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    if (!g_key_file_has_group(keys.get(), group)) return std::nullopt;
    return ApplicationInfo{stringValue(keys.get(), "Identifier"), stringValue(keys.get(), "Version"),
                           stringValue(keys.get(), "Build"), stringValue(keys.get(), "UpdateFeedURL"),
                           stringValue(keys.get(), "UpdatePublicKey")};
}

std::filesystem::path ApplicationInfo::mainApplicationFolder() {
    const std::filesystem::path folder = ApplicationFolder::binDirectory().parent_path();
    std::error_code failed;
    std::filesystem::path resolved = std::filesystem::canonical(folder, failed);
    return failed ? folder : resolved;
}

ApplicationInfo ApplicationInfo::main() {
    return read(mainApplicationFolder()).value_or(ApplicationInfo{});
}

} // namespace vell
