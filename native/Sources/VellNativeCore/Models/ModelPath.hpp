#pragma once

#include <filesystem>
#include <system_error>

namespace vell {

// How model code compares locations: absolute, with ".", ".." and repeated or trailing
// separators removed ("standard form"), and optionally with every symbolic link resolved.
namespace ModelPath {

std::filesystem::path standardized(const std::filesystem::path& path);

// Standard form, then every symbolic link of the existing part resolved; the missing
// remainder stays as written. A loop or an unreadable link sets `error`.
std::filesystem::path resolved(const std::filesystem::path& path, std::error_code& error);

// As above; a link that cannot be resolved leaves the standard form unchanged.
std::filesystem::path resolvedOrStandardized(const std::filesystem::path& path);

// True when `path` is `ancestor` itself or lies below it (component-wise on the strings).
bool isSameOrInside(const std::string& path, const std::string& ancestor);

} // namespace ModelPath

} // namespace vell
