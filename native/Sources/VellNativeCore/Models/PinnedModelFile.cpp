/*
 * Maps a pinned relative path to a location inside a root and checks the bytes found there against
 * the recorded size and digest. verify asks destination for the location first, then compares
 * metadata, opens the file, confirms it is the one examined, and only then hashes it in chunks.
 * The token overload wraps the callback overload, so both follow the same steps.
 */
#include "Models/PinnedModelFile.hpp"

#include "Base/CancellationError.hpp"
#include "Base/Sha256.hpp"
#include "Models/ModelPath.hpp"
#include "Models/PinnedModelError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwFileSystemError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// An empty piece comes from a leading, trailing or doubled separator, as in "a//b"; an empty
// string counts as one empty piece and is refused too.
bool hasForbiddenComponent(const std::string& path) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view piece =
            std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Owns a valid descriptor and closes it on every exit, including the throws during reading.
class ReadDescriptor {
  public:
    explicit ReadDescriptor(int fd) noexcept : fd_(fd) {}
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;
    ~ReadDescriptor() { ::close(fd_); } // a failed close of a read handle changes nothing
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

} // namespace

fs::path PinnedModelFile::destination(const fs::path& root) const {
    std::error_code error;
    const fs::path base = ModelPath::resolved(root, error);
    if (error) throw PinnedModelError::invalidFile(path);
    fs::path candidate;
    // Joining an absolute path would discard the base, so it is not resolved at all. The candidate
    // is returned only after the text checks below have passed.
    if (!path.empty() && path.front() != '/') {
        candidate = ModelPath::resolved(base / path, error);
        if (error) throw PinnedModelError::invalidFile(path);
    }

    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
        hasForbiddenComponent(path))
        throw PinnedModelError::invalidFile(path);
    const std::string& baseText = base.native();
    // The closing separator stops "/m/base-2/x" from passing as inside "/m/base"; "/" already ends
    // in one. The size test below also refuses the root itself.
    const std::string prefix = baseText == "/" ? baseText : baseText + "/";
    const std::string& candidateText = candidate.native();
    if (candidateText.size() <= prefix.size() || candidateText.compare(0, prefix.size(), prefix) != 0)
        throw PinnedModelError::invalidFile(path);
    return candidate;
}

void PinnedModelFile::verify(const fs::path& root, std::stop_token token) const {
    verify(root, [&token] {
        if (token.stop_requested()) throw CancellationError();
    });
}

void PinnedModelFile::verify(const fs::path& root, const std::function<void()>& checkCancellation) const {
    checkCancellation();
    const fs::path url = destination(root);

    struct stat item {};
    // destination accepts a path whose last part does not exist, so a missing file is first
    // noticed here, as ENOENT.
    if (::lstat(url.c_str(), &item) != 0) throwFileSystemError("verify", url, errno);
    if (!S_ISREG(item.st_mode) || item.st_size != size) throw PinnedModelError::invalidFile(path);

    // No link is followed and the opened file must be the one just examined, so the
    // verdict above holds for the bytes read below.
    int fd;
    do {
        // O_NOFOLLOW turns a link that has taken the file's place into ELOOP, and O_NONBLOCK keeps
        // the open from waiting if a named pipe has done so.
        fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP) throw PinnedModelError::invalidFile(path);
        throwFileSystemError("verify", url, errno);
    }
    const ReadDescriptor file(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) throwFileSystemError("verify", url, errno);
    // Device and inode together identify the file; the size is compared again because it may have
    // changed since the lstat.
    if (opened.st_dev != item.st_dev || opened.st_ino != item.st_ino || !S_ISREG(opened.st_mode) ||
        opened.st_size != size)
        throw PinnedModelError::invalidFile(path);

    Sha256 digest;
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    while (true) {
        std::size_t filled = 0;
        // read may return less than requested, so the chunk is filled before hashing. A file of
        // 2,500,000 bytes gives chunks of 1,048,576, 1,048,576 and 402,848 bytes.
        while (filled < chunkSize) {
            const ssize_t count = ::read(fd, buffer.get() + filled, chunkSize - filled);
            if (count < 0) {
                if (errno == EINTR) continue;
                throwFileSystemError("verify", url, errno);
            }
            if (count == 0) break;
            filled += static_cast<std::size_t>(count);
        }
        // Reached at end of file after the last chunk, or at once for an empty file.
        if (filled == 0) break;
        checkCancellation();
        digest.update(buffer.get(), filled);
    }

    // A plain string comparison: the pinned digest must use the same letter case as finalHex.
    if (digest.finalHex() != sha256) throw PinnedModelError::invalidFile(path);
}

} // namespace vell
