/*
 * Tries the folder "Vell" under each root and keeps those that identify as this application,
 * comparing resolved paths so that the running copy is not reported as a leftover.
 */
#include "Application/ApplicationRenameMigration.hpp"

#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"

#include <system_error>

namespace vell::ApplicationRenameMigration {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) {
    std::error_code failed;
    fs::path result = fs::weakly_canonical(path, failed);
    // An error leaves the path tidied as text only, with its links unresolved.
    if (failed) result = path.lexically_normal();
    // A trailing slash leaves an empty file name: "/opt/Quendle/" becomes "/opt/Quendle", or the
    // name test in legacyCopies would fail.
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
        result = result.parent_path();
    return result;
}

} // namespace

std::vector<fs::path> legacyCopies(const fs::path& current, const std::vector<fs::path>& applicationRoots,
                                   const std::string& expectedBundleIdentifier) {
    const fs::path running = resolved(current);
    if (running.filename() != "Quendle") return {};
    std::vector<fs::path> copies;
    for (const fs::path& root : applicationRoots) {
        const fs::path candidate = root / "Vell";
        if (resolved(candidate) == running) continue;
        std::error_code failed;
        if (!fs::exists(candidate, failed)) continue;
        const auto info = ApplicationInfo::read(candidate);
        // A folder that cannot be identified is passed over, not reported.
        if (!info || !info->identifier || *info->identifier != expectedBundleIdentifier) continue;
        copies.push_back(candidate);
    }
    return copies;
}

} // namespace vell::ApplicationRenameMigration
