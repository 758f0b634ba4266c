/*
 * Checks the support log through the files it leaves. Tests record events, call ensureDirectory(),
 * and only then read, because they rely on that call to return once earlier records are on disk.
 * They cover the line format, the filtering of fields, rotation, clearing, order across threads,
 * and the move of a former log folder into the new one, also between file systems and when space
 * runs out. Tests that need mounts of their own skip themselves where these cannot be set up. The
 * process-wide log is tested by running a separate probe program.
 */
#include "Support/PrivateMounts.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include "Base/FileError.hpp"
#include "Support/VellSupportLog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TemporaryFolder;
using test::writeFile;

// Reads every line back with Python's own JSON parser, which must accept each one as an object,
// and returns them as Python re-wrote them.
const char* const kReadBackScript = R"(
import json, sys
data = open(sys.argv[1], 'rb').read()
if data and not data.endswith(b'\n'):
    sys.exit('the last line has no line feed')
for raw in data.split(b'\n')[:-1]:
    value = json.loads(raw.decode('utf-8'))
    if not isinstance(value, dict):
        sys.exit('not an object: %r' % raw)
    print(json.dumps(value, sort_keys=True))
)";

// Returns one JSON value per line of the file. A refusal by Python fails the test but does not
// stop it, so callers check the number of records before they index. The records come from
// Python's rewritten output, so key order, spacing and escapes of the original cannot be judged
// here: rawLines() serves for that.
std::vector<nlohmann::json> readBack(const fs::path& file) {
    const test::ProgramResult result =
        test::runProgram("/usr/bin/python3", {"-c", kReadBackScript, file.string()});
    EXPECT_EQ(result.status, 0) << "python3 refused " << file;
    std::vector<nlohmann::json> records;
    std::istringstream lines(result.output);
    // Splitting by line is sound because json.dumps escapes line feeds inside strings, so each
    // record takes exactly one line.
    for (std::string line; std::getline(lines, line);)
        records.push_back(nlohmann::json::parse(line));
    return records;
}

// Splits the bytes as they stand. The text "one\ntwo" yields one line and leaves start at 4 with a
// size of 7, which fails the check for unfinished text; empty input yields no lines.
std::vector<std::string> rawLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(bytes.substr(start, end - start));
    EXPECT_EQ(start, bytes.size()) << "text after the last line feed";
    return lines;
}

// `count` user-perceived characters, each several code points in turn: a family emoji joined by
// zero-width joiners, a letter with two combining marks, a flag, a solidus and a plain letter.
std::string characters(int count) {
    // The first piece is one visible character but seven code points and 25 bytes in UTF-8, so a
    // limit counted in bytes or code points would cut elsewhere than one counted in characters.
    static const std::vector<std::string> pieces = {
        "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", "e\u0301\u0323", "\U0001F1EB\U0001F1F7",
        "/", "a"};
    // Pieces repeat in a fixed order, so a shorter text is a prefix of a longer one.
    // characters(129) is characters(128) plus "/", since 128 % 5 = 3, and cutting it to 128 drops
    // just that solidus.
    std::string text;
    for (int i = 0; i < count; ++i)
        text += pieces[static_cast<std::size_t>(i) % pieces.size()];
    return text;
}

std::time_t parseTimestamp(const std::string& text) {
    tm parts{};
    // strptime returns the first unread position, or null on a mismatch. Requiring the end of the
    // text rejects anything after the "Z".
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    // Reads the parts as UTC; mktime would apply the local time zone and shift the result.
    return ::timegm(&parts);
}

// The seconds of the clock the log stamps with: time() reads a coarse clock that can lag it by a
// tick, across a second's boundary.
std::time_t realtimeSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

class VellSupportLogTest : public ::testing::Test {
  protected:
    // The members build on each other in this order. Neither the state folder nor the log folder
    // is made here, so a test starts from nothing, and log is released before root goes.
    TemporaryFolder root;
    fs::path directory = root / "state" / "Quendle";
    fs::path currentFile = directory / "vell.log";
    std::shared_ptr<VellSupportLog> log = VellSupportLog::create(directory);
};

TEST_F(VellSupportLogTest, WritesOneSortedCompactLinePerRecordInAPrivateFolder) {
    // The stamp holds whole seconds, so it is checked against a range: one reading before the
    // record and one after it is on disk, both ends included.
    const std::time_t before = realtimeSeconds();
    log->record("dictation_delivered", "error",
                {{"version", "1.2/3"}, {"stage", "final"}, {"backend", "pulse"}, {"error_kind", "busy"}});
    log->ensureDirectory();
    const std::time_t after = realtimeSeconds();

    const std::vector<std::string> lines = rawLines(readFile(currentFile));
    ASSERT_EQ(lines.size(), 1u);
    // Compared as exact bytes, since a parser would also accept other spacing or key order. Keys
    // are sorted at both levels, "stage" is dropped, and the solidus in "1.2/3" is escaped.
    const std::string prefix =
        R"({"event":"dictation_delivered","fields":{"backend":"pulse","error_kind":"busy",)"
        R"("version":"1.2\/3"},"level":"error","timestamp":")";
    // Only the length of this sample counts, 20 characters. The 2 added below stands for the
    // closing quote and brace.
    const std::size_t stampLength = std::string_view("2026-12-12T15:48:21Z").size();
    // Must stop the test on a mismatch, because substr() throws when its start lies past the end
    // of a shorter line.
    ASSERT_EQ(lines[0].size(), prefix.size() + stampLength + 2) << lines[0];
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[0].substr(prefix.size() + stampLength), "\"}");
    const std::time_t stamped = parseTimestamp(lines[0].substr(prefix.size(), stampLength));
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);

    // Folder and file are open to their owner only.
    EXPECT_EQ(test::modeOf(directory), 0700u);
    EXPECT_EQ(test::modeOf(currentFile), 0600u);
    EXPECT_EQ(readBack(currentFile).size(), 1u);
}

// Keys that are not allowed are dropped, and if none remains the record has no "fields" at all,
// while an allowed key with an empty value stays. Each carriage return or line feed becomes one
// space, so "a\r\nb" gets two. Values are cut after 128 characters as a reader sees them.
TEST_F(VellSupportLogTest, KeepsOnlyAllowedKeysWithValuesFlattenedAndCut) {
    struct Case {
        std::map<std::string, std::string> fields;
        std::optional<nlohmann::json> written; // none: no "fields" at all
    };
    const std::vector<Case> cases = {
        {{{"stage", "warmup"}, {"wait_ms", "12"}, {"purpose", "x"}}, std::nullopt},
        {{}, std::nullopt},
        {{{"stage", "warmup"}, {"host", "127.0.0.1"}}, nlohmann::json{{"host", "127.0.0.1"}}},
        {{{"reason", "a\r\nb"}}, nlohmann::json{{"reason", "a  b"}}},
        {{{"reason", "\nline\rbreaks\n"}}, nlohmann::json{{"reason", " line breaks "}}},
        {{{"status", ""}}, nlohmann::json{{"status", ""}}},
        // What became of the user's clipboard when it could not be saved.
        {{{"result", "not_restored"}}, nlohmann::json{{"result", "not_restored"}}},
        {{{"model", characters(127)}}, nlohmann::json{{"model", characters(127)}}},
        {{{"model", characters(128)}}, nlohmann::json{{"model", characters(128)}}},
        {{{"model", characters(129)}}, nlohmann::json{{"model", characters(128)}}},
        {{{"model", characters(200)}, {"source", std::string(300, 'x')}},
         nlohmann::json{{"model", characters(128)}, {"source", std::string(128, 'x')}}},
    };
    // The index goes into the event name, which ties each line read back to its case and would
    // show a lost or reordered record.
    for (std::size_t i = 0; i < cases.size(); ++i)
        log->record("case_" + std::to_string(i), "notice", cases[i].fields);
    log->ensureDirectory();

    const std::vector<nlohmann::json> records = readBack(currentFile);
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(records[i]["event"], "case_" + std::to_string(i));
        EXPECT_EQ(records[i]["level"], "notice");
        if (cases[i].written) {
            EXPECT_EQ(records[i]["fields"], *cases[i].written);
        } else {
            EXPECT_FALSE(records[i].contains("fields")) << records[i].dump();
        }
    }
}

// Rotation goes by the size before the write. At one byte below the limit the new record carries
// the file past it, and the file still stays in place.
TEST_F(VellSupportLogTest, RotatesOnlyFromFiveMebibytes) {
    for (const std::uintmax_t size : {VellSupportLog::rotationBytes - 1, VellSupportLog::rotationBytes}) {
        SCOPED_TRACE(size);
        // Both rounds share one log object and folder, so the files of the first round must go
        // before the second.
        fs::remove_all(directory);
        writeFile(currentFile, "old\n");
        // Growing a file this way fills it with zero bytes, so only the leading "old\n" marks the
        // old content.
        fs::resize_file(currentFile, size);

        log->record("after_growth", "notice");
        log->ensureDirectory();

        const bool rotated = size >= VellSupportLog::rotationBytes;
        EXPECT_EQ(fs::exists(directory / "vell.log.1"), rotated);
        const std::string current = readFile(currentFile);
        if (rotated) {
            EXPECT_EQ(fs::file_size(directory / "vell.log.1"), size);
            EXPECT_EQ(readFile(directory / "vell.log.1").substr(0, 4), "old\n");
            ASSERT_EQ(rawLines(current).size(), 1u);
        } else {
            // Guards the substr() below. The padding holds no line feed, so the new record has to
            // be cut out at the old size to be counted as a line of its own.
            ASSERT_GT(current.size(), size);
            EXPECT_EQ(rawLines(current.substr(size)).size(), 1u);
            EXPECT_EQ(current.substr(0, 4), "old\n");
        }
        EXPECT_NE(current.find(R"("event":"after_growth")"), std::string::npos);
    }
}

TEST_F(VellSupportLogTest, RotationShiftsTheChainAndDropsTheOldest) {
    writeFile(currentFile, "current\n");
    fs::resize_file(currentFile, VellSupportLog::rotationBytes);
    const std::vector<std::string> older = {"one\n", "two\n", "three\n", "four\n"};
    for (std::size_t i = 0; i < older.size(); ++i)
        writeFile(directory / ("vell.log." + std::to_string(i + 1)), older[i]);

    // The chain must move from its oldest end: "three" to .4 over "four", "two" to .3, "one" to
    // .2, and then the current file to .1. Starting with the current file would overwrite "one"
    // before it had moved.
    log->record("rotated", "notice");
    log->ensureDirectory();

    EXPECT_EQ(fs::file_size(directory / "vell.log.1"), VellSupportLog::rotationBytes);
    EXPECT_EQ(readFile(directory / "vell.log.1").substr(0, 8), "current\n");
    EXPECT_EQ(readFile(directory / "vell.log.2"), "one\n");
    EXPECT_EQ(readFile(directory / "vell.log.3"), "two\n");
    EXPECT_EQ(readFile(directory / "vell.log.4"), "three\n");
    // Four older files are the most that rotation keeps.
    EXPECT_FALSE(fs::exists(directory / "vell.log.5"));
    const std::vector<nlohmann::json> records = readBack(currentFile);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "rotated");
}

TEST(VellSupportLogMigration, MovesTheFormerFolderWholeWhenTheNewOneIsMissing) {
    TemporaryFolder root;
    struct Case {
        fs::path directory;
        std::optional<fs::path> legacy; // none: the sibling "com.vell.app"
        fs::path expectedLegacy;
    };
    // The second log's folder sits under a state folder that does not exist yet.
    const std::vector<Case> cases = {
        {root / "state/Quendle", std::nullopt, root / "state/com.vell.app"},
        {root / "fresh/state/Quendle", root / "old/logs", root / "old/logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        writeFile(c.expectedLegacy / "vell.log", "legacy\n");
        writeFile(c.expectedLegacy / "vell.log.1", "older\n");
        const auto log = VellSupportLog::create(c.directory, c.legacy);
        // No record is made: ensureDirectory() alone has to do the move, so vell.log still holds
        // nothing but the former bytes.
        log->ensureDirectory();
        EXPECT_FALSE(fs::exists(c.expectedLegacy));
        EXPECT_EQ(readFile(c.directory / "vell.log"), "legacy\n");
        EXPECT_EQ(readFile(c.directory / "vell.log.1"), "older\n");
        // The private mode must hold for a folder that was moved in, not just for one the log made
        // itself.
        EXPECT_EQ(test::modeOf(c.directory), 0700u);
    }
}

TEST(VellSupportLogMigration, MergesIntoAnExistingFolderKeepingItsFiles) {
    TemporaryFolder root;
    const fs::path directory = root / "Quendle";
    const fs::path legacy = root / "com.vell.app";
    writeFile(directory / "vell.log", "new\n");
    writeFile(legacy / "vell.log", "legacy\n");
    writeFile(legacy / "vell.log.2", "legacy two\n");
    writeFile(legacy / "crash-notes.txt", "notes\n");
    const auto log = VellSupportLog::create(directory);

    // Only vell.log exists on both sides. The new one keeps its name and the former one moves in
    // as vell.log.former; names that are free move unchanged, including files that are not logs.
    log->ensureDirectory();
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(readFile(directory / "vell.log"), "new\n");
    EXPECT_EQ(readFile(directory / "vell.log.former"), "legacy\n");
    EXPECT_EQ(readFile(directory / "vell.log.2"), "legacy two\n");
    EXPECT_EQ(readFile(directory / "crash-notes.txt"), "notes\n");

    // A former copy that still runs writes its folder again: the next record merges it again.
    writeFile(legacy / "vell.log.3", "late\n");
    log->record("merged_again", "notice");
    log->ensureDirectory();
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(readFile(directory / "vell.log.3"), "late\n");
    // The record was appended to the log already there, so the second merge did not replace it.
    EXPECT_EQ(readFile(directory / "vell.log").substr(0, 4), "new\n");
}

TEST(VellSupportLogMigration, AcrossFileSystemsNothingIsDeletedBeforeItsCopyIsWhole) {
    TemporaryFolder root;
    // Declared after root and so destroyed before it, while the mount points inside root still
    // exist.
    test::PrivateMounts mounts;
    if (const auto reason = mounts.enter()) GTEST_SKIP() << *reason;
    // The new folder on a small file system of its own, where one former file cannot fit.
    const fs::path state = root / "state";
    fs::create_directories(state);
    // The new folder gets 64 KiB. The files below take 2001 bytes, 16 KiB, 256 KiB and 6 bytes, so
    // vell.log.2 alone is too large. As the former folder lies on another file system, a rename
    // cannot move the files and they have to be copied.
    ASSERT_TRUE(mounts.mountSmallFileSystem(state, 64 << 10)) << std::strerror(errno);
    const fs::path directory = state / "Quendle";
    const fs::path legacy = root / "old" / "com.vell.app";
    const std::map<std::string, std::string> files = {
        {"vell.log", std::string(2000, 'a') + "\n"},
        {"vell.log.1", std::string(16 << 10, 'b')},
        {"vell.log.2", std::string(256 << 10, 'c')},
        {"notes/crash.txt", "notes\n"},
    };
    for (const auto& [name, bytes] : files)
        writeFile(legacy / name, bytes);
    const auto log = VellSupportLog::create(directory, legacy);

    // The first preparation finds no new folder, the second merges into the one it made.
    log->ensureDirectory();
    log->ensureDirectory();
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const bool moved = fs::exists(directory / name);
        const bool left = fs::exists(legacy / name);
        // Which of the smaller files have moved by now is left open. The rule is that each file
        // exists on at least one side, and that wherever it exists it is complete.
        EXPECT_TRUE(moved || left);
        if (moved) {
            EXPECT_EQ(readFile(directory / name), bytes);
        }
        if (left) {
            EXPECT_EQ(readFile(legacy / name), bytes);
        }
    }
    EXPECT_TRUE(fs::exists(legacy / "vell.log.2"));
    // The listing goes one level deep, so the subfolder appears as "notes" while the map names
    // "notes/crash.txt".
    for (const auto& entry : fs::directory_iterator(directory)) // no partial copy left behind
        EXPECT_TRUE(files.contains(entry.path().filename().string()) || entry.path().filename() == "notes")
            << entry.path();

    // With room again, the next preparation finishes the move.
    ASSERT_TRUE(mounts.resizeSmallFileSystem(state, 4 << 20)) << std::strerror(errno);
    // At 4 MiB all files fit. What moved earlier must be unharmed, and the emptied former folder
    // has to go.
    log->ensureDirectory();
    EXPECT_FALSE(fs::exists(legacy));
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(readFile(directory / name), bytes) << name;
}

// The former folder is a mount point, which rename(2) cannot move (EBUSY): its files are moved
// one by one before the first record, and none is lost.
TEST(VellSupportLogMigration, AFormerFolderThatIsAMountPointIsMovedFileByFile) {
    TemporaryFolder root;
    test::PrivateMounts mounts;
    if (const auto reason = mounts.enter()) GTEST_SKIP() << *reason;
    const fs::path directory = root / "state" / "Quendle";
    const fs::path legacy = root / "state" / "com.vell.app";
    fs::create_directories(legacy);
    // Mounted before the files are written, as a later mount would hide them. The new folder does
    // not exist yet, the case in which a former folder is otherwise moved whole.
    ASSERT_TRUE(mounts.mountSmallFileSystem(legacy, 1 << 20)) << std::strerror(errno);
    writeFile(legacy / "vell.log", "former\n");
    writeFile(legacy / "vell.log.1", "older\n");
    const auto log = VellSupportLog::create(directory);

    log->record("after_the_move", "notice");
    log->ensureDirectory();
    const std::string current = readFile(directory / "vell.log");
    // The former log has to be in place before the record is written: the new line then follows
    // its 7 bytes. Had the record come first, the former log would have met a taken name.
    EXPECT_EQ(current.substr(0, 7), "former\n");
    EXPECT_NE(current.find("after_the_move"), std::string::npos) << current;
    EXPECT_EQ(readFile(directory / "vell.log.1"), "older\n");
    EXPECT_TRUE(fs::is_empty(legacy)); // the mount point itself stays
}

// A former log that could not be copied (a full disk) while a new one was written is never
// dropped for the new one's sake: it waits in the former folder, then moves in beside it.
TEST(VellSupportLogMigration, AFormerLogIsKeptWhenANewOneWasWrittenBeforeItCouldMove) {
    TemporaryFolder root;
    test::PrivateMounts mounts;
    if (const auto reason = mounts.enter()) GTEST_SKIP() << *reason;
    const fs::path state = root / "state";
    fs::create_directories(state);
    ASSERT_TRUE(mounts.mountSmallFileSystem(state, 64 << 10)) << std::strerror(errno);
    const fs::path directory = state / "Quendle";
    const fs::path legacy = root / "old" / "com.vell.app";
    // One byte more than 256 KiB, four times what the small file system holds, so this copy cannot
    // succeed until the resize.
    const std::string former = std::string(256 << 10, 'f') + "\n";
    writeFile(legacy / "vell.log", former);
    const auto log = VellSupportLog::create(directory, legacy);

    log->record("while_full", "notice");
    // By this second record the new vell.log exists beside the former one that could not move.
    // Neither the failed copy nor the taken name may stop recording.
    log->record("still_full", "notice");
    log->ensureDirectory();
    EXPECT_NE(readFile(directory / "vell.log").find("still_full"), std::string::npos);
    // The failed attempts must leave the source unchanged, byte for byte.
    EXPECT_EQ(readFile(legacy / "vell.log"), former);

    ASSERT_TRUE(mounts.resizeSmallFileSystem(state, 4 << 20)) << std::strerror(errno);
    log->record("with_room", "notice");
    log->ensureDirectory();
    EXPECT_FALSE(fs::exists(legacy));
    // The name vell.log is taken by now, so the former log arrives under the other name, complete,
    // and the new log goes on growing.
    EXPECT_EQ(readFile(directory / "vell.log.former"), former);
    EXPECT_NE(readFile(directory / "vell.log").find("with_room"), std::string::npos);
}

TEST(VellSupportLogFolders, FollowXdgStateHomeAndSpareTheDataFolder) {
    struct Case {
        // Without a value the variable is unset, which is a different case from the empty string
        // tested below.
        std::optional<std::string> stateHome;
        std::optional<std::string> dataHome;
        std::string directory;
        std::optional<std::string> legacy;
    };
    const std::vector<Case> cases = {
        {"/s", std::nullopt, "/s/Quendle", "/s/com.vell.app"},
        {"/s/", std::nullopt, "/s/Quendle", "/s/com.vell.app"},
        {std::nullopt, std::nullopt, "/h/.local/state/Quendle", "/h/.local/state/com.vell.app"},
        // An empty or relative XDG_STATE_HOME is ignored.
        {"", std::nullopt, "/h/.local/state/Quendle", "/h/.local/state/com.vell.app"},
        {"state", std::nullopt, "/h/.local/state/Quendle", "/h/.local/state/com.vell.app"},
        // One folder for state and data: "com.vell.app" there is the data folder's parent.
        {"/x", "/x", "/x/Quendle", std::nullopt},
        {"/x/", "/x", "/x/Quendle", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stateHome.value_or("(unset)"));
        // Needs a name: an unnamed temporary would restore the environment before defaultFolders()
        // reads it.
        const test::ScopedEnvironment environment(
            {{"HOME", "/h"}, {"XDG_STATE_HOME", c.stateHome}, {"XDG_DATA_HOME", c.dataHome}});
        const VellSupportLog::Folders folders = VellSupportLog::defaultFolders();
        EXPECT_EQ(folders.directory, fs::path(c.directory));
        // No value means there is no former folder to move. When state and data share "/x", moving
        // "/x/com.vell.app" would carry the data folder along; the row with "/x/" shows that a
        // trailing slash must not hide that the two are the same.
        EXPECT_EQ(folders.legacyDirectory, c.legacy ? std::optional<fs::path>(*c.legacy) : std::nullopt);
    }
}

TEST_F(VellSupportLogTest, ClearRemovesOnlyLogFiles) {
    for (const char* name :
         {"vell.log", "vell.log.2", "vell.log.7", "notes.txt", "old-vell.log", "vell.logs"})
        writeFile(directory / name, "x\n");

    // The number may be any the chain does not reach, such as 7. The names "vell.logs" and
    // "old-vell.log" contain the log's name and must survive, so the whole name has to match.
    log->clear();

    // A set, because a directory listing comes in no fixed order.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(directory))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "old-vell.log", "vell.logs"}));
}

TEST_F(VellSupportLogTest, ClearThrowsTheFirstFailureWithItsErrno) {
    // A folder with a log file's name that is not empty. Removing it without its contents fails
    // with ENOTEMPTY, which makes a failure on demand.
    writeFile(directory / "vell.log.3" / "inside", "x\n");
    try {
        log->clear();
        FAIL() << "clear() succeeded";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOTEMPTY);
        EXPECT_EQ(error.path(), directory / "vell.log.3");
    }
    // clear() must not delete recursively, even where the name matches.
    EXPECT_TRUE(fs::exists(directory / "vell.log.3" / "inside"));

    // A log folder that is a file cannot be listed.
    writeFile(root / "not-a-folder", "x\n");
    const auto misplaced = VellSupportLog::create(root / "not-a-folder");
    try {
        misplaced->clear();
        FAIL() << "clear() succeeded";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOTDIR);
    }
    // Recording there fails quietly.
    misplaced->record("lost", "notice");
    misplaced->ensureDirectory();
    // The file in the folder's place is neither replaced nor written to.
    EXPECT_EQ(readFile(root / "not-a-folder"), "x\n");
}

TEST_F(VellSupportLogTest, RecordsFromManyThreadsAreWholeLinesInCallOrder) {
    constexpr int kThreads = 8;
    // Eight threads make 8000 lines of roughly 110 bytes, less than 1 MiB in all. With far more
    // records the log would rotate, and the one file read below would no longer hold them all.
    constexpr int kRecords = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the log is reached through this.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRecords; ++i)
                log->record("burst", "notice",
                            {{"source", std::to_string(t)}, {"attempt", std::to_string(i)}});
        });
    }
    // Every record() call has returned before ensureDirectory() runs, so it waits for all of them.
    for (std::thread& thread : threads)
        thread.join();
    log->ensureDirectory();

    const std::vector<nlohmann::json> records = readBack(currentFile);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecords));
    // Holds the attempt expected next from each thread. Threads may interleave freely, but each
    // one's own records must count up: source 0 with attempt 1 fails if attempt 0 has not been
    // seen. Together with the total this rules out lost and doubled records.
    std::vector<int> next(kThreads, 0);
    for (const nlohmann::json& record : records) {
        const int thread = std::stoi(record["fields"]["source"].get<std::string>());
        // Stops at the first record out of order, which would otherwise make many later ones fail
        // too.
        ASSERT_EQ(std::stoi(record["fields"]["attempt"].get<std::string>()), next[thread]);
        ++next[thread];
    }
}

TEST(VellSupportLogShared, UsesTheStateFolderOfTheEnvironmentItStartedWith) {
    TemporaryFolder root;
    // Only a numbered file is left in the former folder, so the probe starts a new vell.log and
    // its single record can be counted.
    writeFile(root / "state/com.vell.app/vell.log.1", "legacy\n");
    const test::ScopedEnvironment environment({{"HOME", (root / "home").string()},
                                               {"XDG_STATE_HOME", (root / "state").string()},
                                               {"XDG_DATA_HOME", std::nullopt}});

    // The shared log belongs to a process, so a new one is started while the variables above are
    // set. It reports its folder on standard output.
    const test::ProgramResult probe =
        test::runProgram(std::string(VELL_TEST_BIN_DIR) + "/VellSupportLogProbe", {});
    ASSERT_EQ(probe.status, 0);
    EXPECT_EQ(probe.output, (root / "state/Quendle").string() + "\n");
    EXPECT_EQ(readFile(root / "state/Quendle/vell.log.1"), "legacy\n");
    const std::vector<nlohmann::json> records = readBack(root / "state/Quendle/vell.log");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "probe_started");
    EXPECT_EQ(records[0]["fields"], (nlohmann::json{{"source", "probe"}}));
    // HOME names a folder that does not exist. With XDG_STATE_HOME set it must go unused, so
    // nothing may have created it.
    EXPECT_FALSE(fs::exists(root / "home"));
}

} // namespace
} // namespace vell
