#include "VellPlatform/Updates/UpdateInstaller.hpp"

#include "Base/CancellationError.hpp"
#include "Base/UserDirectories.hpp"
#include "VellPlatform/Updates/UpdateError.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};

[[noreturn]] void unsafe(const std::string& detail) {
    throw UpdateError(UpdateErrorCase::archiveUnsafe, detail);
}

std::string writerError(archive* writer) {
    const char* text = archive_error_string(writer);
    return text != nullptr ? text : "unknown error";
}

// Names that would land outside the destination even before libarchive's own checks.
bool isContainedName(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// A link's target may climb with ".." only before it names anything: after a name, ".." climbs
// from wherever that name leads, and an earlier member may have made it a link elsewhere.
bool climbsOnlyFirst(std::string_view target) {
    bool named = false;
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = target.find('/', start);
        const std::string_view part =
            target.substr(start, slash == std::string_view::npos ? target.npos : slash - start);
        if (part == "..") {
            if (named) return false;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

void removeQuietly(const fs::path& path) noexcept {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Removes a folder when it goes out of scope, unless released.
struct FolderGuard {
    fs::path path;
    ~FolderGuard() {
        if (!path.empty()) removeQuietly(path);
    }
};

} // namespace

UpdateInstaller::UpdateInstaller(fs::path applicationFolder, std::vector<std::uint8_t> publicKey,
                                 UpdateTransferOptions transfer)
    : applicationFolder_(std::move(applicationFolder)), publicKey_(std::move(publicKey)),
      transfer_(std::move(transfer)) {}

std::string UpdateInstaller::stagingPrefix() const {
    return "." + applicationFolder_.filename().string() + ".update-";
}

fs::path UpdateInstaller::makeDownloadFolder() {
    const fs::path parent =
        UserDirectories::baseDirectory("XDG_CACHE_HOME", ".cache") / "com.vell.app" / "updates";
    std::error_code failed;
    fs::create_directories(parent, failed);
    if (failed) throw UpdateError(UpdateErrorCase::archiveUnavailable, "the cache folder cannot be created");
    std::string name = (parent / "download-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) // mkdtemp makes it 0700
        throw UpdateError(UpdateErrorCase::archiveUnavailable, std::strerror(errno));
    return name;
}

void UpdateInstaller::checkArchive(const fs::path& archivePath, std::span<const std::uint8_t> publicKey,
                                   const UpdateItem& item) {
    // Ed25519 signs the whole message at once: map the archive rather than copy it.
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) ::close(fd);
        throw UpdateError(UpdateErrorCase::archiveUnavailable, "the download cannot be read");
    }
    if (info.st_size != item.length || info.st_size == 0) {
        ::close(fd);
        throw UpdateError(UpdateErrorCase::archiveNotTrusted, "its length differs from the feed's");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) throw UpdateError(UpdateErrorCase::archiveUnavailable, std::strerror(errno));
    const bool valid = UpdateFeed::verifySignature(
        publicKey, std::string_view(static_cast<const char*>(mapped), size), item.signature);
    ::munmap(mapped, size);
    if (!valid) throw UpdateError(UpdateErrorCase::archiveNotTrusted, "");
}

void UpdateInstaller::unpack(const fs::path& archivePath, const fs::path& stagingFolder) {
    std::error_code failed;
    const fs::path destination = fs::canonical(stagingFolder, failed);
    if (failed) unsafe("the staging folder cannot be found");
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) throw std::bad_alloc();
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    // Members are written at absolute paths below the staging folder (the process's working
    // folder is not ours to change), so libarchive's refusal of absolute paths cannot apply: the
    // member names themselves are checked above it. Its ".." and symbolic-link checks do apply.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 65536) != ARCHIVE_OK)
        unsafe(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable");
    archive_entry* entry = nullptr;
    std::set<std::string> regularFiles; // members written as regular files, by normal name
    while (true) {
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) unsafe("the archive is damaged");
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName != nullptr ? rawName : "";
        if (!isContainedName(name)) unsafe("it holds the member \"" + name + "\"");
        const std::string memberKey = fs::path(name).lexically_normal().string();
        const char* hardlink = archive_entry_hardlink(entry);
        // A tar hard link carries no file type of its own: it is a second name for a member
        // already written, and only a regular file of the archive may have one.
        if (hardlink != nullptr) {
            if (!isContainedName(hardlink) ||
                !regularFiles.contains(fs::path(hardlink).lexically_normal().string()))
                unsafe("it holds a hard link to \"" + std::string(hardlink) +
                       "\", which is no file of the archive");
            archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
        }
        const auto type = archive_entry_filetype(entry);
        if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            unsafe("it holds a special file");
        // A later member of the same name replaces the earlier one.
        if (hardlink != nullptr || type == AE_IFREG) {
            regularFiles.insert(memberKey);
        } else {
            regularFiles.erase(memberKey);
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // Relative links such as lib/libx.so -> ../lib/libx.so.1 are fine while they stay inside.
            const std::string where = (fs::path(name).parent_path() / (target != nullptr ? target : ""))
                                          .lexically_normal()
                                          .string();
            if (target == nullptr || target[0] == '\0' || target[0] == '/' || !climbsOnlyFirst(target) ||
                !isContainedName(where))
                unsafe("it holds a link that leads outside");
        }
        // The application runs as the user who installed it: no member may run as its owner or
        // group, whoever that is on the machine that unpacks it.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & ~static_cast<mode_t>(S_ISUID | S_ISGID));
        archive_entry_set_pathname(entry, (destination / name).c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            unsafe("the member \"" + name + "\" cannot be written: " + writerError(writer.get()));
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read != ARCHIVE_OK) unsafe("the archive is damaged");
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                unsafe("a member cannot be written");
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) unsafe("a member cannot be written");
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) unsafe("a member cannot be written");
    struct stat info {};
    const fs::path program = destination / "bin" / "VellNative";
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        unsafe("it holds no bin/VellNative");
}

fs::path UpdateInstaller::prepare(const UpdateItem& item, std::stop_token token) {
    const fs::path parent = applicationFolder_.parent_path();
    if (::access(parent.c_str(), W_OK) != 0)
        throw UpdateError(UpdateErrorCase::folderNotWritable, parent.string() + " is not writable");

    FolderGuard download{makeDownloadFolder()};
    const fs::path archivePath = download.path / "update.archive";
    UpdateTransfer::fetchToFile(item.url, item.length, archivePath, transfer_, token);
    checkArchive(archivePath, publicKey_, item);

    std::string stagingName = (parent / (stagingPrefix() + "XXXXXX")).string();
    if (::mkdtemp(stagingName.data()) == nullptr)
        throw UpdateError(UpdateErrorCase::folderNotWritable, parent.string() + ": " + std::strerror(errno));
    FolderGuard staging{stagingName};
    unpack(archivePath, staging.path);
    ::chmod(staging.path.c_str(), 0755); // the new application folder, not a private one
    if (token.stop_requested()) throw CancellationError();
    fs::path prepared = std::move(staging.path);
    staging.path.clear();
    return prepared;
}

void UpdateInstaller::exchange(const fs::path& stagingFolder) {
    if (::renameat2(AT_FDCWD, stagingFolder.c_str(), AT_FDCWD, applicationFolder_.c_str(), RENAME_EXCHANGE) !=
        0) {
        const int failure = errno;
        removeQuietly(stagingFolder);
        throw UpdateError(UpdateErrorCase::installFailed, std::strerror(failure));
    }
    // The staging folder now holds the old copy, which the running program still uses until
    // it relaunches; the new copy removes it.
}

void UpdateInstaller::install(const UpdateItem& item, std::stop_token token) {
    exchange(prepare(item, token));
}

void UpdateInstaller::removeLeftovers() const noexcept {
    std::error_code failed;
    const std::string prefix = stagingPrefix();
    for (fs::directory_iterator it(applicationFolder_.parent_path(), failed), end; !failed && it != end;
         it.increment(failed)) {
        if (it->path().filename().string().starts_with(prefix)) removeQuietly(it->path());
    }
}

} // namespace vell
