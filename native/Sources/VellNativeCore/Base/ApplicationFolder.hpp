#pragma once

#include <filesystem>
#include <string_view>

// The application folder that stands in for a bundle: Quendle/bin holds the application and its
// workers side by side, Quendle/share the resources. Everything is found from /proc/self/exe,
// never from argv[0], so the application and every worker it starts resolve the same folders
// whatever name or link they were started through.
namespace vell::ApplicationFolder {

// The running executable with every symbolic link resolved. Throws FileError when
// /proc/self/exe cannot be read.
std::filesystem::path executable();

// The folder of the running executable ("Quendle/bin").
std::filesystem::path binDirectory();

// The resources folder beside it ("Quendle/share").
std::filesystem::path shareDirectory();

// Another program of the application, beside the running one.
std::filesystem::path siblingExecutable(std::string_view name);

// The same, worked out from a given executable path instead of the running one.
std::filesystem::path shareDirectory(const std::filesystem::path& executable);

} // namespace vell::ApplicationFolder
