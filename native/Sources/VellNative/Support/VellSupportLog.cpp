#include "Support/VellSupportLog.hpp"

#include "Base/FileError.hpp"
#include "Base/GraphemeBoundaries.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/UnicodeText.hpp"
#include "Base/UserDirectories.hpp"
#include "Base/Uuid.hpp"
#include "Store/VellDataDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

namespace vell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCurrentFileName = "vell.log";
constexpr std::string_view kRotatedPrefix = "vell.log.";

// Now, as UTC with whole seconds: 2026-12-12T15:48:21Z.
std::string utcTimestamp() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

// A folder path without a trailing separator, so that its parent is the folder above it.
fs::path withoutTrailingSeparator(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

bool entryExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

bool syncPath(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

// A byte copy of the regular file `from` at the new path `to`, with its mode, on disk before this
// returns true.
bool copyFile(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool copied = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(in, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) copied = false;
        if (count <= 0) break;
        for (ssize_t done = 0; done < count;) {
            const ssize_t written = ::write(out, buffer + done, static_cast<std::size_t>(count - done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                copied = false;
                break;
            }
            done += written;
        }
        if (!copied) break;
    }
    ::close(in);
    if (copied && ::fsync(out) != 0) copied = false;
    if (::close(out) != 0) copied = false;
    return copied;
}

// Copies files, folders and links below `from` to the new path `to`; false at the first piece
// that could not be copied whole.
bool copyTree(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return false;
    if (S_ISREG(info.st_mode)) return copyFile(from, to);
    if (S_ISLNK(info.st_mode)) {
        std::error_code failed;
        fs::copy_symlink(from, to, failed);
        return !failed;
    }
    if (!S_ISDIR(info.st_mode) || ::mkdir(to.c_str(), info.st_mode & 07777) != 0) return false;
    std::error_code listing;
    for (fs::directory_iterator it(from, listing); !listing && it != fs::directory_iterator();
         it.increment(listing)) {
        if (!copyTree(it->path(), to / it->path().filename())) return false;
    }
    return !listing && syncPath(to, O_RDONLY | O_DIRECTORY);
}

// Moves `entry` to the free path `target`. Across file systems, where rename(2) cannot, the entry
// is copied under a temporary name beside the target and renamed into place, and only then is
// the original removed, so a failure at any point loses nothing: the original stays, and a
// partial copy is removed.
bool moveEntry(const fs::path& entry, const fs::path& target) {
    if (::rename(entry.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    const fs::path partial =
        target.parent_path() / (".migrating-" + Uuid::random().string() + "-" + target.filename().string());
    std::error_code ignored;
    if (!copyTree(entry, partial) || ::rename(partial.c_str(), target.c_str()) != 0 ||
        !syncPath(target.parent_path(), O_RDONLY | O_DIRECTORY)) {
        fs::remove_all(partial, ignored);
        return false;
    }
    fs::remove_all(entry, ignored);
    return !entryExists(entry);
}

} // namespace

const std::set<std::string>& VellSupportLog::allowedKeys() {
    // Never destroyed: a log's queue may still be writing while the process exits.
    static const auto& keys = *new std::set<std::string>{
        "backend",          "attempt",  "host",      "model",           "duration_ms",
        "transcription_ms", "delivery", "reason",    "memory_pressure", "worker_peak_mb",
        "status",           "percent",  "source",    "phase",           "error_kind",
        "version",          "build",    "clipboard", "paste_keystroke", "frontmost_app",
        "shortcuts",        "request",  "age_ms",    "result",
    };
    return keys;
}

VellSupportLog::Folders VellSupportLog::defaultFolders() {
    const fs::path logs =
        withoutTrailingSeparator(UserDirectories::baseDirectory("XDG_STATE_HOME", ".local/state"));
    Folders folders{logs / "Quendle", logs / "com.vell.app"};
    // Someone whose state and data homes are one folder (or who has no home at all) would have
    // the application's data folder moved into the log folder: leave that folder alone.
    const fs::path dataParent = withoutTrailingSeparator(VellDataDirectory::defaultDirectory()).parent_path();
    if (folders.legacyDirectory->lexically_normal() == dataParent.lexically_normal())
        folders.legacyDirectory.reset();
    return folders;
}

const std::shared_ptr<VellSupportLog>& VellSupportLog::shared() {
    // Never destroyed: services on other threads may still record while the process exits.
    static const auto* log = new std::shared_ptr<VellSupportLog>([] {
        Folders folders = defaultFolders();
        const bool migrates = folders.legacyDirectory.has_value();
        return std::shared_ptr<VellSupportLog>(new VellSupportLog(
            std::move(folders.directory), folders.legacyDirectory.value_or(fs::path()), migrates));
    }());
    return *log;
}

std::shared_ptr<VellSupportLog> VellSupportLog::create(fs::path directory,
                                                       std::optional<fs::path> legacyDirectory) {
    directory = withoutTrailingSeparator(directory);
    fs::path legacy = legacyDirectory ? *legacyDirectory : directory.parent_path() / "com.vell.app";
    return std::shared_ptr<VellSupportLog>(new VellSupportLog(std::move(directory), std::move(legacy), true));
}

VellSupportLog::VellSupportLog(fs::path directory, fs::path legacyDirectory, bool migrates)
    : directory_(std::move(directory)), legacyDirectory_(std::move(legacyDirectory)), migrates_(migrates),
      currentFile_(directory_ / kCurrentFileName),
      queue_("com.vell.app.support-log." + Uuid::random().string()) {}

VellSupportLog::~VellSupportLog() = default;

void VellSupportLog::record(std::string event, std::string level,
                            std::map<std::string, std::string> fields) noexcept {
    try {
        queue_.dispatch([weak = weak_from_this(), event = std::move(event), level = std::move(level),
                         fields = std::move(fields)] {
            const std::shared_ptr<VellSupportLog> self = weak.lock();
            if (!self) return;
            try {
                self->write(event, level, fields);
            } catch (...) {
                // Out of memory or the like: this record is lost, the next one tries again.
            }
        });
    } catch (...) {
        // Logging never fails towards the caller.
    }
}

void VellSupportLog::ensureDirectory() {
    assert(!queue_.isCurrent() && "waiting on the log's queue from the queue itself");
    queue_.submit([this] { prepare(); }).get();
}

void VellSupportLog::clear() {
    assert(!queue_.isCurrent() && "waiting on the log's queue from the queue itself");
    queue_.submit([this] { clearOnQueue(); }).get();
}

std::string VellSupportLog::sanitizedValue(std::string value) {
    std::replace(value.begin(), value.end(), '\n', ' ');
    std::replace(value.begin(), value.end(), '\r', ' ');
    // No more bytes than the limit means no more characters either.
    if (value.size() <= maximumValueCharacters) return value;
    const icu::UnicodeString text = UnicodeText::fromUtf8(value);
    const GraphemeBoundaries boundaries(text);
    if (static_cast<std::size_t>(boundaries.count()) <= maximumValueCharacters) return value;
    return UnicodeText::toUtf8(text.tempSubString(0, boundaries.offsets()[maximumValueCharacters]));
}

void VellSupportLog::write(const std::string& event, const std::string& level,
                           const std::map<std::string, std::string>& fields) {
    prepare();
    rotateIfNeeded();

    nlohmann::json payload = nlohmann::json::object();
    payload["timestamp"] = utcTimestamp();
    payload["level"] = level;
    payload["event"] = event;
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [key, value] : fields) {
        if (allowedKeys().contains(key)) kept[key] = sanitizedValue(value);
    }
    if (!kept.empty()) payload["fields"] = std::move(kept);

    std::string line;
    try {
        line = writeJson(payload, {.sortKeys = true});
    } catch (...) {
        return;
    }
    line.push_back('\n');
    append(line);
}

void VellSupportLog::prepare() {
    migrateLegacyDirectoryIfNeeded();
    std::error_code ignored;
    fs::create_directories(directory_, ignored);
    ::chmod(directory_.c_str(), 0700);
}

void VellSupportLog::migrateLegacyDirectoryIfNeeded() {
    if (!migrates_) return;
    std::error_code ignored;
    if (!fs::exists(legacyDirectory_, ignored)) return;
    if (!fs::exists(directory_, ignored)) {
        // The state folder itself may not exist yet on a fresh account.
        fs::create_directories(directory_.parent_path(), ignored);
        std::error_code moved;
        fs::rename(legacyDirectory_, directory_, moved);
        if (!moved) return;
        // On another file system, or when the former folder is a mount point (EBUSY), the folder
        // cannot be renamed: its entries are moved one by one, before any new record is written.
        if (!fs::create_directory(directory_, ignored)) return;
        ::chmod(directory_.c_str(), 0700);
    }
    std::vector<fs::path> entries;
    std::error_code listing;
    for (fs::directory_iterator it(legacyDirectory_, listing); !listing && it != fs::directory_iterator();
         it.increment(listing)) {
        entries.push_back(it->path());
    }
    // The former folder goes only once every entry of it is in place: one that could not be moved
    // (a full disk, a copy that failed) stays there for the next record to try again. An entry
    // whose name the new folder already uses (a log written while the former one could not be
    // moved yet) is kept beside it as "<name>.former"; when that name is taken too it stays.
    bool complete = !listing;
    for (const fs::path& entry : entries) {
        fs::path target = directory_ / entry.filename();
        if (entryExists(target)) target += ".former";
        if (entryExists(target) || !moveEntry(entry, target)) complete = false;
    }
    if (complete) fs::remove_all(legacyDirectory_, ignored);
}

void VellSupportLog::rotateIfNeeded() {
    std::error_code failed;
    const std::uintmax_t size = fs::file_size(currentFile_, failed);
    if (failed || size < rotationBytes) return;
    const auto rotated = [this](int number) {
        return directory_ / (std::string(kRotatedPrefix) + std::to_string(number));
    };
    std::error_code ignored;
    for (int number = keptRotations - 1; number >= 1; --number) {
        fs::remove(rotated(number + 1), ignored);
        fs::rename(rotated(number), rotated(number + 1), ignored);
    }
    fs::remove(rotated(1), ignored);
    fs::rename(currentFile_, rotated(1), ignored);
}

void VellSupportLog::append(const std::string& bytes) {
    const int created = ::open(currentFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created >= 0) {
        ::fchmod(created, 0600); // exactly, whatever the umask
        ::close(created);
    }
    const int fd = ::open(currentFile_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<std::size_t>(count);
    }
    ::close(fd);
}

void VellSupportLog::clearOnQueue() {
    prepare();
    std::vector<fs::path> selected;
    std::error_code listing;
    fs::directory_iterator it(directory_, listing);
    for (; !listing && it != fs::directory_iterator(); it.increment(listing)) {
        const std::string name = it->path().filename().string();
        if (name == kCurrentFileName || name.starts_with(kRotatedPrefix)) selected.push_back(it->path());
    }
    if (listing) throw FileError(listing.value(), directory_, "list");
    for (const fs::path& entry : selected) {
        // A file or an empty folder; a folder with something in it is not ours to empty.
        if (std::remove(entry.c_str()) != 0) throw FileError(errno, entry, "remove");
    }
}

} // namespace vell
