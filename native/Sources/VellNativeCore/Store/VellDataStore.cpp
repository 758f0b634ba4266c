#include "Store/VellDataStore.hpp"

#include "Base/Async/Continuation.hpp"
#include "Base/Async/SerialQueue.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Base/FileError.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Base/JsonObjectReader.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"
#include "Store/HistoryDecoding.hpp"
#include "Store/HistoryExport.hpp"
#include "Store/HistoryStatistics.hpp"
#include "Store/VellDataDirectory.hpp"
#include "Store/VellDataStoreError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace vell {

namespace fs = std::filesystem;

namespace {

// The folder is private (0700), so the files need no wider mode than the owner's.
constexpr mode_t kFileMode = 0600;
// Settings are a few kilobytes; the cap only keeps a runaway file from exhausting memory.
constexpr std::size_t kMaximumSettingsBytes = VellDataStore::maximumHistoryBytes;
constexpr std::string_view kQuarantinePrefix = "history-corrupt-";
constexpr std::string_view kSettingsQuarantinePrefix = "settings-corrupt-";

// Something (anything, a dangling link included) is at `path`.
bool entryExists(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    throw FileError(errno, path, "inspect");
}

void removeEntry(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return;
    const int error = errno;
    if (error == EISDIR || error == EPERM) {
        // unlink(2) refuses folders; an empty one goes with rmdir, anything else stays an error.
        if (::rmdir(path.c_str()) == 0) return;
    }
    throw FileError(error, path, "remove");
}

[[noreturn]] void failStorageRoot() {
    throw VellDataStoreError();
}

// Creates `folder` and every missing parent, then sets `folder` to 0700. Parents keep the default
// mode, except where a component sits in a folder others may write to (a shared temporary
// folder): there it is made 0700 and must be a real folder that we own, never a link or
// somebody else's folder planted in our way.
void makePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec).lexically_normal();
    if (ec || absolute.empty()) failStorageRoot();
    fs::path target = absolute;
    if (!target.has_filename()) target = target.parent_path(); // a trailing separator
    const uid_t me = ::geteuid();

    fs::path current = target.root_path();
    std::vector<fs::path> components;
    for (const fs::path& part : target.relative_path())
        components.push_back(part);
    for (std::size_t i = 0; i < components.size(); ++i) {
        struct stat parent {};
        if (::stat(current.c_str(), &parent) != 0) failStorageRoot();
        const bool shared = (parent.st_mode & S_IWOTH) != 0;
        const bool last = i + 1 == components.size();
        const fs::path next = current / components[i];
        if (::mkdir(next.c_str(), (last || shared) ? 0700 : 0777) != 0 && errno != EEXIST) failStorageRoot();
        if (shared) {
            struct stat entry {};
            if (::lstat(next.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != me)
                failStorageRoot();
            if ((entry.st_mode & 07777) != 0700 && ::chmod(next.c_str(), 0700) != 0) failStorageRoot();
        }
        current = next;
    }
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) failStorageRoot();
    if ((info.st_mode & 07777) == 0700) return;
    // A folder on a read-only volume can still be read; nothing can be created in it either.
    if (::chmod(target.c_str(), 0700) != 0 && errno != EROFS) failStorageRoot();
}

// Flushes a rename in `folder` to disk.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, folder, "save");
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) throw FileError(error, folder, "save");
}

// Damage found before reading: a file larger than the store ever writes, or a symbolic link,
// which the store never makes and never reads through (it could lead anywhere).
bool isUnreadDamage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FileError& error) {
        return error.errorNumber() == EFBIG || error.errorNumber() == ELOOP;
    } catch (...) {
        return false;
    }
}

// A file of the store's that is damaged rather than out of reach: it cannot be decoded, or it was
// not read for the reasons above.
bool isDamage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const JsonDecodingError&) {
        return true;
    } catch (...) {
        return isUnreadDamage(failure);
    }
}

// The bytes of one of the store's files, at most `maxBytes`: refused before reading when it is a
// link (ELOOP), not a regular file (a FIFO or a device could hang or never end) or over the limit.
std::string readStoreFile(const fs::path& path, std::size_t maxBytes, std::size_t spareCapacity = 0) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw FileError(errno, path, "read");
    if (S_ISLNK(info.st_mode)) throw FileError(ELOOP, path, "read");
    if (!S_ISREG(info.st_mode)) throw FileError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path, "read");
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) throw FileError(EFBIG, path, "read");
    return AtomicFile::readWithoutFollowing(path, maxBytes, spareCapacity);
}

std::string encodeHistory(const std::vector<TranscriptRecord>& records) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const TranscriptRecord& record : records)
        array.push_back(record.encode().value());
    JsonWriteOptions options;
    options.sortKeys = true;
    return writeJson(array, options);
}

std::vector<TranscriptRecord> decodeHistory(const std::string& bytes, const fs::path& path) {
    std::vector<TranscriptRecord> records = decodeHistoryEntries(bytes, path.filename().string());
    std::stable_sort(
        records.begin(), records.end(),
        [](const TranscriptRecord& a, const TranscriptRecord& b) { return a.createdAt() > b.createdAt(); });
    return records;
}

std::string readHistoryBytes(const fs::path& path) {
    return readStoreFile(path, VellDataStore::maximumHistoryBytes, kJsonParsePadding);
}

std::vector<TranscriptRecord> readHistory(const fs::path& path) {
    const std::string bytes = readHistoryBytes(path);
    return decodeHistory(bytes, path);
}

std::size_t effectiveLimit(std::int64_t limit, std::int64_t floor) {
    return static_cast<std::size_t>(limit < floor ? 1 : limit);
}

} // namespace

// Everything the store's operations touch. Apart from the atomics and the subscriber map (which
// have their own synchronisation), it is used only on the store's queue.
struct VellDataStore::State {
    explicit State(fs::path folder)
        : directory(std::move(folder)), settingsURL(directory / "settings.json"),
          historyURL(directory / "history.json"), historyBackupURL(directory / "history-backup.json"),
          journalURL(directory / "history-pruning.json") {}

    ~State() {
        // Subscribers of a store that is gone hear that nothing more will come.
        for (auto& [key, sink] : observers)
            sink.finish();
    }

    const fs::path directory;
    const fs::path settingsURL;
    const fs::path historyURL;
    const fs::path historyBackupURL;
    const fs::path journalURL;

    std::atomic<std::uint64_t> revision{0};
    // Set together with a restoredFromBackup notice; both change only under noticesMutex.
    std::atomic<bool> recoveryPending{false};
    std::mutex noticesMutex;
    std::vector<HistoryRecoveryNotice> notices;
    std::function<void(const HistoryRecoveryNotice&)> recoveryObserver;
    // "settings.json" failed to load and has not been kept aside yet; `settingsUnread` when it was
    // not even read, being too large or a link.
    bool settingsDamaged = false;
    bool settingsUnread = false;
    std::mutex observersMutex;
    std::map<Uuid, HistoryChangeStream::Sink> observers;

    void createDirectoryIfNeeded() const { makePrivateFolder(directory); }

    fs::path newQuarantineURL() const {
        return directory / (std::string(kQuarantinePrefix) + Uuid::random().string() + ".json");
    }

    // Renames a damaged file to a new quarantine name and answers that name.
    fs::path setAside(const fs::path& damaged) const {
        const fs::path copy = newQuarantineURL();
        if (::rename(damaged.c_str(), copy.c_str()) != 0) throw FileError(errno, damaged, "set aside");
        syncFolder(directory);
        return copy;
    }

    // Gives a damaged file that was not read (too large, or a link) a second, quarantine name and
    // answers it; the file keeps its own name until it is replaced, so a crash before that leaves
    // it where the next read deals with it again. Without hard links it is renamed instead.
    fs::path keepAside(const fs::path& damaged) const {
        const fs::path copy = newQuarantineURL();
        if (::link(damaged.c_str(), copy.c_str()) != 0) {
            const int error = errno;
            if (error != EPERM && error != EOPNOTSUPP && error != EMLINK)
                throw FileError(error, damaged, "set aside");
            return setAside(damaged);
        }
        syncFolder(directory);
        return copy;
    }

    void addNotice(HistoryRecoveryNotice notice) {
        std::function<void(const HistoryRecoveryNotice&)> observer;
        {
            std::lock_guard lock(noticesMutex);
            if (notice.kind == HistoryRecoveryNotice::Kind::restoredFromBackup) recoveryPending.store(true);
            notices.push_back(notice);
            observer = recoveryObserver;
        }
        // Outside the lock: the observer may take the notices itself.
        if (observer) {
            try {
                observer(notice);
            } catch (...) {
                // Being told is no part of the recovery, which has happened.
            }
        }
    }

    // The restore notice goes with the flag: whoever takes one has told the user of both.
    void dropRestoreNotices() {
        std::erase_if(notices, [](const HistoryRecoveryNotice& notice) {
            return notice.kind == HistoryRecoveryNotice::Kind::restoredFromBackup;
        });
    }

    bool takeRecoveryFlag() {
        std::lock_guard lock(noticesMutex);
        const bool pending = recoveryPending.exchange(false);
        if (pending) dropRestoreNotices();
        return pending;
    }

    void setRecoveryFlag(bool pending) {
        std::lock_guard lock(noticesMutex);
        recoveryPending.store(pending);
        if (!pending) dropRestoreNotices();
    }

    std::vector<HistoryRecoveryNotice> takeNotices() {
        std::lock_guard lock(noticesMutex);
        recoveryPending.store(false);
        return std::exchange(notices, {});
    }

    // Why nothing can be saved in the data folder: the errno of a write check on the folder, or
    // on the nearest folder above it that exists when it has not been made yet.
    std::optional<int> dataFolderWriteError() const {
        fs::path probe = directory;
        while (!entryExists(probe) && probe.has_relative_path())
            probe = probe.parent_path();
        if (::faccessat(AT_FDCWD, probe.c_str(), W_OK, AT_EACCESS) == 0) return std::nullopt;
        return errno;
    }

    void raiseRevision() {
        const std::uint64_t value = revision.fetch_add(1) + 1; // unsigned: wraps after 2^64 - 1
        std::vector<HistoryChangeStream::Sink> sinks;
        {
            std::lock_guard lock(observersMutex);
            for (const auto& [key, sink] : observers)
                sinks.push_back(sink);
        }
        for (const auto& sink : sinks)
            sink.send(value);
    }

    VellSettings loadSettings() {
        createDirectoryIfNeeded();
        if (!entryExists(settingsURL)) return VellSettings();
        try {
            const std::string bytes = readStoreFile(settingsURL, kMaximumSettingsBytes);
            const nlohmann::json json = parseJsonObject(bytes, "settings.json");
            return VellSettings::decode(JsonObjectReader(json));
        } catch (...) {
            settingsDamaged = true;
            settingsUnread = isUnreadDamage(std::current_exception());
            throw;
        }
    }

    // Keeps the file that could not be loaded, before anything replaces it. One too large to copy,
    // or a link that must not be read through, is renamed (the link itself); any other is copied,
    // and while it cannot be copied (out of reach) nothing replaces it.
    std::optional<fs::path> setAsideDamagedSettings() {
        if (!settingsDamaged) return std::nullopt;
        if (!entryExists(settingsURL)) {
            settingsDamaged = false;
            return std::nullopt;
        }
        const fs::path copy =
            directory / (std::string(kSettingsQuarantinePrefix) + Uuid::random().string() + ".json");
        if (settingsUnread) {
            if (::rename(settingsURL.c_str(), copy.c_str()) != 0)
                throw FileError(errno, settingsURL, "set aside");
            syncFolder(directory);
        } else {
            const std::string bytes = readStoreFile(settingsURL, kMaximumSettingsBytes);
            AtomicFile::write(copy, bytes, kFileMode);
        }
        settingsDamaged = false;
        return copy;
    }

    void saveSettings(const VellSettings& settings) {
        createDirectoryIfNeeded();
        setAsideDamagedSettings();
        JsonWriteOptions options;
        options.sortKeys = true;
        const std::string bytes = writeJson(settings.encode().value(), options);
        AtomicFile::write(settingsURL, bytes, kFileMode);
    }

    std::vector<TranscriptRecord> history() {
        createDirectoryIfNeeded();
        finishHistoryPruningIfNeeded();
        if (!entryExists(historyURL)) return {};
        // Empty when the file was not read: too large, or a link. Either is damage like bytes
        // that cannot be decoded, recovered below, outside the handlers.
        std::optional<std::string> bytes;
        try {
            bytes = readHistoryBytes(historyURL);
        } catch (...) {
            if (!isDamage(std::current_exception())) throw;
        }
        if (bytes) {
            try {
                return decodeHistory(*bytes, historyURL);
            } catch (const JsonDecodingError&) {
            }
        }
        std::optional<std::vector<TranscriptRecord>> backup = usableBackup();
        if (!backup) return startEmptyHistory();
        std::vector<TranscriptRecord> restored = std::move(*backup);
        fs::path quarantine;
        if (bytes) {
            quarantine = newQuarantineURL();
            AtomicFile::write(quarantine, *bytes, kFileMode);
        } else {
            quarantine = keepAside(historyURL);
        }
        AtomicFile::write(historyURL, encodeHistory(restored), kFileMode);
        addNotice({HistoryRecoveryNotice::Kind::restoredFromBackup, historyURL, quarantine, std::nullopt});
        raiseRevision();
        return restored;
    }

    // The backup's records; nothing when it is missing or damaged too. Any other failure (a
    // backup out of reach) is thrown: it may still be good once it can be read.
    std::optional<std::vector<TranscriptRecord>> usableBackup() const {
        if (!entryExists(historyBackupURL)) return std::nullopt;
        try {
            return readHistory(historyBackupURL);
        } catch (...) {
            if (!isDamage(std::current_exception())) throw;
        }
        return std::nullopt;
    }

    // An undecodable history with nothing to restore it from: both files are kept aside under
    // quarantine names, the backup first, so that a crash in between leaves the same situation
    // for the next read. Without "history.json" the history is empty and works again.
    std::vector<TranscriptRecord> startEmptyHistory() {
        std::optional<fs::path> backupCopy;
        if (entryExists(historyBackupURL)) backupCopy = setAside(historyBackupURL);
        const fs::path copy = setAside(historyURL);
        addNotice({HistoryRecoveryNotice::Kind::startedEmpty, historyURL, copy, backupCopy});
        raiseRevision();
        return {};
    }

    // The ordinary write: the current good file is copied to the backup byte for byte first.
    void writeHistory(const std::vector<TranscriptRecord>& records) {
        const std::string encoded = encodeHistory(records);
        if (encoded.size() > maximumHistoryBytes) throw FileError(EFBIG, historyURL, "save");
        if (entryExists(historyURL)) {
            // Validated and copied from the same bytes, so the backup is exactly what was checked.
            const std::string current = readHistoryBytes(historyURL);
            decodeHistory(current, historyURL);
            AtomicFile::write(historyBackupURL, current, kFileMode);
        } else {
            AtomicFile::write(historyBackupURL, encoded, kFileMode);
        }
        AtomicFile::write(historyURL, encoded, kFileMode);
        raiseRevision();
    }

    // Every change that can shrink the history: the journal first, so a crash at any later step
    // is completed by the next operation.
    void writePrunedHistory(const std::vector<TranscriptRecord>& records) {
        const std::string encoded = encodeHistory(records);
        if (encoded.size() > maximumHistoryBytes) throw FileError(EFBIG, journalURL, "save");
        AtomicFile::write(journalURL, encoded, kFileMode);
        finishHistoryPruningIfNeeded();
    }

    // Repeatable from the start after an interruption at any step; the journal goes last.
    void finishHistoryPruningIfNeeded() {
        if (!entryExists(journalURL)) return;
        std::vector<TranscriptRecord> records;
        try {
            records = readHistory(journalURL);
        } catch (...) {
            if (!isDamage(std::current_exception())) throw;
            dropDamagedJournal();
            return;
        }
        const std::string encoded = encodeHistory(records);
        AtomicFile::write(historyBackupURL, encoded, kFileMode);
        AtomicFile::write(historyURL, encoded, kFileMode);
        removeEntry(journalURL);
        raiseRevision();
    }

    // A journal that cannot be decoded cannot be finished. "history.json" is whole either way (it
    // is only ever replaced atomically, by a complete list), so the shrinking change is dropped:
    // nothing acknowledged is lost, and what it would have removed stays.
    void dropDamagedJournal() {
        const fs::path copy = setAside(journalURL);
        addNotice({HistoryRecoveryNotice::Kind::pruningDropped, journalURL, copy, std::nullopt});
    }

    void removeQuarantinedCopies() const {
        std::error_code ec;
        std::vector<fs::path> doomed;
        fs::directory_iterator it(directory, ec);
        if (ec) throw FileError(ec.value(), directory, "list");
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with(kQuarantinePrefix)) doomed.push_back(it->path());
        }
        if (ec) throw FileError(ec.value(), directory, "list");
        for (const fs::path& path : doomed)
            removeEntry(path);
    }

    TranscriptRecord appendTranscript(const TranscriptRecord& record, std::optional<std::int64_t> retaining) {
        std::vector<TranscriptRecord> records = history();
        for (const TranscriptRecord& stored : records) {
            if (stored.id() == record.id()) return stored;
        }
        records.insert(records.begin(), record);
        if (retaining) {
            const std::size_t limit = effectiveLimit(*retaining, 1);
            if (records.size() > limit) {
                records.erase(records.begin() + static_cast<std::ptrdiff_t>(limit), records.end());
                writePrunedHistory(records);
                return record;
            }
        }
        writeHistory(records);
        return record;
    }

    void trimHistory(std::optional<std::int64_t> limit) {
        if (!limit) return;
        std::vector<TranscriptRecord> records = history();
        const std::size_t kept = effectiveLimit(*limit, 2);
        if (records.size() <= kept) return;
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
        writePrunedHistory(records);
    }

    void clearHistory() {
        createDirectoryIfNeeded();
        writePrunedHistory({});
        if (entryExists(historyURL)) removeEntry(historyURL);
        if (entryExists(historyBackupURL)) removeEntry(historyBackupURL);
        removeQuarantinedCopies();
    }

    void deleteTranscript(const Uuid& id) {
        std::vector<TranscriptRecord> records = history();
        const auto removed = std::erase_if(records, [&](const TranscriptRecord& r) { return r.id() == id; });
        if (removed > 0) writePrunedHistory(records);
    }

    std::optional<TranscriptRecord> updateTranscript(const Uuid& id, const std::string& text) {
        std::vector<TranscriptRecord> records = history();
        const auto found = std::find_if(records.begin(), records.end(),
                                        [&](const TranscriptRecord& r) { return r.id() == id; });
        if (found == records.end()) return std::nullopt;
        *found = found->edited(text);
        const TranscriptRecord changed = *found;
        writeHistory(records);
        return changed;
    }

    void resetUserData() const {
        if (!entryExists(directory)) return;
        std::error_code ec;
        fs::remove_all(directory, ec);
        if (ec) throw FileError(ec.value(), directory, "remove");
    }
};

fs::path VellDataStore::defaultDirectory() {
    return VellDataDirectory::defaultDirectory();
}

std::shared_ptr<VellDataStore> VellDataStore::create(std::optional<fs::path> directory) {
    return std::make_shared<VellDataStore>(Passkey(), directory ? std::move(*directory) : defaultDirectory());
}

VellDataStore::VellDataStore(Passkey, fs::path directory)
    : directory_(std::move(directory)), state_(std::make_shared<State>(directory_)),
      queue_(std::make_unique<SerialQueue>("vell.datastore")) {}

VellDataStore::~VellDataStore() = default;

bool VellDataStore::waitForQueuedWork(std::chrono::milliseconds limit) {
    if (queue_->isCurrent()) return false; // it would wait for itself
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    queue_->dispatch([reached] { reached->set_value(); });
    return done.wait_for(limit) == std::future_status::ready;
}

std::uint64_t VellDataStore::historyRevision() const noexcept {
    return state_->revision.load();
}

bool VellDataStore::recoveryNotificationPending() const noexcept {
    return state_->recoveryPending.load();
}

void VellDataStore::setRecoveryNotificationPending(bool pending) noexcept {
    state_->setRecoveryFlag(pending);
}

bool VellDataStore::takeHistoryRecoveryNotification() noexcept {
    return state_->takeRecoveryFlag();
}

std::vector<HistoryRecoveryNotice> VellDataStore::takeHistoryRecoveryNotices() {
    return state_->takeNotices();
}

void VellDataStore::setRecoveryObserver(std::function<void(const HistoryRecoveryNotice&)> observer) {
    std::lock_guard lock(state_->noticesMutex);
    state_->recoveryObserver = std::move(observer);
}

HistoryChangeStream VellDataStore::historyChanges() {
    const Uuid key = Uuid::random();
    // Holds the state weakly: a stream that outlives the store keeps nothing alive.
    std::weak_ptr<State> weakState = state_;
    auto unregister = [weakState, key] {
        if (const auto state = weakState.lock()) {
            std::lock_guard lock(state->observersMutex);
            state->observers.erase(key);
        }
    };
    auto [stream, sink] = HistoryChangeStream::make(std::move(unregister));
    {
        std::lock_guard lock(state_->observersMutex);
        state_->observers.emplace(key, std::move(sink));
    }
    return std::move(stream);
}

// Runs `operation(State&)` on the queue and hands its value or error to the awaiting task.
template <typename F>
Task<std::invoke_result_t<F&, VellDataStore::State&>>
VellDataStore::perform(std::shared_ptr<VellDataStore> self, F operation) {
    using R = std::invoke_result_t<F&, State&>;
    const std::stop_token token = co_await currentStopToken();
    Continuation<R> done;
    auto job = [state = self->state_, operation = std::move(operation), done, token]() mutable {
        std::exception_ptr error;
        try {
            // A caller that gave up before its turn came (a time limit, a cancelled dictation)
            // leaves nothing behind.
            if (token.stop_requested()) throw CancellationError();
            if constexpr (std::is_void_v<R>) {
                operation(*state);
                done.resume();
            } else {
                done.resume(operation(*state));
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Handed over only once the catch block has ended, so the waiter holds the last reference
        // to the exception and frees it on its own thread.
        if (error) done.fail(std::move(error));
    };
    self->queue_->dispatch(std::move(job));
    if constexpr (std::is_void_v<R>) {
        co_await done;
    } else {
        R value = co_await done;
        co_return value;
    }
}

Task<VellSettings> VellDataStore::loadSettings() {
    auto operation = [](State& state) { return state.loadSettings(); };
    return perform(shared_from_this(), std::move(operation));
}

Task<std::optional<std::filesystem::path>> VellDataStore::setAsideDamagedSettings() {
    auto operation = [](State& state) { return state.setAsideDamagedSettings(); };
    return perform(shared_from_this(), std::move(operation));
}

Task<VellSettings> VellDataStore::saveSettings(VellSettings settings) {
    auto operation = [settings = std::move(settings)](State& state) {
        state.saveSettings(settings);
        return settings;
    };
    return perform(shared_from_this(), std::move(operation));
}

Task<std::vector<TranscriptRecord>> VellDataStore::history() {
    auto operation = [](State& state) { return state.history(); };
    return perform(shared_from_this(), std::move(operation));
}

Task<TranscriptRecord> VellDataStore::appendTranscript(TranscriptRecord record,
                                                       std::optional<std::int64_t> retaining) {
    auto operation = [record = std::move(record), retaining](State& state) {
        return state.appendTranscript(record, retaining);
    };
    return perform(shared_from_this(), std::move(operation));
}

Task<void> VellDataStore::trimHistory(std::optional<std::int64_t> limit) {
    auto operation = [limit](State& state) { state.trimHistory(limit); };
    return perform(shared_from_this(), std::move(operation));
}

Task<void> VellDataStore::clearHistory() {
    auto operation = [](State& state) { state.clearHistory(); };
    return perform(shared_from_this(), std::move(operation));
}

Task<void> VellDataStore::deleteTranscript(Uuid id) {
    auto operation = [id](State& state) { state.deleteTranscript(id); };
    return perform(shared_from_this(), std::move(operation));
}

Task<std::optional<TranscriptRecord>> VellDataStore::updateTranscript(Uuid id, std::string text) {
    auto operation = [id, text = std::move(text)](State& state) { return state.updateTranscript(id, text); };
    return perform(shared_from_this(), std::move(operation));
}

Task<HistorySummary> VellDataStore::historySummary() {
    auto operation = [](State& state) { return HistoryStatistics::summary(state.history()); };
    return perform(shared_from_this(), std::move(operation));
}

Task<HistoryInsights> VellDataStore::historyInsights(double now, const icu::Calendar& calendar) {
    // The caller's calendar may be gone by the time the queue gets to this: keep a copy of its zone.
    std::shared_ptr<const icu::TimeZone> zone(calendar.getTimeZone().clone());
    auto operation = [now, zone](State& state) {
        return HistoryStatistics::insights(state.history(), now, *zone);
    };
    return perform(shared_from_this(), std::move(operation));
}

Task<std::string> VellDataStore::exportHistory(HistoryExportFormat format) {
    auto operation = [format](State& state) { return HistoryExport::exportBytes(state.history(), format); };
    return perform(shared_from_this(), std::move(operation));
}

Task<std::optional<int>> VellDataStore::dataFolderWriteError() {
    auto operation = [](State& state) { return state.dataFolderWriteError(); };
    return perform(shared_from_this(), std::move(operation));
}

Task<void> VellDataStore::resetUserData() {
    auto operation = [](State& state) { state.resetUserData(); };
    return perform(shared_from_this(), std::move(operation));
}

} // namespace vell
