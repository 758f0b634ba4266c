/*
 * Keeps a download in a temporary file until it is moved to its final place, and chooses a private
 * folder to hold it. One object owns both the name in path_ and the open descriptor in fd_. An
 * empty path_ means there is no name left to unlink and an fd_ of -1 means there is nothing to
 * close, which lets discard run after placement and again from the destructor. Placement tries a
 * rename, then a hard link, then a byte copy, and each of them fails if the target exists. System
 * call failures become filesystem_error carrying the errno value.
 */
#include "Models/TemporaryDownloadFile.hpp"

#include "Base/CancellationError.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwDownloadFileError(const char* what, const fs::path& a, const fs::path& b, int error) {
    throw fs::filesystem_error(what, a, b, std::error_code(error, std::generic_category()));
}

// Takes the first absolute path among XDG_CACHE_HOME, HOME and the effective user's passwd entry,
// adding ".cache" to the last two. Relative values are skipped: XDG_CACHE_HOME "cache" with HOME
// "/home/u" gives "/home/u/.cache". Without an absolute path it throws ENOENT.
fs::path cacheHome() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return cache;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::geteuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') throwDownloadFileError("model downloads", "~", {}, ENOENT);
    return fs::path(home) / ".cache";
}

// Copies the whole of `from` into a new file at `target`, removing the copy on any failure.
void copyInto(int from, const fs::path& target, std::stop_token token) {
    // O_EXCL makes an existing target fail with EEXIST. That throw comes before the cleanup below,
    // so the unlink there only ever removes a file created here.
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) throwDownloadFileError("place model file", target, {}, errno);
    constexpr std::size_t chunk = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    off_t offset = 0;
    int error = 0;
    bool cancelled = false;
    while (error == 0) {
        if (token.stop_requested()) {
            cancelled = true;
            break;
        }
        // pread takes its own offset, so the copy starts at byte 0 wherever the descriptor's
        // position stands.
        const ssize_t count = ::pread(from, buffer.get(), chunk, offset);
        if (count < 0) {
            if (errno != EINTR) error = errno;
            // After EINTR error is still 0 and the same offset is read again; any other errno ends
            // the loop through its condition.
            continue;
        }
        if (count == 0) break;
        offset += count;
        // write may take only part of the buffer. With count 1000 and 600 written, the next call
        // starts at byte 600 with 400 left.
        for (ssize_t done = 0; done < count && error == 0;) {
            const ssize_t written = ::write(to, buffer.get() + done, static_cast<std::size_t>(count - done));
            if (written < 0) {
                if (errno != EINTR) error = errno;
            } else {
                done += written;
            }
        }
    }
    // close can report a delayed write error, which has to count as a failed copy. An earlier
    // error or a cancellation takes precedence over it.
    if (::close(to) != 0 && error == 0 && !cancelled) error = errno;
    if (error != 0 || cancelled) {
        ::unlink(target.c_str());
        if (cancelled) throw CancellationError();
        throwDownloadFileError("place model file", target, {}, error);
    }
}

} // namespace

TemporaryDownloadFile TemporaryDownloadFile::create(const fs::path& folder) {
    // mkostemp writes the chosen characters over the six X's in place, so it needs a mutable
    // buffer, and name then holds the real path.
    std::string name = (folder / (std::string(namePrefix) + "XXXXXX")).native();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throwDownloadFileError("create temporary file", folder, {}, errno);
    return TemporaryDownloadFile(fs::path(std::move(name)), fd);
}

TemporaryDownloadFile::TemporaryDownloadFile(TemporaryDownloadFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
    // A moved-from path is valid but unspecified, so it is cleared explicitly. Otherwise the
    // destructor of other could unlink the file or close the descriptor that now belong to this
    // object.
    other.path_.clear();
    other.fd_ = -1;
}

TemporaryDownloadFile::~TemporaryDownloadFile() {
    discard();
}

void TemporaryDownloadFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str()); // an error here leaves nothing we could do
    path_.clear();
}

// ftruncate leaves the file position alone. Without the seek, a write after 500 discarded bytes
// would land at offset 500 and leave zeros before it.
void TemporaryDownloadFile::truncate() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)
        throwDownloadFileError("empty temporary file", path_, {}, errno);
}

void TemporaryDownloadFile::placeAt(const fs::path& target, std::stop_token token) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        // The temporary name is gone after the rename, so path_ is emptied first and discard only
        // closes the descriptor.
        path_.clear();
        discard();
        return;
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the no-replace rename: a hard link never replaces either.
        if (::link(path_.c_str(), target.c_str()) == 0) {
            // Both names refer to the same file here; unlinking the temporary one leaves the
            // target in place.
            discard();
            return;
        }
        error = errno;
    }
    // Only EXDEV, from either the rename or the link, leads to the copy. Any other error, such as
    // EEXIST, throws with path_ and fd_ intact, so the temporary file stays until it is placed or
    // the object is destroyed.
    if (error != EXDEV) throwDownloadFileError("place model file", path_, target, error);
    copyInto(fd_, target, token);
    discard();
}

void TemporaryDownloadFile::preparePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throwDownloadFileError("model downloads", folder, {}, errno);
    struct stat item {};
    // lstat does not follow a symbolic link, so a link to a directory is refused with ENOTDIR.
    if (::lstat(folder.c_str(), &item) != 0) throwDownloadFileError("model downloads", folder, {}, errno);
    if (!S_ISDIR(item.st_mode)) throwDownloadFileError("model downloads", folder, {}, ENOTDIR);
    if (item.st_uid != ::geteuid()) throwDownloadFileError("model downloads", folder, {}, EACCES);
    // Too wide a mode is narrowed, not refused: 0755 & 077 is 055, so the folder is set to 0700.
    if ((item.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throwDownloadFileError("model downloads", folder, {}, errno);
}

fs::path TemporaryDownloadFile::defaultFolder() {
    const fs::path cache = cacheHome();
    // mkdir in preparePrivateFolder makes a single level, so the parents come first, then the
    // application folder, then the folder inside it.
    fs::create_directories(cache);
    const fs::path application = cache / "com.vell.app";
    preparePrivateFolder(application);
    const fs::path folder = application / "model-downloads";
    preparePrivateFolder(folder);
    return folder;
}

} // namespace vell
