#include "Base/ApplicationFolder.hpp"

#include "Base/FileError.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace vell::ApplicationFolder {

std::filesystem::path executable() {
    static constexpr const char* kLink = "/proc/self/exe";
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(kLink, target.data(), target.size());
        if (length < 0) throw FileError(errno, kLink, "read");
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        // Possibly cut short: try again with room to spare.
        target.resize(target.size() * 2);
    }
    // The kernel marks an executable replaced or removed since it started; its folder is still
    // the one the program came from.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted))
        target.resize(target.size() - kDeleted.size());
    return std::filesystem::path(target);
}

std::filesystem::path binDirectory() {
    return executable().parent_path();
}

std::filesystem::path shareDirectory() {
    return shareDirectory(executable());
}

std::filesystem::path siblingExecutable(std::string_view name) {
    return binDirectory() / std::string(name);
}

std::filesystem::path shareDirectory(const std::filesystem::path& executable) {
    return executable.parent_path().parent_path() / "share";
}

} // namespace vell::ApplicationFolder
