/*
 * Runs the store's settings operations against a real folder under a temporary home and checks
 * what they return together with the bytes, modes and inodes left on disk. The fixture's
 * environment decides where a store puts its data; tests put files, links or folders there
 * directly, then drive the store's tasks to completion. Expected failures arrive as exceptions:
 * JsonDecodingError for content that cannot be decoded, FileError with an errno for a file that
 * cannot be read or written, VellDataStoreError for a refused folder. Order matters where a file
 * is damaged: the load fails first, then the file is set aside, and only then does a save write a
 * new one.
 */
#include "DataStoreTestSupport.hpp"
#include "Support/PrivateMounts.hpp"

#include "Base/FileError.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Store/VellDataStoreError.hpp"
#include "Store/VellSettings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace vell {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits: a directory's 040700 becomes 0700. If lstat fails, the expectation records
// it and the zeroed struct yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class DataStoreSettings : public ::testing::Test {
  protected:
    // Declared before environment, whose initializer reads its path. Destruction runs in reverse,
    // so the environment object goes before the folder it points into.
    TemporaryFolder home;
    // XDG_DATA_HOME is given no value, so the data folder has to be derived from HOME.
    ScopedEnvironment environment{{{"HOME", home.path().string()},
                                   {"XDG_DATA_HOME", std::nullopt},
                                   {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                                   {"XDG_STATE_HOME", (home.path() / ".local/state").string()}}};
    // Spelled out by hand and not asked of a store, so that comparing it with directory() really
    // checks how the path is derived.
    fs::path dataFolder = home.path() / ".local/share/com.vell.app/native";
};

TEST_F(DataStoreSettings, FreshAccountGetsAPrivateFolderAndDefaultsWithoutAFile) {
    auto store = VellDataStore::create();
    EXPECT_EQ(store->directory(), dataFolder);
    EXPECT_FALSE(fs::exists(dataFolder)); // the constructor touches nothing

    EXPECT_EQ(runTask(store->loadSettings()), VellSettings());
    EXPECT_TRUE(fs::is_directory(dataFolder));
    EXPECT_EQ(modeOf(dataFolder), 0700);
    EXPECT_FALSE(fs::exists(dataFolder / "settings.json"));
}

TEST_F(DataStoreSettings, OpenFolderIsMadePrivateAgainOnEveryCall) {
    auto store = VellDataStore::create();
    runTask(store->loadSettings());
    // Loosens the folder behind the store's back. The same store object must notice on its next
    // call, so having prepared the folder once is not enough.
    ASSERT_EQ(::chmod(dataFolder.c_str(), 0755), 0);
    runTask(store->loadSettings());
    EXPECT_EQ(modeOf(dataFolder), 0700);
    ASSERT_EQ(::chmod(dataFolder.c_str(), 0755), 0);
    // Reading the history has to tighten the folder just as loading settings does.
    runTask(store->history());
    EXPECT_EQ(modeOf(dataFolder), 0700);
}

TEST_F(DataStoreSettings, ReadOnlyDataFolderIsReadAndRefusesEveryWrite) {
    test::PrivateMounts mounts;
    // Where private mounts cannot be set up, the test is skipped with the reason and does not
    // fail.
    if (const auto reason = mounts.enter()) GTEST_SKIP() << *reason;
    VellSettings stored;
    stored.shortcut = "Control+Shift+D";
    stored.historyLimit = 100;
    const auto record = makeRecord("kept", 100);
    {
        // The writer lives in its own block, so it is gone before the folder turns read-only and
        // the later reads go through a new store.
        auto writer = VellDataStore::create();
        runTask(writer->saveSettings(stored));
        runTask(writer->appendTranscript(record, std::nullopt));
    }
    // A read-only volume; the mode it carries must not matter either way.
    for (const mode_t mode : {mode_t(0700), mode_t(0755)}) {
        SCOPED_TRACE(mode);
        // The mode has to be set before the mount, because a read-only mount refuses chmod. With
        // 0755 the store cannot tighten the folder to 0700 either, and must still read from it.
        ASSERT_EQ(::chmod(dataFolder.c_str(), mode), 0);
        ASSERT_TRUE(mounts.makeReadOnly(dataFolder)) << std::strerror(errno);
        auto store = VellDataStore::create(); // its queue's thread sees the mount
        // The errno comes back as a value here, not as an exception; a writable folder gives
        // nullopt, as the last line of the test checks.
        EXPECT_EQ(runTask(store->dataFolderWriteError()), EROFS);
        EXPECT_EQ(runTask(store->loadSettings()), stored);
        EXPECT_EQ(runTask(store->history()), std::vector<TranscriptRecord>{record});
        try {
            runTask(store->appendTranscript(makeRecord("lost", 200), std::nullopt));
            ADD_FAILURE() << "a write went through";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), EROFS);
        }
        EXPECT_THROW(runTask(store->saveSettings(VellSettings())), FileError);
        // Must come off before the next round, whose chmod needs a writable folder. MNT_DETACH
        // lets the unmount succeed even if something still holds the folder open.
        ASSERT_EQ(::umount2(dataFolder.c_str(), MNT_DETACH), 0);
    }
    EXPECT_EQ(runTask(VellDataStore::create()->dataFolderWriteError()), std::nullopt);
}

TEST_F(DataStoreSettings, FileInPlaceOfTheFolderIsInvalidStorageRoot) {
    // Only the parents are made as folders, so the last path component is free to be taken by a
    // regular file.
    fs::create_directories(dataFolder.parent_path());
    writeFile(dataFolder, "not a folder");
    auto store = VellDataStore::create();
    try {
        runTask(store->loadSettings());
        FAIL() << "expected invalidStorageRoot";
    } catch (const VellDataStoreError& error) {
        EXPECT_EQ(error.errorCase(), VellDataStoreErrorCase::invalidStorageRoot);
        EXPECT_STREQ(error.what(), "Quendle could not create its private data folder.");
    }
    EXPECT_THROW(runTask(store->saveSettings(VellSettings())), VellDataStoreError);
    EXPECT_THROW(runTask(store->history()), VellDataStoreError);
    EXPECT_THROW(runTask(store->clearHistory()), VellDataStoreError);
    // The refusals must not clear the way by deleting or overwriting the file that is there.
    EXPECT_EQ(readFile(dataFolder), "not a folder");
}

// A folder made inside a folder everyone may write to (the no-home fallback under /tmp) must be
// ours and real: a link or somebody else's folder planted there is refused.
TEST_F(DataStoreSettings, SharedParentFolderRefusesPlantedLinksAndForeignFolders) {
    const fs::path shared = home.path() / "shared-tmp";
    fs::create_directory(shared);
    // World-writable with the sticky bit, as /tmp usually is. Set with chmod because the umask
    // would trim the mode of a newly created directory.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path fallback = shared / ("vell-" + std::to_string(::getuid()));
    const fs::path folder = fallback / "com.vell.app/native";

    { // Made by us: 0700 from the start, then used.
        auto store = VellDataStore::create(folder);
        EXPECT_EQ(runTask(store->loadSettings()), VellSettings());
        EXPECT_EQ(modeOf(fallback), 0700);
        EXPECT_EQ(modeOf(folder), 0700);
        // Frees the path, since the following blocks put something else in the same place.
        fs::remove_all(fallback);
    }
    { // A link planted where the fallback goes.
        const fs::path elsewhere = home.path() / "attacker";
        fs::create_directory(elsewhere);
        // The link leads to a real, empty folder of our own, so the link itself is the only ground
        // for refusal. Had it been followed, com.vell.app would appear in there and the emptiness
        // check would fail.
        fs::create_directory_symlink(elsewhere, fallback);
        auto store = VellDataStore::create(folder);
        EXPECT_THROW(runTask(store->loadSettings()), VellDataStoreError);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        fs::remove(fallback);
    }
    if (::geteuid() == 0) { // only root can hand a folder to another user
        fs::create_directory(fallback);
        // Root could write into this folder regardless of its owner, so the refusal has to come
        // from a check of ownership and not from a permission error.
        ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
        auto store = VellDataStore::create(folder);
        EXPECT_THROW(runTask(store->loadSettings()), VellDataStoreError);
        EXPECT_FALSE(fs::exists(fallback / "com.vell.app"));
    }
}

TEST_F(DataStoreSettings, DamagedSettingsFailAndAreNeverReplaced) {
    auto store = VellDataStore::create();
    runTask(store->loadSettings());
    writeFile(dataFolder / "settings.json", "{}");
    // An empty object is valid: keys that are absent take their defaults.
    EXPECT_EQ(runTask(store->loadSettings()), VellSettings());

    // A wrong top-level type, a truncated object, an empty file, and well-formed JSON whose
    // appearance value is refused. None may fall back to defaults, and each must still be on disk
    // byte for byte after the failed load.
    for (const char* damaged : {"[]", "{\"autoPaste\":", "", "{\"appearance\":\"System\"}"}) {
        writeFile(dataFolder / "settings.json", damaged);
        EXPECT_THROW(runTask(store->loadSettings()), JsonDecodingError) << damaged;
        EXPECT_EQ(readFile(dataFolder / "settings.json"), damaged);
    }
    fs::remove(dataFolder / "settings.json");
    fs::create_directory(dataFolder / "settings.json");
    // A directory cannot be read as a file, so this is a FileError and not a decoding error.
    EXPECT_THROW(runTask(store->loadSettings()), FileError);
}

TEST_F(DataStoreSettings, AFileThatFailedToLoadIsKeptAsideBeforeAnySaveReplacesIt) {
    auto store = VellDataStore::create();
    EXPECT_EQ(runTask(store->loadSettings()), VellSettings());
    EXPECT_EQ(runTask(store->setAsideDamagedSettings()), std::nullopt) << "nothing failed to load";
    const std::string damaged = "{\"autoPaste\": tru";
    writeFile(dataFolder / "settings.json", damaged);
    EXPECT_THROW(runTask(store->loadSettings()), JsonDecodingError);

    // The save keeps the damaged bytes first, exactly once.
    VellSettings changed;
    changed.autoPaste = true;
    // No explicit setAsideDamagedSettings call comes before this: after a failed load, the save
    // itself has to keep the old bytes.
    runTask(store->saveSettings(changed));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dataFolder))
        if (entry.path().filename().string().starts_with("settings-corrupt-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), damaged);
    EXPECT_EQ(modeOf(kept[0]), 0600);
    EXPECT_EQ(runTask(store->loadSettings()), changed);
    EXPECT_EQ(runTask(store->setAsideDamagedSettings()), std::nullopt);

    // One that cannot be read, so not copied either (a FIFO in its place), is never replaced.
    fs::remove(dataFolder / "settings.json");
    // A plain blocking open of a FIFO for reading waits for a writer, so the load has to fail with
    // an error instead of hanging.
    ASSERT_EQ(::mkfifo((dataFolder / "settings.json").c_str(), 0600), 0);
    EXPECT_THROW(runTask(store->loadSettings()), FileError);
    // The save fails because the old content could not be kept first; writing anyway would destroy
    // it.
    EXPECT_THROW(runTask(store->saveSettings(changed)), FileError);
    EXPECT_EQ(fs::status(dataFolder / "settings.json").type(), fs::file_type::fifo);
    // Once it is gone there is nothing to keep, and saving works again.
    fs::remove(dataFolder / "settings.json");
    runTask(store->saveSettings(changed));
    EXPECT_EQ(runTask(store->loadSettings()), changed);
}

// A settings file over the limit, or a symbolic link, is damaged: it is not read (a link is never
// followed), it is renamed aside whole (the link itself), and saving goes on.
TEST_F(DataStoreSettings, OversizedOrLinkedSettingsAreKeptAsideUnread) {
    TemporaryFolder outside;
    const fs::path target = outside.path() / "elsewhere";
    VellSettings foreign;
    foreign.shortcut = "Control+Shift+F";
    const std::string foreignBytes = foreign.encode().value().dump();
    auto store = VellDataStore::create();
    runTask(store->loadSettings());
    const fs::path file = dataFolder / "settings.json";
    struct Case {
        const char* name;
        std::function<void()> plant;
        // The errno that loadSettings must report for what plant puts in place.
        int error;
    };
    const std::vector<Case> cases = {
        {"50 MB",
         [&] {
             writeFile(file, "{}");
             // Extends the two bytes to 50,000,000 with a hole that reads as zeros, so the size is
             // real but takes hardly any disk space.
             ASSERT_EQ(::truncate(file.c_str(), 50'000'000), 0);
         },
         EFBIG},
        {"link out of the folder", [&] { fs::create_symlink(target, file); }, ELOOP},
        {"link inside the folder",
         [&] {
             // The target holds valid settings and sits in the store's own folder, yet the link is
             // refused all the same: where it leads makes no difference.
             writeFile(dataFolder / "mine.json", foreignBytes);
             fs::create_symlink("mine.json", file);
         },
         ELOOP},
        {"dangling link", [&] { fs::create_symlink(outside.path() / "missing", file); }, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Valid settings with a distinctive shortcut: if the link were followed, the load would
        // succeed and reach the failure below instead of throwing ELOOP.
        writeFile(target, foreignBytes);
        fs::remove(file);
        c.plant();
        struct stat planted {};
        // Takes the inode of the link itself, not of its target. A rename keeps that number while
        // a copy would get a new one, which is what the comparison after the move relies on.
        ASSERT_EQ(::lstat(file.c_str(), &planted), 0);
        try {
            runTask(store->loadSettings());
            ADD_FAILURE() << "it was read";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), c.error);
        }
        const std::optional<fs::path> kept = runTask(store->setAsideDamagedSettings());
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->filename().string().starts_with("settings-corrupt-"));
        EXPECT_EQ(kept->parent_path(), dataFolder);
        struct stat moved {};
        ASSERT_EQ(::lstat(kept->c_str(), &moved), 0);
        EXPECT_EQ(moved.st_ino, planted.st_ino) << "renamed, not copied";
        struct stat left {};
        // Checked with lstat because fs::exists follows links and would call a dangling link
        // absent even if it were still there.
        EXPECT_NE(::lstat(file.c_str(), &left), 0) << "nothing is left in its place";
        EXPECT_EQ(readFile(target), foreignBytes) << "what a link names is never touched";

        VellSettings changed;
        changed.autoPaste = true;
        runTask(store->saveSettings(changed));
        EXPECT_FALSE(fs::is_symlink(file));
        EXPECT_EQ(runTask(store->loadSettings()), changed);
        EXPECT_EQ(readFile(target), foreignBytes);
        fs::remove(*kept);
    }
}

TEST_F(DataStoreSettings, SaveWritesCompactSortedJsonThatLoadsBack) {
    auto store = VellDataStore::create();
    VellSettings settings;
    settings.shortcut = "Control+Option+Space";
    // No limit has to be written as an explicit null. If the key were left out, loading would give
    // it the default value.
    settings.historyLimit = std::nullopt;
    settings.personalVocabulary = {"Quendle", "a/b"};
    EXPECT_EQ(runTask(store->saveSettings(settings)), settings);

    const std::string bytes = readFile(dataFolder / "settings.json");
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_EQ(bytes.find(": "), std::string::npos);
    EXPECT_NE(bytes.find("\"historyLimit\":null"), std::string::npos);
    // The slash in "a/b" is escaped, so the file holds the four characters a, backslash, slash, b.
    EXPECT_NE(bytes.find("a\\/b"), std::string::npos);
    EXPECT_LT(bytes.find("\"appearance\""), bytes.find("\"autoPaste\""));
    // find returns npos, the largest size_t, for a missing key, so a result below size() proves
    // the key is present.
    EXPECT_LT(bytes.find("\"wordReplacements\""), bytes.size());
    EXPECT_LT(bytes.find("\"autoStopAfterSilence\""), bytes.find("\"cancelShortcut\""));
    EXPECT_EQ(runTask(store->loadSettings()), settings);
    EXPECT_EQ(store->historyRevision(), 0u); // settings writes are no history change
}

TEST_F(DataStoreSettings, ResetRemovesTheWholeFolderAndLoadRecreatesIt) {
    auto store = VellDataStore::create();
    runTask(store->resetUserData()); // nothing there yet: no error, nothing created
    EXPECT_FALSE(fs::exists(dataFolder));

    runTask(store->saveSettings(VellSettings()));
    runTask(store->appendTranscript(makeRecord("kept until reset", 10), std::nullopt));
    // Files that neither saveSettings nor appendTranscript wrote: the reset removes the folder
    // with everything in it, not just the settings and history.
    fs::create_directories(dataFolder / "legal");
    writeFile(dataFolder / "legal/acceptance.json", "{}");
    fs::create_directories(dataFolder / "models/whisper-small");
    const auto revision = store->historyRevision();
    // Set by hand to show that a reset clears the disk only. The revision and this flag belong to
    // the store object and stay as they were.
    store->setRecoveryNotificationPending(true);

    runTask(store->resetUserData());
    EXPECT_FALSE(fs::exists(dataFolder));
    EXPECT_EQ(store->historyRevision(), revision);
    EXPECT_TRUE(store->recoveryNotificationPending());

    // The same store object goes on working after the reset: its next call makes the folder again,
    // private as before.
    EXPECT_EQ(runTask(store->loadSettings()), VellSettings());
    EXPECT_EQ(modeOf(dataFolder), 0700);
    EXPECT_TRUE(runTask(store->history()).empty());
}

// What a quitting application waits for: a save on the queue whose caller is not waiting on it
// (its executor no longer runs) has reached the file once the wait returns.
TEST_F(DataStoreSettings, WaitingForQueuedWorkWaitsForAnOperationNobodyAwaits) {
    auto store = VellDataStore::create();
    VellSettings::Values values;
    values.launchAtLogin = true;
    const VellSettings changed(values);
    WaitableExecutor executor;
    const Task<VellSettings> save = store->saveSettings(changed);
    // Started by hand and not through runTask, which would drive the save to its end and leave
    // nothing to wait for.
    save.start(executor);
    executor.runUntilIdle(); // up to the hand-over to the store's queue
    // The executor does not run during this wait, so the write has to finish on the store's queue
    // alone.
    EXPECT_TRUE(store->waitForQueuedWork(std::chrono::seconds(60)));
    ASSERT_TRUE(fs::exists(store->settingsURL()));
    // The fallback is false, so a file without the key fails here just like one with the old
    // value.
    EXPECT_EQ(nlohmann::json::parse(readFile(store->settingsURL())).value("launchAtLogin", false), true);
    // Lets the save finish before it and the executor go out of scope. When no job is ready, the
    // loop waits up to 50 ms for one instead of spinning.
    while (!save.isDone())
        if (!executor.runOne()) executor.waitForJob(std::chrono::milliseconds(50));
}

} // namespace
} // namespace vell
