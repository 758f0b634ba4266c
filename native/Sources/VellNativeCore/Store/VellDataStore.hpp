#pragma once

#include "Base/Async/Task.hpp"
#include "Base/Uuid.hpp"
#include "Store/HistoryChangeStream.hpp"
#include "Store/HistoryExportFormat.hpp"
#include "Store/HistoryInsights.hpp"
#include "Store/HistoryRecoveryNotice.hpp"
#include "Store/HistorySummary.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Store/VellSettings.hpp"

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <unicode/calendar.h>

namespace vell {

class SerialQueue;

// Owns "settings.json" and the history files in the data folder. An actor: every operation runs
// on the store's own serial queue, one at a time, and callers co_await its Task from any
// executor. A waiting caller that is cancelled stops waiting; an operation that has started on
// the queue runs to its end, one still queued when its caller gives up is skipped.
//
// History files, all arrays of TranscriptRecord in the store's JSON form (compact, sorted keys):
//   "history.json"          the history (at most maximumHistoryBytes)
//   "history-backup.json"   the last good history: a byte copy made before each ordinary write
//   "history-pruning.json"  journal of a shrinking change, completed by the next operation
//   "history-corrupt-<UUID>.json"  a damaged history file kept aside (history, backup or journal);
//                                  kept until the history is cleared
// A file that cannot be decoded, is over the limit or is a symbolic link is damaged: no file of
// the store is ever read through a link. Failures are VellDataStoreError (the data folder),
// FileError (EFBIG for a history encoding over the limit; EINVAL for a history that is not a
// regular file) and JsonDecodingError / JsonEncodingError, passed on unchanged.
//
// Made with create(); it lives in shared ownership. Its queue holds only the store's state,
// never the store, so the last owner may release it anywhere but on the queue itself.
class VellDataStore : public std::enable_shared_from_this<VellDataStore> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    static constexpr std::size_t maximumHistoryBytes = 33'554'432;

    // The application's data folder (shared with the legal records and the models).
    static std::filesystem::path defaultDirectory();
    // A store for `directory`, or for defaultDirectory(). Touches no file.
    static std::shared_ptr<VellDataStore>
    create(std::optional<std::filesystem::path> directory = std::nullopt);

    VellDataStore(Passkey, std::filesystem::path directory);
    ~VellDataStore();
    VellDataStore(const VellDataStore&) = delete;
    VellDataStore& operator=(const VellDataStore&) = delete;

    // Waits until the operations already handed to the queue have ended, at most `limit`; false
    // when they had not. For a quitting process: an operation still running would otherwise go on
    // while the process's static data is torn down.
    bool waitForQueuedWork(std::chrono::milliseconds limit);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::filesystem::path settingsURL() const { return directory_ / "settings.json"; }
    std::filesystem::path historyURL() const { return directory_ / "history.json"; }
    std::filesystem::path historyBackupURL() const { return directory_ / "history-backup.json"; }

    // Raised by one (wrapping) after every successful history change; starts at 0 with each store.
    std::uint64_t historyRevision() const noexcept;
    // A subscriber's stream of revisions: nothing on subscription, then the new revision after
    // every history change (ordinary write, recovery, finished prune), keeping only the newest
    // undelivered one. Registered before this returns; ending the stream unregisters it.
    HistoryChangeStream historyChanges();

    // Set when history() restored the history from its backup; cleared by taking it. One atomic
    // step, so two takers never both see the same recovery; never waits for the queue.
    bool recoveryNotificationPending() const noexcept;
    void setRecoveryNotificationPending(bool pending) noexcept;
    bool takeHistoryRecoveryNotification() noexcept;
    // Every damaged history file dealt with since the last call (restored from the backup,
    // started empty, unfinished change dropped), oldest first; taking them also takes the flag
    // above, and taking the flag drops the restore notices, so the user hears of each once.
    std::vector<HistoryRecoveryNotice> takeHistoryRecoveryNotices();
    // Called on the store's queue with each notice as it is left, whoever takes it later: for a
    // record of the recovery. It must not wait for the store.
    void setRecoveryObserver(std::function<void(const HistoryRecoveryNotice&)> observer);

    // Default settings when "settings.json" is missing; a damaged file (FileError EFBIG when over
    // the limit, ELOOP when a link) is an error and stays.
    Task<VellSettings> loadSettings();
    // After loadSettings() failed on an existing file: keeps it as "settings-corrupt-<UUID>.json"
    // and answers that path; nothing when no load failed or the file is gone. One too large or a
    // link is renamed (the link itself, never what it points to); any other is copied byte for
    // byte (0600). Throws when that cannot be done.
    Task<std::optional<std::filesystem::path>> setAsideDamagedSettings();
    // Writes the record atomically and returns it unchanged. A file that failed to load is set
    // aside first; while that fails, so does every save, and the file stays as it is.
    Task<VellSettings> saveSettings(VellSettings settings);

    // Newest first (stable by createdAt). Completes a pending prune first (a damaged journal is
    // kept aside and its change dropped), and restores a damaged history from its backup, keeping
    // the damaged file aside; with no usable backup, keeps both aside and answers an empty
    // history. Each of these leaves a notice.
    Task<std::vector<TranscriptRecord>> history();
    // The stored record with that id (nothing written when it is already there), else the new
    // record, inserted first. `retaining`: keep at most that many (at least 1); nothing keeps all.
    Task<TranscriptRecord> appendTranscript(TranscriptRecord record, std::optional<std::int64_t> retaining);
    // Keeps the newest `limit` records (at least 1); nothing does nothing at all.
    Task<void> trimHistory(std::optional<std::int64_t> limit);
    // Removes every history file, even an unreadable or oversized history.
    Task<void> clearHistory();
    Task<void> deleteTranscript(Uuid id);
    // The edited record (text and formatted text replaced, marked edited), or nothing for an
    // unknown id.
    Task<std::optional<TranscriptRecord>> updateTranscript(Uuid id, std::string text);
    // The history read as by history() (with its recovery and prune), then summarised whole.
    Task<HistorySummary> historySummary();
    // The same, then the 180-day insights up to `now` (seconds since 2001-01-01 00:00:00 UTC)
    // in the time zone of `calendar`.
    Task<HistoryInsights> historyInsights(double now, const icu::Calendar& calendar);
    // The bytes of an export file of the history, newest first; writes no file.
    Task<std::string> exportHistory(HistoryExportFormat format);
    // The errno that keeps anything from being saved in the data folder (EROFS, EACCES), checked
    // on the folder or, before it exists, on the nearest folder above it; nothing when writable.
    Task<std::optional<int>> dataFolderWriteError();
    // Removes the data folder with everything in it (other subsystems' subfolders too). The
    // revision, subscribers and recovery flag are left as they are.
    Task<void> resetUserData();

    struct State;

  private:
    friend class VellDataStoreTestAccess;

    template <typename F>
    static Task<std::invoke_result_t<F&, State&>> perform(std::shared_ptr<VellDataStore> self, F operation);

    std::filesystem::path directory_;
    std::shared_ptr<State> state_;
    // Last, so it is destroyed first: queued jobs finish while the state is still ours.
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace vell
