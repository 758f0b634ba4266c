#include "DataStoreTestSupport.hpp"

#include "Base/FileError.hpp"
#include "Store/VellDataStoreError.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace vell {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr std::size_t kLimit = VellDataStore::maximumHistoryBytes;

class HistoryState : public ::testing::Test {
  protected:
    TemporaryFolder home;
    ScopedEnvironment environment{
        {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}}};
    std::shared_ptr<VellDataStore> store = VellDataStore::create();
    fs::path folder = store->directory();
    fs::path historyFile = folder / "history.json";
    fs::path backupFile = folder / "history-backup.json";
    fs::path journalFile = folder / "history-pruning.json";

    // Three records, newest first "c", "b", "a", written through the store.
    void seedThree() {
        runTask(store->appendTranscript(makeRecord("a", 100), std::nullopt));
        runTask(store->appendTranscript(makeRecord("b", 200), std::nullopt));
        runTask(store->appendTranscript(makeRecord("c", 300), std::nullopt));
    }

    std::vector<TranscriptRecord> history() { return runTask(store->history()); }

    int fileErrorOf(Task<std::vector<TranscriptRecord>> task) {
        try {
            runTask(std::move(task));
        } catch (const FileError& error) {
            return error.errorNumber();
        }
        ADD_FAILURE() << "expected a file error";
        return 0;
    }
};

TEST_F(HistoryState, EmptyHistoryCreatesNoFileAndFirstAppendWritesBackupAndHistoryAlike) {
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(store->historyRevision(), 0u);

    const auto first = makeRecord("hello world", 10);
    EXPECT_EQ(runTask(store->appendTranscript(first, 500)), first);
    EXPECT_EQ(store->historyRevision(), 1u);
    EXPECT_EQ(readFile(historyFile), readFile(backupFile));
    const std::string bytes = readFile(historyFile);
    EXPECT_EQ(bytes.front(), '[');
    EXPECT_EQ(bytes.back(), ']');
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_LT(bytes.find("\"application\""), bytes.find("\"createdAt\"")); // keys sorted
    EXPECT_EQ(history(), std::vector<TranscriptRecord>{first});
}

TEST_F(HistoryState, OrdinaryWriteBacksUpThePreviousBytesAndOrdersNewestFirst) {
    seedThree();
    const std::string beforeLast = readFile(historyFile);
    runTask(store->appendTranscript(makeRecord("older but appended last", 50), std::nullopt));
    EXPECT_EQ(readFile(backupFile), beforeLast);
    // First in the file, sorted into its place when read.
    EXPECT_LT(readFile(historyFile).find("older but appended last"), readFile(historyFile).find("\"c\""));
    EXPECT_EQ(texts(history()), (std::vector<std::string>{"c", "b", "a", "older but appended last"}));

    // Equal dates keep their order in the file.
    runTask(store->clearHistory());
    runTask(store->appendTranscript(makeRecord("first", 7), std::nullopt));
    runTask(store->appendTranscript(makeRecord("second", 7), std::nullopt));
    EXPECT_EQ(texts(history()), (std::vector<std::string>{"second", "first"}));
}

TEST_F(HistoryState, DuplicateIdReturnsTheStoredRecordAndWritesNothing) {
    const auto stored = makeRecord("original", 10);
    runTask(store->appendTranscript(stored, std::nullopt));
    const auto revision = store->historyRevision();
    const auto bytes = readFile(historyFile);
    const auto again = runTask(store->appendTranscript(makeRecord("different text", 99, stored.id()), 1));
    EXPECT_EQ(again, stored);
    EXPECT_EQ(store->historyRevision(), revision);
    EXPECT_EQ(readFile(historyFile), bytes);
}

TEST_F(HistoryState, RetentionLimitsPruneThroughTheJournal) {
    struct Case {
        std::optional<std::int64_t> limit;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {3, {"new", "c", "b"}},
        {0, {"new"}},
        {-5, {"new"}},
        {4, {"new", "c", "b", "a"}},
        {std::nullopt, {"new", "c", "b", "a"}},
    };
    for (const Case& c : cases) {
        runTask(store->clearHistory());
        seedThree();
        const auto revision = store->historyRevision();
        runTask(store->appendTranscript(makeRecord("new", 400), c.limit));
        EXPECT_EQ(texts(history()), c.expected) << (c.limit ? std::to_string(*c.limit) : "none");
        EXPECT_EQ(store->historyRevision(), revision + 1);
        EXPECT_FALSE(fs::exists(journalFile));
        if (c.expected.size() < 4) {
            EXPECT_EQ(readFile(backupFile), readFile(historyFile)); // pruned
        }
    }
}

TEST_F(HistoryState, TrimUpdateAndDelete) {
    // Trimming to nothing reads nothing: even a damaged history is left alone.
    history();
    writeFile(historyFile, "{}");
    runTask(store->trimHistory(std::nullopt));
    EXPECT_EQ(readFile(historyFile), "{}");
    EXPECT_TRUE(quarantinedCopies(folder).empty());
    fs::remove(historyFile);

    for (int i = 1; i <= 5; ++i)
        runTask(store->appendTranscript(makeRecord("r" + std::to_string(i), i), std::nullopt));
    runTask(store->trimHistory(1));
    EXPECT_EQ(texts(history()), std::vector<std::string>{"r5"});
    runTask(store->appendTranscript(makeRecord("r6", 6), std::nullopt));
    runTask(store->trimHistory(0)); // below 2 means 1
    EXPECT_EQ(texts(history()), std::vector<std::string>{"r6"});

    seedThree();
    const auto list = history();
    const auto revision = store->historyRevision();
    EXPECT_EQ(runTask(store->updateTranscript(Uuid::random(), "x")), std::nullopt);
    runTask(store->deleteTranscript(Uuid::random()));
    EXPECT_EQ(store->historyRevision(), revision);

    const auto edited = runTask(store->updateTranscript(list[1].id(), "  edited  "));
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->text(), "  edited  ");
    EXPECT_EQ(edited->formattedText(), "  edited  ");
    EXPECT_EQ(edited->rawText(), list[1].rawText());
    EXPECT_TRUE(edited->wasManuallyEdited());
    EXPECT_EQ(edited->createdAt(), list[1].createdAt());
    EXPECT_EQ(history()[1], *edited);

    runTask(store->deleteTranscript(list[0].id()));
    EXPECT_EQ(history().size(), list.size() - 1);
    EXPECT_EQ(readFile(backupFile), readFile(historyFile));
}

TEST_F(HistoryState, LeftoverJournalIsCompletedByTheNextRead) {
    seedThree();
    const auto stored = history();
    // A crash right after the journal write of a prune that keeps the newest record.
    runTask(store->clearHistory());
    const std::vector<TranscriptRecord> kept{stored[0]};
    runTask(store->appendTranscript(stored[0], std::nullopt));
    const std::string journal = readFile(historyFile);
    for (const auto& r : {stored[2], stored[1]})
        runTask(store->appendTranscript(r, std::nullopt));
    writeFile(journalFile, journal);
    writeFile(folder / "history-corrupt-4C3A5F8E-0000-4000-8000-000000000001.json", "{}");
    writeFile(folder / "history-corrupt-4C3A5F8E-0000-4000-8000-000000000002.json", "[");

    auto fresh = VellDataStore::create(); // a new run of the application
    auto changes = fresh->historyChanges();
    EXPECT_EQ(runTask(fresh->history()), kept);
    EXPECT_FALSE(fs::exists(journalFile));
    EXPECT_EQ(readFile(historyFile), journal);
    EXPECT_EQ(readFile(backupFile), journal);
    EXPECT_EQ(quarantinedCopies(folder).size(), 2u); // damaged files the user was told of stay
    EXPECT_EQ(changes.tryNext(), 1u);
    EXPECT_EQ(runTask(fresh->history()), kept); // nothing more to do
    EXPECT_EQ(changes.tryNext(), std::nullopt);
}

TEST_F(HistoryState, DamagedJournalIsKeptAsideAndItsChangeDropped) {
    // Written atomically by the store, so a damaged journal was damaged on the disk. The history
    // beside it is whole, either before or after the change: it stays, and nothing waits for a
    // hand to remove the journal.
    for (const std::string& damaged : {std::string("[{]"), std::string("{}"), std::string(kLimit + 1, '[')}) {
        SCOPED_TRACE(damaged.substr(0, 4));
        runTask(store->clearHistory());
        seedThree();
        const std::string before = readFile(historyFile);
        writeFile(journalFile, damaged);
        const auto revision = store->historyRevision();

        EXPECT_EQ(texts(history()), (std::vector<std::string>{"c", "b", "a"}));
        EXPECT_EQ(readFile(historyFile), before);
        EXPECT_FALSE(fs::exists(journalFile));
        const auto copies = quarantinedCopies(folder);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFile(folder / copies[0]), damaged);
        EXPECT_EQ(store->historyRevision(), revision);

        const auto notices = store->takeHistoryRecoveryNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], (HistoryRecoveryNotice{HistoryRecoveryNotice::Kind::pruningDropped, journalFile,
                                                     folder / copies[0], std::nullopt}));
        EXPECT_FALSE(store->recoveryNotificationPending()); // nothing was restored
        EXPECT_TRUE(store->takeHistoryRecoveryNotices().empty());

        // The history works on: a deletion goes through its own journal.
        runTask(store->deleteTranscript(history()[1].id()));
        EXPECT_EQ(texts(history()), (std::vector<std::string>{"c", "a"}));
    }
}

TEST_F(HistoryState, DamagedHistoryIsQuarantinedAndRestoredFromTheBackupAndToldOnce) {
    int round = 0;
    for (const std::string& damaged :
         {std::string(), std::string("{}"), std::string("[{\"id\":\"not-a-uuid\"}]"), std::string("[1,")}) {
        runTask(store->clearHistory());
        seedThree();
        const auto good = history();
        const auto backupRecords = good.size() - 1; // the backup is one change behind
        writeFile(historyFile, damaged);
        const auto revision = store->historyRevision();
        auto changes = store->historyChanges();

        const auto restored = history();
        EXPECT_EQ(restored.size(), backupRecords);
        EXPECT_EQ(restored, std::vector<TranscriptRecord>(good.begin() + 1, good.end()));
        const auto copies = quarantinedCopies(folder);
        ASSERT_EQ(copies.size(), 1u) << damaged;
        EXPECT_EQ(copies[0].size(), std::string("history-corrupt-").size() + 36 + 5);
        EXPECT_TRUE(Uuid::parse(copies[0].substr(16, 36)));
        EXPECT_EQ(copies[0].substr(16, 36), Uuid::parse(copies[0].substr(16, 36))->string()); // upper case
        EXPECT_EQ(readFile(folder / copies[0]), damaged);
        EXPECT_EQ(store->historyRevision(), revision + 1);
        EXPECT_EQ(changes.tryNext(), revision + 1);

        // Told once, through whichever is taken first: a saved dictation's flag, or the notice of
        // a history view, which says which file was damaged and where its copy is.
        if (round++ % 2 == 0) {
            EXPECT_TRUE(store->takeHistoryRecoveryNotification());
            EXPECT_FALSE(store->takeHistoryRecoveryNotification());
            EXPECT_TRUE(store->takeHistoryRecoveryNotices().empty());
        } else {
            const auto notices = store->takeHistoryRecoveryNotices();
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0], (HistoryRecoveryNotice{HistoryRecoveryNotice::Kind::restoredFromBackup,
                                                         historyFile, folder / copies[0], std::nullopt}));
            EXPECT_FALSE(store->takeHistoryRecoveryNotification());
        }
        EXPECT_EQ(history(), restored); // repaired: no second recovery
        EXPECT_EQ(quarantinedCopies(folder).size(), 1u);
    }
    // The copy outlives later changes, automatic trims included; clearing the history removes it.
    runTask(store->trimHistory(1));
    EXPECT_EQ(quarantinedCopies(folder).size(), 1u);
    runTask(store->clearHistory());
    EXPECT_TRUE(quarantinedCopies(folder).empty());
}

TEST_F(HistoryState, DamagedWithoutUsableBackupIsKeptAsideAndHistoryStartsEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> backup; // none: no backup file
    };
    const std::vector<Case> cases = {
        {"no backup", std::nullopt},
        {"undecodable backup", "[{\"id\":1}]"},
        {"oversized backup", std::string(kLimit + 1, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(store->clearHistory());
        seedThree();
        writeFile(historyFile, "{}");
        fs::remove(backupFile);
        if (c.backup) writeFile(backupFile, *c.backup);
        const auto revision = store->historyRevision();

        EXPECT_TRUE(history().empty());
        EXPECT_EQ(store->historyRevision(), revision + 1);
        EXPECT_FALSE(fs::exists(historyFile));
        EXPECT_FALSE(fs::exists(backupFile));
        const auto notices = store->takeHistoryRecoveryNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].kind, HistoryRecoveryNotice::Kind::startedEmpty);
        EXPECT_EQ(notices[0].damagedFile, historyFile);
        EXPECT_EQ(notices[0].keptAs.parent_path(), folder);
        EXPECT_EQ(readFile(notices[0].keptAs), "{}");
        ASSERT_EQ(notices[0].backupKeptAs.has_value(), c.backup.has_value());
        if (c.backup) {
            EXPECT_EQ(readFile(*notices[0].backupKeptAs), *c.backup);
        }
        EXPECT_EQ(quarantinedCopies(folder).size(), c.backup ? 2u : 1u);
        EXPECT_FALSE(store->recoveryNotificationPending()); // nothing was restored

        // A working history again, and the kept files stay through its changes.
        runTask(store->appendTranscript(makeRecord("x", 1), std::nullopt));
        runTask(store->appendTranscript(makeRecord("y", 2), 1));
        EXPECT_EQ(texts(history()), std::vector<std::string>{"y"});
        EXPECT_EQ(quarantinedCopies(folder).size(), c.backup ? 2u : 1u);
        EXPECT_TRUE(store->takeHistoryRecoveryNotices().empty());
    }
    runTask(store->clearHistory());
    EXPECT_TRUE(quarantinedCopies(folder).empty());
}

// The observer hears of each recovery when it happens, whoever takes its notice later: a record
// of it does not depend on anyone telling the user. It runs outside the store's notice lock, so it
// may take the notices itself.
TEST_F(HistoryState, TheRecoveryObserverHearsOfEachRecoveryAsItHappens) {
    std::mutex mutex;
    std::vector<HistoryRecoveryNotice> heard;
    store->setRecoveryObserver([&](const HistoryRecoveryNotice& notice) {
        std::lock_guard lock(mutex);
        heard.push_back(notice);
    });
    seedThree();
    writeFile(journalFile, "[{]");
    history();
    writeFile(historyFile, "{}");
    history();
    // A saved dictation took the restore's notice: it was heard all the same.
    EXPECT_TRUE(store->takeHistoryRecoveryNotification());
    writeFile(historyFile, "[1,");
    fs::remove(backupFile);
    history();
    {
        std::lock_guard lock(mutex);
        std::vector<HistoryRecoveryNotice::Kind> kinds;
        for (const HistoryRecoveryNotice& notice : heard)
            kinds.push_back(notice.kind);
        EXPECT_EQ(kinds,
                  (std::vector<HistoryRecoveryNotice::Kind>{HistoryRecoveryNotice::Kind::pruningDropped,
                                                            HistoryRecoveryNotice::Kind::restoredFromBackup,
                                                            HistoryRecoveryNotice::Kind::startedEmpty}));
        EXPECT_EQ(heard[2].damagedFile, historyFile);
        EXPECT_EQ(readFile(heard[2].keptAs), "[1,");
    }
    EXPECT_EQ(store->takeHistoryRecoveryNotices().size(), 2u) << "the journal's and the empty start's";

    std::vector<HistoryRecoveryNotice> taken;
    store->setRecoveryObserver(
        [&](const HistoryRecoveryNotice&) { taken = store->takeHistoryRecoveryNotices(); });
    runTask(store->appendTranscript(makeRecord("a", 100), std::nullopt));
    writeFile(historyFile, "{}");
    history();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind, HistoryRecoveryNotice::Kind::restoredFromBackup);
    EXPECT_FALSE(store->recoveryNotificationPending());
}

// A history of more than a few kilobytes goes through the parser for large documents: the same
// records come back, a repeated key keeps its last value, and what the small path refuses is
// damage here too.
TEST_F(HistoryState, LargeHistoryReadsWithTheSameStrictChecks) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"unchanged", "", "", false},
        {"repeated key", "\"wasManuallyEdited\":false}", "\"wasManuallyEdited\":false,\"text\":\"later\"}",
         false},
        {"number for a Bool", "\"wasAutoPasted\":true", "\"wasAutoPasted\":1", true},
        {"fraction for an integer", "\"durationMilliseconds\":1200", "\"durationMilliseconds\":1200.5", true},
        {"ill-formed UTF-8", "bbbb",
         "b\xff\xfe"
         "b",
         true},
        {"lone surrogate", "bbbb", "b\\udc00b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(store->clearHistory());
        runTask(store->appendTranscript(makeRecord(std::string(20000, 'a'), 100), std::nullopt));
        runTask(store->appendTranscript(makeRecord(std::string(20000, 'b') + "\u00e9/", 200), std::nullopt));
        std::string bytes = readFile(historyFile);
        ASSERT_GT(bytes.size(), 32u * 1024);
        if (!c.from.empty()) {
            const auto at = bytes.find(c.from); // in the newest record, which comes first
            ASSERT_NE(at, std::string::npos);
            bytes.replace(at, c.from.size(), c.to);
        }
        writeFile(historyFile, bytes);

        const auto records = history();
        if (c.damaged) {
            EXPECT_EQ(texts(records), std::vector<std::string>{std::string(20000, 'a')}); // the backup
            EXPECT_EQ(quarantinedCopies(folder).size(), 1u);
            EXPECT_TRUE(store->takeHistoryRecoveryNotification());
        } else {
            const std::string newest =
                c.to.find("later") != std::string::npos ? "later" : std::string(20000, 'b') + "\u00e9/";
            EXPECT_EQ(texts(records), (std::vector<std::string>{newest, std::string(20000, 'a')}));
            EXPECT_TRUE(quarantinedCopies(folder).empty());
        }
    }
}

// A history over the limit is damage like one that cannot be decoded: it is never read, it is
// kept aside whole, the backup takes its place and saving goes on.
TEST_F(HistoryState, HistoryOverTheLimitIsKeptAsideUnreadAndTheBackupRestored) {
    runTask(store->history()); // creates the folder
    {
        std::string padded = "[" + std::string(kLimit - 2, ' ') + "]";
        ASSERT_EQ(padded.size(), kLimit);
        writeFile(historyFile, padded);
        EXPECT_TRUE(history().empty()) << "the limit itself is read";
        EXPECT_TRUE(quarantinedCopies(folder).empty());
    }
    runTask(store->clearHistory());
    seedThree();
    const std::string goodBackup = readFile(backupFile);
    // One byte over; sparse, so it costs no disk. Its first bytes mark it as this file.
    writeFile(historyFile, "[{\"marker\":1}");
    ASSERT_EQ(::truncate(historyFile.c_str(), static_cast<off_t>(kLimit + 1)), 0);
    struct stat before {};
    ASSERT_EQ(::stat(historyFile.c_str(), &before), 0);
    const auto revision = store->historyRevision();

    EXPECT_EQ(texts(history()), (std::vector<std::string>{"b", "a"})) << "the backup, one write behind";
    EXPECT_EQ(store->historyRevision(), revision + 1);
    const auto copies = quarantinedCopies(folder);
    ASSERT_EQ(copies.size(), 1u);
    struct stat kept {};
    ASSERT_EQ(::stat((folder / copies[0]).c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, before.st_ino) << "the file itself, whole";
    EXPECT_EQ(static_cast<std::size_t>(kept.st_size), kLimit + 1);
    EXPECT_EQ(readFile(backupFile), goodBackup) << "the good backup is never lost";
    const auto notices = store->takeHistoryRecoveryNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (HistoryRecoveryNotice{HistoryRecoveryNotice::Kind::restoredFromBackup, historyFile,
                                                 folder / copies[0], std::nullopt}));

    // Saving works again, and the kept file stays until the history is cleared.
    runTask(store->appendTranscript(makeRecord("after", 400), std::nullopt));
    EXPECT_EQ(texts(history()), (std::vector<std::string>{"after", "b", "a"}));
    EXPECT_EQ(quarantinedCopies(folder).size(), 1u);

    // Over the limit with no backup: kept aside too, and the history starts again empty.
    fs::remove(backupFile);
    writeFile(historyFile, "");
    ASSERT_EQ(::truncate(historyFile.c_str(), static_cast<off_t>(kLimit + 1)), 0);
    EXPECT_TRUE(history().empty());
    const auto empty = store->takeHistoryRecoveryNotices();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].kind, HistoryRecoveryNotice::Kind::startedEmpty);
    EXPECT_EQ(fs::file_size(empty[0].keptAs), kLimit + 1);
    runTask(store->appendTranscript(makeRecord("again", 500), std::nullopt));
    EXPECT_EQ(texts(history()), std::vector<std::string>{"again"});
    runTask(store->clearHistory());
    EXPECT_FALSE(fs::exists(historyFile));
    EXPECT_TRUE(quarantinedCopies(folder).empty());
}

// No history file is read through a symbolic link: a link is damage, kept aside itself (the
// file it names is neither read nor touched), and the history goes on as for any damage.
TEST_F(HistoryState, LinkedHistoryFilesAreKeptAsideAndNeverReadThrough) {
    TemporaryFolder outside;
    const fs::path target = outside.path() / "elsewhere.json";
    struct Case {
        const char* name;
        fs::path link;
        bool backupUsable;
        std::vector<std::string> expected;
        HistoryRecoveryNotice::Kind kind;
    };
    const std::vector<Case> cases = {
        {"history, good backup",
         historyFile,
         true,
         {"b", "a"},
         HistoryRecoveryNotice::Kind::restoredFromBackup},
        {"history, no backup", historyFile, false, {}, HistoryRecoveryNotice::Kind::startedEmpty},
        {"backup of a damaged history", backupFile, false, {}, HistoryRecoveryNotice::Kind::startedEmpty},
        {"journal", journalFile, true, {"c", "b", "a"}, HistoryRecoveryNotice::Kind::pruningDropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(store->clearHistory());
        seedThree();
        if (!c.backupUsable) fs::remove(backupFile);
        if (c.link == backupFile) writeFile(historyFile, "{}");
        // A valid history out there: following the link would read it.
        const std::string foreign = "[" + makeRecord("outside", 900).encode().value().dump() + "]";
        writeFile(target, foreign);
        fs::remove(c.link);
        fs::create_symlink(target, c.link);

        EXPECT_EQ(texts(history()), c.expected);
        const auto notices = store->takeHistoryRecoveryNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].kind, c.kind);
        const fs::path keptLink = c.link == backupFile ? *notices[0].backupKeptAs : notices[0].keptAs;
        EXPECT_TRUE(fs::is_symlink(keptLink)) << "the link itself is kept";
        EXPECT_EQ(fs::read_symlink(keptLink), target);
        EXPECT_EQ(readFile(target), foreign) << "what it names is left alone";
        EXPECT_FALSE(fs::is_symlink(c.link));
        runTask(store->appendTranscript(makeRecord("new", 1000), 2));
        EXPECT_EQ(texts(history()).front(), "new");
        for (const fs::path& file : {historyFile, backupFile})
            EXPECT_EQ(readFile(file).find("outside"), std::string::npos) << file;
    }
}

TEST_F(HistoryState, AppendPastTheLimitFailsAndLeavesEveryFile) {
    // One entry of about 31.4 MiB (its text is stored twice, as text and raw text), then one more
    // entry that cannot fit.
    runTask(store->appendTranscript(makeRecord(std::string(15'700 << 10, 'w'), 1), std::nullopt));
    const std::string chunk(800 << 10, 'w');
    ASSERT_LE(fs::file_size(historyFile), kLimit);
    const std::string history = readFile(historyFile);
    const std::string backup = readFile(backupFile);
    const auto revision = store->historyRevision();

    try {
        runTask(store->appendTranscript(makeRecord(chunk, 99), std::nullopt));
        FAIL() << "expected the write to be refused";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EFBIG);
    }
    // The pruned path refuses the same way.
    EXPECT_THROW(runTask(store->appendTranscript(makeRecord(chunk, 99), 1000)), FileError);
    EXPECT_EQ(readFile(historyFile), history);
    EXPECT_EQ(readFile(backupFile), backup);
    EXPECT_FALSE(fs::exists(journalFile));
    EXPECT_EQ(store->historyRevision(), revision);
}

TEST_F(HistoryState, NonRegularHistoryIsAReadErrorNotAHang) {
    runTask(store->history());
    ASSERT_EQ(::mkfifo(historyFile.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fileErrorOf(store->history()), EINVAL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(quarantinedCopies(folder).empty());
    fs::remove(historyFile);
    fs::create_directory(historyFile);
    EXPECT_EQ(fileErrorOf(store->history()), EISDIR);
}

} // namespace
} // namespace vell
