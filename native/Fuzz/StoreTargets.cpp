// The data store's files as a user's disk may hold them: settings, history, a pruning journal,
// and single history records. Each file is written into a private folder and read through the
// store itself, so the size checks and the recovery paths run as they do in the application.
#include "FuzzTargets.hpp"

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/FileError.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Base/JsonObjectReader.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/Utf8.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Store/VellDataStore.hpp"
#include "Store/VellSettings.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vell::Fuzz {

namespace {

namespace fs = std::filesystem;

// Runs posted jobs on the thread that waits for a task, sleeping while there are none: a wait
// that spun on yield took a tenth of the store targets' time and competed with the store's thread.
class WaitingExecutor final : public Executor {
  public:
    void post(Job job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    // Runs one job, waiting up to a millisecond for one; false when none came.
    bool runOne(bool wait) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            if (wait) ready_.wait_for(lock, std::chrono::milliseconds(1), [this] { return !jobs_.empty(); });
            if (jobs_.empty()) return false;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
};

// Runs a store task to its end on this thread; the store's own queue does the work. The executor
// lives as long as the process: the store's thread can still post a job for the task's own
// work after the task ended, and that job then runs with the next task.
template <typename T> T runTask(Task<T> task) {
    static WaitingExecutor executor;
    task.start(executor);
    while (!task.isDone())
        executor.runOne(true);
    while (executor.runOne(false)) {
    }
    return task.result();
}

// One store for the process; each input starts from an emptied folder.
struct StoreFolder {
    fs::path folder = freshFolder("store");
    std::shared_ptr<VellDataStore> store = VellDataStore::create(folder);

    void empty() const {
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove_all(entry.path());
    }
};

StoreFolder& storeFolder() {
    static StoreFolder shared;
    return shared;
}

std::string encodeHistory(const std::vector<TranscriptRecord>& records) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const TranscriptRecord& record : records)
        array.push_back(record.encode().value());
    return writeJson(array, {.sortKeys = true});
}

// The history as the store keeps it: newest first, equal dates in file order.
std::vector<TranscriptRecord> newestFirst(std::vector<TranscriptRecord> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.createdAt() > b.createdAt(); });
    return records;
}

std::optional<std::vector<TranscriptRecord>> decodeHistoryBytes(std::string_view text) {
    try {
        const nlohmann::json json = parseJson(text);
        if (!json.is_array()) return std::nullopt;
        return newestFirst(JsonArrayReader(json).mapObjects(&TranscriptRecord::decode));
    } catch (const JsonDecodingError&) {
        return std::nullopt;
    }
}

TranscriptRecord sampleRecord(const char* id, const char* text, double createdAt) {
    TranscriptRecord::Fields fields;
    fields.id = *Uuid::parse(id);
    fields.text = text;
    fields.createdAt = createdAt;
    fields.qualityID = "parakeet-tdt-0.6b-v2";
    fields.durationMilliseconds = 1200;
    fields.transcriptionMilliseconds = 180;
    return TranscriptRecord(std::move(fields));
}

const std::vector<TranscriptRecord>& goodHistory() {
    static const std::vector<TranscriptRecord> records = {
        sampleRecord("6B1F1C8E-2D7A-4E55-9C39-0E1B7F6A5D01", "the backup's newer entry", 7.5e8),
        sampleRecord("6B1F1C8E-2D7A-4E55-9C39-0E1B7F6A5D02", "the backup's older entry", 7.0e8),
    };
    return records;
}

// settings.json: the store loads it or refuses it with a decoding error (the file stays). What
// loads saves and loads back as the same record, and a second save writes the same bytes.
void settings(const std::uint8_t* data, std::size_t size) {
    StoreFolder& shared = storeFolder();
    shared.empty();
    const fs::path file = shared.store->settingsURL();
    writeBytes(file, bytes(data, size));
    std::optional<VellSettings> loaded;
    try {
        loaded = runTask(shared.store->loadSettings());
    } catch (const JsonDecodingError&) {
        VELL_FUZZ_CHECK(readBytes(file) == bytes(data, size));
        return;
    }
    runTask(shared.store->saveSettings(*loaded));
    const std::string saved = readBytes(file);
    VELL_FUZZ_CHECK(isValidUtf8(saved));
    const VellSettings again = runTask(shared.store->loadSettings());
    VELL_FUZZ_CHECK(again == *loaded);
    runTask(shared.store->saveSettings(again));
    VELL_FUZZ_CHECK(readBytes(file) == saved);
}

// One history record as its own JSON object: what decodes encodes to text that decodes to the
// same record, and encoding is stable.
void transcriptRecord(const std::uint8_t* data, std::size_t size) {
    std::optional<TranscriptRecord> record;
    try {
        const nlohmann::json json = parseJsonObject(bytes(data, size));
        record = TranscriptRecord::decode(JsonObjectReader(json));
    } catch (const JsonDecodingError&) {
        return;
    }
    const std::string text = writeJson(record->encode().value(), {.sortKeys = true});
    VELL_FUZZ_CHECK(isValidUtf8(text));
    const nlohmann::json again = parseJsonObject(text);
    const TranscriptRecord decoded = TranscriptRecord::decode(JsonObjectReader(again));
    VELL_FUZZ_CHECK(decoded == *record);
    VELL_FUZZ_CHECK(writeJson(decoded.encode().value(), {.sortKeys = true}) == text);
}

// history.json beside a good backup. A history that decodes is read as it is, newest first; one
// that does not is kept byte for byte as a quarantined copy and replaced by the backup, with the
// recovery notice raised. Either way, reading again gives the same history and nothing is lost.
void history(const std::uint8_t* data, std::size_t size) {
    StoreFolder& shared = storeFolder();
    shared.empty();
    const std::string_view input = bytes(data, size);
    writeBytes(shared.store->historyBackupURL(), encodeHistory(goodHistory()));
    writeBytes(shared.store->historyURL(), input);
    shared.store->setRecoveryNotificationPending(false);

    const std::vector<TranscriptRecord> read = runTask(shared.store->history());
    const std::optional<std::vector<TranscriptRecord>> expected = decodeHistoryBytes(input);
    if (expected) {
        VELL_FUZZ_CHECK(read == *expected);
        VELL_FUZZ_CHECK(!shared.store->takeHistoryRecoveryNotification());
        VELL_FUZZ_CHECK(readBytes(shared.store->historyURL()) == input);
    } else {
        VELL_FUZZ_CHECK(read == goodHistory());
        VELL_FUZZ_CHECK(shared.store->takeHistoryRecoveryNotification());
        std::vector<fs::path> quarantined;
        for (const auto& entry : fs::directory_iterator(shared.folder))
            if (entry.path().filename().string().starts_with("history-corrupt-"))
                quarantined.push_back(entry.path());
        VELL_FUZZ_CHECK(quarantined.size() == 1);
        VELL_FUZZ_CHECK(readBytes(quarantined.front()) == input);
    }
    VELL_FUZZ_CHECK(runTask(shared.store->history()) == read);

    // An ordinary write keeps what was read and puts the new entry first.
    const TranscriptRecord added = sampleRecord("6B1F1C8E-2D7A-4E55-9C39-0E1B7F6A5DFF", "added", 9.0e8);
    if (std::none_of(read.begin(), read.end(), [&](const auto& r) { return r.id() == added.id(); })) {
        runTask(shared.store->appendTranscript(added, std::nullopt));
        const std::vector<TranscriptRecord> after = runTask(shared.store->history());
        VELL_FUZZ_CHECK(after.size() == read.size() + 1);
        VELL_FUZZ_CHECK(std::find(after.begin(), after.end(), added) != after.end());
    }
}

// history-pruning.json left by an interrupted shrinking change, beside a good history. A journal
// that decodes becomes the history and its backup and is then removed; one that does not is kept
// aside byte for byte and its change dropped, leaving the history as it was.
void pruningJournal(const std::uint8_t* data, std::size_t size) {
    StoreFolder& shared = storeFolder();
    shared.empty();
    const std::string_view input = bytes(data, size);
    const std::string good = encodeHistory(goodHistory());
    const fs::path journal = shared.folder / "history-pruning.json";
    writeBytes(shared.store->historyURL(), good);
    writeBytes(shared.store->historyBackupURL(), good);
    writeBytes(journal, input);
    (void)shared.store->takeHistoryRecoveryNotices();

    const std::optional<std::vector<TranscriptRecord>> expected = decodeHistoryBytes(input);
    const std::vector<TranscriptRecord> read = runTask(shared.store->history());
    VELL_FUZZ_CHECK(!fs::exists(journal));
    const std::vector<HistoryRecoveryNotice> notices = shared.store->takeHistoryRecoveryNotices();
    if (!expected) {
        VELL_FUZZ_CHECK(read == goodHistory());
        VELL_FUZZ_CHECK(readBytes(shared.store->historyURL()) == good);
        VELL_FUZZ_CHECK(readBytes(shared.store->historyBackupURL()) == good);
        VELL_FUZZ_CHECK(notices.size() == 1);
        VELL_FUZZ_CHECK(notices.front().kind == HistoryRecoveryNotice::Kind::pruningDropped);
        VELL_FUZZ_CHECK(readBytes(notices.front().keptAs) == input);
        return;
    }
    VELL_FUZZ_CHECK(notices.empty());
    VELL_FUZZ_CHECK(read == *expected);
    const std::string written = readBytes(shared.store->historyURL());
    VELL_FUZZ_CHECK(written == encodeHistory(read));
    VELL_FUZZ_CHECK(readBytes(shared.store->historyBackupURL()) == written);
}

} // namespace

std::vector<Target> storeTargets() {
    return {
        {"settings", settings},
        {"transcript-record", transcriptRecord},
        {"history", history},
        {"pruning-journal", pruningJournal},
    };
}

} // namespace vell::Fuzz
