#include "Base/PrivateTemporaryDirectory.hpp"

#include "Base/FileError.hpp"
#include "Base/UserDirectories.hpp"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vell::PrivateTemporaryDirectory {
namespace {

bool isPrivateDirectory(const std::filesystem::path& path) {
    struct stat attributes {};
    if (::lstat(path.c_str(), &attributes) != 0) return false;
    return S_ISDIR(attributes.st_mode) && attributes.st_uid == ::getuid() && (attributes.st_mode & 077) == 0;
}

} // namespace

std::filesystem::path location() {
    if (const auto runtime = UserDirectories::absoluteFromEnvironment("XDG_RUNTIME_DIR");
        runtime && isPrivateDirectory(*runtime)) {
        return *runtime;
    }
    std::error_code ignored;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(ignored);
    if (temporary.empty()) temporary = "/tmp";
    const std::filesystem::path folder = temporary / ("vell-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw FileError(errno, folder, "create");
    if (!isPrivateDirectory(folder)) throw FileError(EACCES, folder, "use the private folder");
    return folder;
}

} // namespace vell::PrivateTemporaryDirectory
