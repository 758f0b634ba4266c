#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace vell::test {

// Why another user (one with no rights of its own, as "nobody" whom the tests act as) cannot reach
// what is in `folder` even once the test opens `folder` itself to others: the first folder above it
// that others may not pass through, as a private TMPDIR is. Nothing when they can.
inline std::optional<std::string> unreachableByOtherUsers(const std::filesystem::path& folder) {
    for (std::filesystem::path above = std::filesystem::absolute(folder).parent_path();;
         above = above.parent_path()) {
        struct stat info {};
        if (::stat(above.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return "another user cannot pass through " + above.string() + " (mode " + mode +
                   ") to reach the test's folder: run with a TMPDIR others can pass through";
        }
        if (above == above.root_path()) return std::nullopt;
    }
}

} // namespace vell::test
