/*
 * Lists the direct children of a models folder, picks those whose names match a profile's
 * patterns, and deletes them. One helper applies the name, type and age checks for both entry
 * points and finishes the listing before anything is removed. collect leases each generation
 * separately and skips those it cannot get, while remove holds a single lease on the root and
 * lifts the age limit by passing the latest possible time.
 */
#include "Models/OwnedModelGenerations.hpp"

#include "Models/ModelPath.hpp"

#include <uuid/uuid.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace vell::OwnedModelGenerations {

namespace fs = std::filesystem;

namespace {

// For a generation both paths are equal. For a staging folder ".P-G-install-S" the leased path is
// "P-G", the destination that a ModelInstallationTransaction building it holds, so a build in
// progress blocks its removal by collect.
struct Candidate {
    fs::path item;   // what is removed
    fs::path leased; // the generation it belongs to
};

[[noreturn]] void throwFileSystemError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// uuid_parse takes hexadecimal digits in either case, so upper-case and lower-case names both
// match.
bool isUUID(const std::string& text) {
    uuid_t ignored;
    return text.size() == 36 && uuid_parse(text.c_str(), ignored) == 0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Empty parts are kept: "x-install-" gives "x" and "", and text without the separator comes back
// as one part. The caller relies on this to reject incomplete names.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

// Adds the whole seconds and nanoseconds, then converts to the system clock's own tick, which may
// be coarser.
Time modificationTime(const struct stat& item) {
    const auto since =
        std::chrono::seconds(item.st_mtim.tv_sec) + std::chrono::nanoseconds(item.st_mtim.tv_nsec);
    return Time(std::chrono::duration_cast<Time::duration>(since));
}

// Owns an open, non-null directory handle and closes it on every way out, including the throws
// inside the listing loop.
class Directory {
  public:
    explicit Directory(DIR* handle) noexcept : handle_(handle) {}
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() { ::closedir(handle_); }
    DIR* get() const noexcept { return handle_; }

  private:
    DIR* handle_;
};

std::vector<Candidate> candidates(const fs::path& root, const std::string& profile, Time now) {
    // The profile becomes part of file names and paths, so it must be a single plain component;
    // "a/b" and "a..b" are both refused before the disk is read.
    if (profile.empty() || profile.find('/') != std::string::npos || profile.find("..") != std::string::npos)
        throwFileSystemError("model generations", profile, EINVAL);

    struct stat rootItem {};
    if (::stat(root.c_str(), &rootItem) != 0) {
        // A root that does not exist has nothing to remove. stat follows links, so the root itself
        // may be a symbolic link to a folder.
        if (errno == ENOENT) return {};
        throwFileSystemError("model generations", root, errno);
    }
    DIR* handle = ::opendir(root.c_str());
    if (handle == nullptr) throwFileSystemError("model generations", root, errno);
    const Directory directory(handle);

    const std::string generationPrefix = profile + "-";
    const std::string stagingPrefix = "." + profile + "-";
    std::vector<Candidate> result;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) throwFileSystemError("model generations", root, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat item {};
        if (::fstatat(::dirfd(directory.get()), name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0)
            throwFileSystemError("model generations", root / name, errno);
        if (!S_ISDIR(item.st_mode)) continue; // also skips symbolic links

        // The rest of the name must be exactly a UUID. For the profile "base", "base-en-<UUID>"
        // leaves "en-<UUID>", 39 characters, so the generations of a profile "base-en" are left
        // alone.
        if (startsWith(name, generationPrefix) && isUUID(name.substr(generationPrefix.size()))) {
            result.push_back({root / name, root / name});
        } else if (startsWith(name, stagingPrefix)) {
            const auto parts = split(name.substr(stagingPrefix.size()), "-install-");
            if (parts.size() != 2 || !isUUID(parts[0]) || !isUUID(parts[1])) continue;
            // Written as a comparison of dates so that a far-future `now` cannot overflow.
            if (modificationTime(item) < now - staleAge)
                result.push_back({root / name, root / (generationPrefix + parts[0])});
        }
    }
    return result;
}

} // namespace

void collect(const fs::path& root, const std::string& profile, const std::optional<fs::path>& retaining,
             const ModelAssetAccess& access, Time now) {
    // Compared in standard form without resolving links, so the retained path must be spelled
    // through the same root as the one given here to match a candidate.
    const std::optional<fs::path> kept =
        retaining ? std::optional<fs::path>(ModelPath::standardized(*retaining)) : std::nullopt;
    for (const Candidate& candidate : candidates(root, profile, now)) {
        if (kept && ModelPath::standardized(candidate.item) == *kept) continue;
        std::shared_ptr<ModelAssetAccess::Lease> lease;
        try {
            // Only the lease's own Failure means skip; another exception ends the whole run.
            lease = access.acquire(candidate.leased, true);
        } catch (const ModelAssetAccess::Failure&) {
            continue; // in use: someone is loading or still building it
        }
        fs::remove_all(candidate.item);
        // Released within each round, so the next candidate is handled without still holding this
        // lease.
        lease->release();
    }
}

void remove(const fs::path& root, const std::string& profile, const fs::path& receipt,
            const ModelAssetAccess& access) {
    // The file name is compared as written and only the parent folder is resolved, so a root
    // reached through a symbolic link is accepted.
    const fs::path standardReceipt = ModelPath::standardized(receipt);
    if (standardReceipt.filename().native() != profile + ".json" ||
        ModelPath::resolvedOrStandardized(standardReceipt.parent_path()) !=
            ModelPath::resolvedOrStandardized(root))
        throwFileSystemError("remove model", receipt, EINVAL);

    const auto lease = access.acquire(root, true);
    struct stat item {};
    // lstat also finds a dangling link, and fs::remove deletes the link rather than its target.
    // The receipt goes first, so a failure further on does not leave a receipt for folders already
    // deleted.
    if (::lstat(receipt.c_str(), &item) == 0) fs::remove(receipt);
    // Even a day before Time::max() lies far beyond real modification times, so the age test lets
    // every staging folder through.
    for (const Candidate& candidate : candidates(root, profile, Time::max()))
        fs::remove_all(candidate.item);
    lease->release();
}

} // namespace vell::OwnedModelGenerations
