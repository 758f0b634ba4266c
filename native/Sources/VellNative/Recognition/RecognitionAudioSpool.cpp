/*
 * Stores one recording's bytes in a new folder whose name carries the pid of the writing process,
 * and deletes both when the object is destroyed. A process that dies without running the
 * destructor leaves its folder behind, so the static sweep reads the pid back out of each folder
 * name and asks the kernel whether that process still exists. The constructor and the name parser
 * therefore depend on the same format and must change together.
 */
#include "Recognition/RecognitionAudioSpool.hpp"

#include "Base/FileDescriptor.hpp"
#include "Base/FileError.hpp"
#include "Base/PrivateTemporaryDirectory.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vell {
namespace {

void removeQuietly(const std::filesystem::path& directory) {
    ::unlink((directory / RecognitionAudioSpool::fileName).c_str());
    ::rmdir(directory.c_str());
}

std::optional<pid_t> orphanedProcess(std::string_view name) {
    if (!name.starts_with(RecognitionAudioSpool::folderPrefix)) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('-', start), name.size());
        if (end > start) pieces.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    // "vell-recognition-4321-Ab12Cd" splits into "vell", "recognition", "4321" and "Ab12Cd", which
    // puts the pid at index 2. Changing the number of hyphens in folderPrefix would shift that
    // index.
    if (pieces.size() != 4) return std::nullopt;
    const std::string_view digits = pieces[2];
    std::int64_t pid = 0;
    const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12 but leaves
    // `rest` short of the end and is refused.
    if (error != std::errc() || rest != digits.data() + digits.size() || digits.front() == '+')
        return std::nullopt;
    // kill() reads 0 and negative numbers as groups of processes; only a positive value asks about
    // a single one.
    if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool ownedDirectory(const struct stat& attributes) {
    return S_ISDIR(attributes.st_mode) && attributes.st_uid == ::getuid();
}

} // namespace

RecognitionAudioSpool::RecognitionAudioSpool(std::span<const std::uint8_t> pcm)
    : RecognitionAudioSpool(pcm, PrivateTemporaryDirectory::location()) {}

RecognitionAudioSpool::RecognitionAudioSpool(std::span<const std::uint8_t> pcm,
                                             const std::filesystem::path& parent) {
    // mkdtemp overwrites the six X characters in place, so the path has to sit in a mutable
    // string.
    std::string pattern =
        (parent / (std::string(folderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw FileError(errno, parent, "create a folder for the recording in");
    directory_ = pattern;
    url_ = directory_ / fileName;
    FileDescriptor file(::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        // Saved first because rmdir may overwrite errno. The folder is removed by hand since a
        // constructor that throws gets no destructor call.
        const int error = errno;
        ::rmdir(directory_.c_str());
        throw FileError(error, url_, "create");
    }
    std::size_t written = 0;
    while (written < pcm.size()) {
        const ssize_t count = ::write(file.get(), pcm.data() + written, pcm.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A short write just advances `written` and loops; a count of zero becomes EIO, so the
        // loop cannot spin without progress.
        if (count <= 0) {
            const int error = count < 0 ? errno : EIO;
            file.reset();
            removeQuietly(directory_);
            throw FileError(error, url_, "write");
        }
        written += static_cast<std::size_t>(count);
    }
}

RecognitionAudioSpool::~RecognitionAudioSpool() {
    removeQuietly(directory_);
}

void RecognitionAudioSpool::removeOrphans() {
    try {
        removeOrphans(PrivateTemporaryDirectory::location());
    } catch (...) {
        // No private folder: nothing of ours to clean.
    }
}

void RecognitionAudioSpool::removeOrphans(const std::filesystem::path& parent) {
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    // Names first, so that removing entries never disturbs the listing.
    std::vector<std::string> names;
    {
        // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate
        // and `folder` stays open for the calls below.
        const int listing = ::dup(folder.get());
        if (listing < 0) return;
        DIR* directory = ::fdopendir(listing);
        if (!directory) {
            ::close(listing);
            return;
        }
        while (const dirent* entry = ::readdir(directory))
            names.emplace_back(entry->d_name);
        ::closedir(directory);
    }
    for (const std::string& name : names) {
        const auto pid = orphanedProcess(name);
        if (!pid) continue;
        struct stat attributes {};
        if (::fstatat(folder.get(), name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0 ||
            !ownedDirectory(attributes))
            continue;
        // Signal 0 only tests for existence. EPERM means the process is alive under another user,
        // so its folder stays.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        FileDescriptor spool(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Checked again on the opened descriptor, because the name may have come to mean something
        // else since fstatat.
        if (!spool || ::fstat(spool.get(), &attributes) != 0 || !ownedDirectory(attributes)) continue;
        ::unlinkat(spool.get(), std::string(fileName).c_str(), 0);
        ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
    }
}

} // namespace vell
