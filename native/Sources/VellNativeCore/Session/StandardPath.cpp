/*
 * Turns absolute paths into one comparable form and asks the file system about them. standardized
 * works on the text alone, while resolvingSymlinks and fileExists look at the disk, so their
 * answers can change between calls.
 */
#include "Session/StandardPath.hpp"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace vell {

std::string StandardPath::standardized(std::string_view absolutePath) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= absolutePath.size()) {
        std::size_t end = absolutePath.find('/', start);
        if (end == std::string_view::npos) end = absolutePath.size();
        const std::string_view piece = absolutePath.substr(start, end - start);
        // "/a/./b//../c/" keeps a, then b, drops b at "..", and ends as "/a/c". At the root there
        // is nothing to drop, so "/../a" becomes "/a".
        if (piece == "..") {
            if (!pieces.empty()) pieces.pop_back();
        } else if (!piece.empty() && piece != ".") {
            pieces.push_back(piece);
        }
        start = end + 1;
    }
    if (pieces.empty()) return "/";
    std::string result;
    for (const std::string_view piece : pieces) {
        result += '/';
        result += piece;
    }
    return result;
}

std::optional<std::string> StandardPath::resolvingSymlinks(const std::string& path) {
    // c_str() would end at the NUL, and a different, shorter path would be looked up.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // Given a null buffer, realpath allocates the result with malloc, so it is released with free,
    // not g_free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::string StandardPath::standardizedResolvingSymlinks(std::string_view absolutePath) {
    std::string path = standardized(absolutePath);
    // Any failure of realpath leads to the unresolved path, not only a missing file.
    if (std::optional<std::string> resolved = resolvingSymlinks(path)) return *resolved;
    return path;
}

bool StandardPath::fileExists(const std::string& path) noexcept {
    if (path.find('\0') != std::string::npos) return false;
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::string StandardPath::fileURL(const std::string& absolutePath) {
    // GLib returns null for a path that is not absolute, which becomes an empty string below.
    std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr),
                                                 &g_free);
    return uri ? std::string(uri.get()) : std::string();
}

} // namespace vell
