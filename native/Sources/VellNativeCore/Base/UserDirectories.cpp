#include "Base/UserDirectories.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vell::UserDirectories {

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home() {
    if (auto home = absoluteFromEnvironment("HOME")) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::filesystem::path baseDirectory(const char* variable, const std::filesystem::path& homeRelative) {
    if (auto base = absoluteFromEnvironment(variable)) return *base;
    if (auto home = UserDirectories::home()) return *home / homeRelative;
    // No home at all: keep the files private to the user rather than in the shared /tmp.
    if (auto runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR")) return *runtime;
    const std::filesystem::path temporary = absoluteFromEnvironment("TMPDIR").value_or("/tmp");
    return temporary / ("vell-" + std::to_string(getuid()));
}

} // namespace vell::UserDirectories
