#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Absolute file-system paths as the web policies compare them.
struct StandardPath {
    // Lexical form: repeated and trailing "/" and "." pieces dropped, ".." taken back a piece
    // (never above the root). Only for absolute paths.
    static std::string standardized(std::string_view absolutePath);
    // The path with every symbolic link resolved (realpath); none when nothing exists there.
    static std::optional<std::string> resolvingSymlinks(const std::string& path);
    // The standardised path with links resolved, or the standardised path itself when it does
    // not exist (nothing to resolve).
    static std::string standardizedResolvingSymlinks(std::string_view absolutePath);
    // Whether a file (of any type) exists there, following links: a dangling link is no file.
    static bool fileExists(const std::string& path) noexcept;
    // "file://" URL of an absolute path, percent-encoded.
    static std::string fileURL(const std::string& absolutePath);
};

} // namespace vell
