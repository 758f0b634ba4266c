/*
 * Saves a whole file by building it under a temporary name beside the target and renaming it into
 * place, and loads a whole regular file within a size limit. The order of a save matters: create,
 * set the mode, write, fsync, close, rename, then fsync the folder. Once the temporary file
 * exists, a failure up to and including the rename goes through abandon(), which removes it.
 * Descriptors sit in a guard that closes them when fail() throws.
 */
#include "Base/AtomicFile.hpp"

#include "Base/HugePages.hpp"
#include "Base/Uuid.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vell::AtomicFile {

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    // Closes now so that a failing close is seen.
    int close() noexcept {
        const int result = ::close(fd_);
        // Cleared even when close() fails, so the destructor cannot close a number that may have
        // been reused.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

[[noreturn]] void fail(int errorNumber, const std::filesystem::path& path, const char* action) {
    throw FileError(errorNumber, path, action);
}

// write() may take only part of the bytes, so the loop drops what was taken and goes on. On false,
// errno still holds the cause.
bool writeAll(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

void write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        fail(EISDIR, path, "save");
    }

    // Create, rename and unlink work relative to this descriptor, so they stay in one folder even
    // if its path is renamed meanwhile.
    Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) {
        fail(errno, path, "save");
    }

    std::string tempName;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tempName = "." + name + ".tmp-" + Uuid::random().string().substr(0, 13);
        fd = ::openat(folderFd.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      mode);
        // Only a name already taken is worth another try; errno from the last openat() is what
        // fail() reports below.
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        fail(errno, path, "save");
    }
    Descriptor file(fd);

    // Takes the error by value, as unlinkat() may change errno.
    const auto abandon = [&](int errorNumber) {
        ::unlinkat(folderFd.get(), tempName.c_str(), 0);
        fail(errorNumber, path, "save");
    };

    // open() applied the umask; the mode asked for holds from here on.
    if (::fchmod(file.get(), mode) != 0) {
        abandon(errno);
    }
    if (!writeAll(file.get(), bytes)) {
        abandon(errno);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(file.get()) != 0) {
        abandon(errno);
    }
    if (file.close() != 0) {
        abandon(errno);
    }
    if (::renameat(folderFd.get(), tempName.c_str(), folderFd.get(), name.c_str()) != 0) {
        abandon(errno);
    }
    // The new name is in place; this makes it survive a power loss.
    if (::fsync(folderFd.get()) != 0) {
        // Not abandon(): after the rename the temporary name no longer exists.
        fail(errno, path, "save");
    }
}

namespace {

std::string readOpening(const std::filesystem::path& path, std::size_t maxBytes, std::size_t spareCapacity,
                        int extraFlags) {
    // O_NONBLOCK so that a FIFO in the file's place cannot hang the open; regular files ignore it.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags));
    if (file.get() < 0) {
        fail(errno, path, "read");
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        fail(errno, path, "read");
    }
    if (!S_ISREG(info.st_mode)) {
        fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path, "read");
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        fail(EFBIG, path, "read");
    }

    // One byte more than expected, so that a file that grew since fstat is noticed.
    const std::size_t cap = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    std::string content;
    // A 100-byte file with maxBytes 1000 gets 101 bytes: the first full read fills 100 and the
    // next returns 0, ending the loop without growing the string.
    const std::size_t expected = std::min<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, cap);
    content.reserve(expected + spareCapacity);
    adviseHugePages(content.data(), content.capacity());
    content.resize(expected);
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            // At the cap the string cannot grow, and a zero-length read would pass for the end of
            // the file.
            if (filled > maxBytes) {
                fail(EFBIG, path, "read");
            }
            content.resize(std::min<std::size_t>(content.size() + 65536, cap));
        }
        const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, path, "read");
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) {
        fail(EFBIG, path, "read");
    }
    // Shrinking a string this way keeps its capacity, so the spare bytes stay allocated.
    content.resize(filled);
    return content;
}

} // namespace

std::string read(const std::filesystem::path& path, std::size_t maxBytes, std::size_t spareCapacity) {
    return readOpening(path, maxBytes, spareCapacity, 0);
}

std::string readWithoutFollowing(const std::filesystem::path& path, std::size_t maxBytes,
                                 std::size_t spareCapacity) {
    // O_NOFOLLOW covers the last path component only; links among the parent folders are still
    // followed.
    return readOpening(path, maxBytes, spareCapacity, O_NOFOLLOW);
}

} // namespace vell::AtomicFile
