/*
 * Builds new folder content in a private sibling of the destination and swaps it into place with a
 * single rename. The constructor takes the lease before it touches the disk, commit succeeds at
 * most once, and the destructor clears the staging path before giving the lease back. Staging sits
 * in the destination's parent folder, which normally keeps that rename within one file system.
 */
#include "Models/ModelInstallationTransaction.hpp"

#include "Models/ModelPath.hpp"

#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace vell {

namespace fs = std::filesystem;

namespace {

std::string upperCaseUUID() {
    uuid_t value;
    uuid_generate_random(value);
    // 36 characters of UUID text plus the terminating null.
    char text[37];
    uuid_unparse_upper(value, text);
    return text;
}

[[noreturn]] void throwFileSystemError(const char* what, const fs::path& a, const fs::path& b, int error) {
    throw fs::filesystem_error(what, a, b, std::error_code(error, std::generic_category()));
}

} // namespace

ModelInstallationTransaction::ModelInstallationTransaction(fs::path destination,
                                                           const ModelAssetAccess& access)
    : destination_(std::move(destination)) {
    lease_ = access.acquire(destination_, true);
    try {
        // Dropping a trailing separator keeps filename() from being empty: "/m/base/" gives the
        // parent "/m" and the staging folder "/m/.base-install-<UUID>".
        const fs::path standard = ModelPath::standardized(destination_);
        const fs::path parent = standard.parent_path();
        fs::create_directories(parent);
        staging_ = parent / ("." + standard.filename().native() + "-install-" + upperCaseUUID());
        if (::mkdir(staging_.c_str(), 0700) != 0)
            throwFileSystemError("create staging folder", staging_, {}, errno);
        // The umask must not widen or narrow the private folder.
        if (::chmod(staging_.c_str(), 0700) != 0) {
            // rmdir may overwrite errno, so the chmod error is saved first.
            const int error = errno;
            ::rmdir(staging_.c_str());
            throwFileSystemError("create staging folder", staging_, {}, error);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the lease has to
        // be given back here.
        lease_->release();
        throw;
    }
}

ModelInstallationTransaction::~ModelInstallationTransaction() {
    // The error_code overload reports failures without throwing out of the destructor. After a
    // plain move of the whole staging folder nothing is left at this path, which remove_all
    // accepts.
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
    lease_->release();
}

void ModelInstallationTransaction::commit(const std::optional<fs::path>& contentsOf) {
    if (committed_) throwFileSystemError("commit", destination_, {}, EALREADY);

    // Both sides are resolved the same way, so a symbolic link in a parent folder does not break
    // the comparison, and a link inside staging that leads elsewhere is refused.
    const fs::path source = ModelPath::resolvedOrStandardized(contentsOf.value_or(staging_));
    const fs::path stagingKey = ModelPath::resolvedOrStandardized(staging_);
    if (!ModelPath::isSameOrInside(source.native(), stagingKey.native()))
        throwFileSystemError("commit", source, destination_, EINVAL);

    const fs::path target = fs::absolute(destination_);
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
        // Both names stay valid at every instant; no fallback could keep that promise, so a
        // file system without the exchange reports its errno and nothing moves.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
            throwFileSystemError("exchange", source, target, errno);
    } else {
        // RENAME_NOREPLACE fails with EEXIST if something has appeared at the target since the
        // lstat above.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            // EINVAL and ENOSYS can mean that the flag or the call is unsupported; other errors
            // are final.
            if (error != EINVAL && error != ENOSYS) throwFileSystemError("move", source, target, error);
            // Without the no-replace flag, refuse to move over anything that appeared meanwhile.
            if (::lstat(target.c_str(), &existing) == 0) throwFileSystemError("move", source, target, EEXIST);
            if (::rename(source.c_str(), target.c_str()) != 0)
                throwFileSystemError("move", source, target, errno);
        }
    }
    // Set only after a successful rename, so a failed commit may be tried again.
    committed_ = true;
}

} // namespace vell
