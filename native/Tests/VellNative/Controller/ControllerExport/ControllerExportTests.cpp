/*
 * Checks how a dictation history and a diagnostic report become files on the user's disk. The
 * first half calls the static helpers directly: format words, time stamps, number texts, the
 * choice and making of folders, and unique file names. The second half sends commands to a running
 * controller, waits for the answer on the main loop and compares the written file with the store's
 * own bytes or the report's expected lines. Most paths lie under a home folder of the test
 * desktop, whose download folder is set through a user-dirs file that GLib must be told to read
 * again. Tests that leave files in that home therefore often remove them at the end.
 */
#include "Base/FileError.hpp"
#include "Models/WhisperModelInstaller.hpp"
#include "Page/NativeExportFiles.hpp"
#include "Page/NativeParityError.hpp"
#include "Store/TranscriptRecord.hpp"

#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::pumpUntil;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, set-id and sticky bits: a private folder's 040700 becomes
// 0700. When lstat fails the test is marked failed and the zeroed structure gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat attributes {};
    EXPECT_EQ(::lstat(path.c_str(), &attributes), 0) << path;
    return attributes.st_mode & 07777;
}

// Splits at newlines without adding an empty line for a final one: "a\n\nb\n" gives "a", "" and
// "b". Empty lines in between are kept, so a line's index matches its place in the report. Empty
// text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Text after the last newline still counts as a line.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Whether `text` has the shape of `pattern`, where '#' stands for one digit.
bool hasShape(const std::string& text, const std::string& pattern) {
    // Equal lengths make the indexing below valid for both strings and make the pattern cover the
    // whole text, so a longer name with a matching start is refused.
    if (text.size() != pattern.size()) return false;
    // The cast to unsigned char is needed because isdigit is undefined for negative values, which
    // a plain char holds for bytes above 127 where char is signed.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    return true;
}

// --- The names, texts and folders, without a controller.

TEST(NativeExportFiles, FormatWordsAreExactAndNamesCarryTheTime) {
    // The words are matched exactly. Another case, a leading blank, the empty word and the
    // enumerator-like names "markdown" and "text" all give no format.
    const std::vector<std::pair<std::string, std::optional<HistoryExportFormat>>> words = {
        {"json", HistoryExportFormat::json},
        {"csv", HistoryExportFormat::csv},
        {"md", HistoryExportFormat::markdown},
        {"txt", HistoryExportFormat::text},
        {"markdown", std::nullopt},
        {"JSON", std::nullopt},
        {"text", std::nullopt},
        {"", std::nullopt},
        {" md", std::nullopt},
    };
    for (const auto& [word, format] : words)
        EXPECT_EQ(NativeExportFiles::historyFormat(word), format) << "'" << word << "'";

    // 2025-12-14 09:27:07.9 UTC: the fraction is dropped, never rounded up.
    const double at = 1'765'704'427.9;
    // The same moment in its three spellings. The file name has dashes where the time has colons,
    // and the report's name carries the whole seconds since 1970, with .9 dropped there too.
    EXPECT_EQ(NativeExportFiles::isoTimestamp(at), "2025-12-14T09:27:07Z");
    EXPECT_EQ(NativeExportFiles::historyFileName(at, "md"), "vell-history-2025-12-14T09-27-07Z.md");
    EXPECT_EQ(NativeExportFiles::reportFileName(at), "vell-diagnostics-1765704427.txt");
}

TEST(NativeExportFiles, NumbersAndSystemTextsReadAsTheReportShowsThem) {
    // A processor share rounded to one place, as the page's health panel shows it.
    const std::vector<std::pair<double, std::string>> numbers = {
        {0, "0.0%"},          {5.213893179559074, "5.2%"},
        {12, "12.0%"},        {12.26, "12.3%"},
        {100.0 / 3, "33.3%"}, {99.96, "100.0%"},
        {1e-7, "0.0%"},       {250, "250.0%"},
        {-0.0, "0.0%"},       {-1e-9, "0.0%"},
    };
    // Two rows guard the edges of rounding: 99.96 goes up to "100.0%", and -1e-9, which plain
    // formatting to one place would show as "-0.0", must lose its sign.
    for (const auto& [value, text] : numbers)
        EXPECT_EQ(NativeExportFiles::percentText(value), text) << value;

    // Each row holds an os-release text, a kernel release and the expected line. Double, single
    // and missing quotes are accepted and escaped quotes are unescaped. NAME does not stand in for
    // a missing PRETTY_NAME, hence "Linux, Linux 5.10", and with both inputs empty the comma part
    // is left out.
    const std::vector<std::tuple<std::string, std::string, std::string>> systems = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64",
         "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"},
        {"PRETTY_NAME='Arch Linux'\n", "6.6.1", "Arch Linux, Linux 6.6.1"},
        {"PRETTY_NAME=Plain\n", "5.10", "Plain, Linux 5.10"},
        {"PRETTY_NAME=\"Quoted \\\"Edition\\\"\"\n", "5.10", "Quoted \"Edition\", Linux 5.10"},
        {"NAME=Nothing\n", "5.10", "Linux, Linux 5.10"},
        {"", "", "Linux"},
    };
    for (const auto& [release, kernel, text] : systems)
        EXPECT_EQ(NativeExportFiles::operatingSystem(release, kernel), text) << release;
    // The forms without arguments describe the machine the test runs on, so nothing more exact
    // than a non-empty text can be expected.
    EXPECT_FALSE(NativeExportFiles::operatingSystem().empty());
    EXPECT_NE(NativeExportFiles::architecture(), "");
}

TEST(NativeExportFiles, TheFolderIsTheUsersDownloadFolderMadeWhenMissingElseHomeElseAPrivateOne) {
    test::TemporaryFolder folder;
    // With no runtime folder set and TMPDIR inside the temporary folder, the last resort falls
    // where the test can inspect it.
    const test::ScopedEnvironment environment(
        {{"TMPDIR", folder.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
    // The last resort carries the user id, so user 1000 gets "vell-1000" under TMPDIR.
    const fs::path ours = folder.path() / ("vell-" + std::to_string(::getuid()));
    const fs::path home = folder.path() / "home";
    fs::create_directory(home);
    fs::create_directory(home / "Present");
    // A plain file that blocks in two ways below: as the download folder itself and as the parent
    // of one.
    test::writeFile(home / "Blocked", "a file where the folder should be");
    // Each row holds the user's download folder, the home folder and the folder expected. A
    // missing absolute folder is made with its parents. A blocked, relative or absent one gives
    // way to home, and with no home either the private folder serves.
    const std::vector<std::tuple<std::optional<fs::path>, std::optional<fs::path>, fs::path>> rows = {
        {home / "Present", home, home / "Present"},
        {home / "Missing", home, home / "Missing"},
        {home / "deep" / "er" / "Downloads", home, home / "deep" / "er" / "Downloads"},
        {home / "Blocked", home, home},
        {home / "Blocked" / "Downloads", home, home},
        {std::nullopt, home, home},
        {fs::path("relative"), home, home},
        {std::nullopt, std::nullopt, ours},
    };
    for (const auto& [user, given, expected] : rows) {
        SCOPED_TRACE(user.value_or("no download folder").string());
        EXPECT_EQ(NativeExportFiles::downloadsFolder(user, given), expected);
        EXPECT_TRUE(fs::is_directory(expected));
    }
    EXPECT_EQ(modeOf(home / "Missing"), 0700u) << "a folder made for the user's files is private";
    EXPECT_FALSE(fs::exists(folder.path() / "relative")) << "a relative name is never made";
    EXPECT_EQ(modeOf(ours), 0700u);

    // A private runtime folder serves; one that others may enter does not.
    const fs::path runtime = folder.path() / "runtime";
    fs::create_directory(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The mode is set outright, because a folder made by create_directory gets whatever the umask
    // leaves.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(NativeExportFiles::downloadsFolder(std::nullopt, std::nullopt), runtime);
    // One execute bit for others, mode 0701, is enough for the runtime folder to be passed over.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    EXPECT_EQ(NativeExportFiles::downloadsFolder(std::nullopt, std::nullopt), ours);

    // Someone else's link in the private folder's place is not followed.
    fs::remove(ours);
    fs::create_directory(folder.path() / "elsewhere");
    // The link's target is itself a private folder of the same user, so the throw below can come
    // from nothing but the link. The runtime folder still has mode 0701, which sends the call to
    // the linked place.
    fs::permissions(folder.path() / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(folder.path() / "elsewhere", ours);
    EXPECT_THROW(NativeExportFiles::downloadsFolder(std::nullopt, std::nullopt), FileError);
}

TEST(NativeExportFiles, ASavedCopyStartsInTheDocumentsFolderElseHome) {
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    fs::create_directories(home / "Documents");
    test::writeFile(folder.path() / "file", "not a folder");
    // Each row holds the documents folder, the home folder and the start expected. A documents
    // folder that is missing, relative or a plain file gives home, and a home that does not exist
    // gives no folder at all.
    const std::vector<std::tuple<std::optional<fs::path>, std::optional<fs::path>, std::optional<fs::path>>>
        rows = {
            {home / "Documents", home, home / "Documents"},
            {home / "Missing", home, home},
            {folder.path() / "file", home, home},
            {fs::path("Documents"), home, home},
            {std::nullopt, home, home},
            {std::nullopt, folder.path() / "no-home", std::nullopt},
            {std::nullopt, std::nullopt, std::nullopt},
        };
    for (const auto& [documents, given, expected] : rows)
        EXPECT_EQ(NativeExportFiles::savingFolder(documents, given), expected)
            << documents.value_or("no documents folder") << " " << given.value_or("no home");
    EXPECT_FALSE(fs::exists(home / "Missing")) << "nothing is made for a dialog";
}

TEST(NativeExportFiles, MissingFoldersAreMadePrivateAndAFileInTheWayFails) {
    test::TemporaryFolder folder;
    const fs::path deep = folder.path() / "a" / "b" / "c";
    NativeExportFiles::createFolders(deep);
    // The folders on the way are checked as well as the last one, since a private folder below an
    // open parent would be only half the promise.
    for (const fs::path& made : {folder.path() / "a", folder.path() / "a/b", deep}) {
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_EQ(modeOf(made), 0700u) << made;
    }
    // Mode 0750 differs from the 0700 given to new folders, so a second call that set the mode
    // again would show.
    fs::permissions(folder.path() / "a", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    NativeExportFiles::createFolders(deep);
    EXPECT_EQ(modeOf(folder.path() / "a"), 0750u) << "an existing folder is left as it is";

    test::writeFile(folder.path() / "blocked", "a file");
    try {
        NativeExportFiles::createFolders(folder.path() / "blocked" / "Downloads");
        ADD_FAILURE() << "a file took the folder's place";
    } catch (const FileError& error) {
        // The error names the component that is in the way, "blocked", and not the deeper folder
        // that was asked for.
        EXPECT_EQ(error.errorNumber(), ENOTDIR);
        EXPECT_EQ(error.path(), folder.path() / "blocked");
    }
}

TEST(NativeExportFiles, AUniqueFileNeverReplacesOneThatIsThere) {
    test::TemporaryFolder folder;
    const std::string name = "vell-history-2025-12-14T09-27-07Z.md";
    test::writeFile(folder.path() / name, "an earlier export");
    // Number 3 is taken beforehand to leave a gap. The first call finds the plain name in use and
    // takes -2; the second finds the plain name, -2 and -3 in use and takes -4.
    test::writeFile(folder.path() / "vell-history-2025-12-14T09-27-07Z-3.md", "another");
    const std::vector<std::string> expected = {"vell-history-2025-12-14T09-27-07Z-2.md",
                                               "vell-history-2025-12-14T09-27-07Z-4.md"};
    for (const std::string& want : expected) {
        // The helper makes the file and does not merely propose a name. That is why the second
        // round sees -2 as taken, although nothing was written to it.
        const fs::path made = NativeExportFiles::createUniqueFile(folder.path(), name);
        EXPECT_EQ(made, folder.path() / want);
        EXPECT_EQ(test::readFile(made), "");
        // The file is private while still empty, so its content is never readable by others, not
        // even while it is being written.
        EXPECT_EQ(modeOf(made), 0600u);
    }
    EXPECT_EQ(test::readFile(folder.path() / name), "an earlier export");
    EXPECT_EQ(test::readFile(folder.path() / "vell-history-2025-12-14T09-27-07Z-3.md"), "another");
}

// --- The controller's export and report.

class ControllerExportTest : public test::ControllerFixture {
  protected:
    fs::path home() const { return test::desktopFolder() / "home"; }
    fs::path userDirs() const { return test::desktopFolder() / "config/user-dirs.dirs"; }

    void SetUp() override {
        // No user folders set up unless a test writes them; GLib reads them again on request.
        fs::remove(userDirs());
        g_reload_user_special_dirs_cache();
    }
    // Names a download folder under the test's home but does not make it, so a test can see who
    // does. The reload has to follow the write, because GLib keeps the folders it has read:
    // "Exports" then resolves to home/Exports.
    void useDownloadFolder(const std::string& relative) {
        test::writeFile(userDirs(), "XDG_DOWNLOAD_DIR=\"$HOME/" + relative + "\"\n");
        g_reload_user_special_dirs_cache();
    }

    void append(int count) {
        // The coroutine takes the store and the count as parameters and captures nothing.
        // Parameters are copied into the coroutine's frame, while captures would stay in the
        // lambda object and have to outlive each suspension. The shared pointer keeps the store
        // alive meanwhile.
        auto adding = [](std::shared_ptr<VellDataStore> store, int count) -> Task<void> {
            for (int i = 0; i < count; ++i) {
                TranscriptRecord::Fields fields;
                fields.id = Uuid::random();
                // The comma and the quotes need escaping in CSV, and the quotes in JSON, so a
                // writer that skipped it would change the bytes.
                fields.text = "entry, \"quoted\" " + std::to_string(i);
                // One second between entries gives those of one call a definite order in time.
                fields.createdAt = 780'000'000 + i;
                fields.qualityID = "parakeet-tdt-0.6b-v2";
                TranscriptRecord stored =
                    co_await store->appendTranscript(TranscriptRecord(std::move(fields)), 500);
                (void)stored;
            }
        };
        test::runOnMain(adding(controller->dataStore, count));
    }
    // The expected content comes from the store itself, so the tests check that a file holds
    // exactly the store's bytes and leave the formats to other tests.
    std::string storeBytes(HistoryExportFormat format) {
        return test::runOnMain(controller->dataStore->exportHistory(format));
    }

    // The command's answer: the path, or the rejection's text.
    struct Reply {
        std::optional<std::string> path;
        std::optional<std::string> error;
    };
    // Starts the command on the process executor and runs the main loop until it is done. Taking
    // the result rethrows what the command threw, so one of the two fields is set and the other is
    // empty. An answer that is not a string also lands in the error, since the JSON library throws
    // on the conversion.
    Reply call(const std::string& command, json arguments = json::object()) {
        Task<json> task = controller->invoke(command, std::move(arguments));
        spawn(test::processExecutor(), task);
        EXPECT_TRUE(pumpUntil([&] { return task.isDone(); })) << "no answer";
        try {
            return {task.result().get<std::string>(), std::nullopt};
        } catch (const std::exception& error) {
            return {std::nullopt, std::string(error.what())};
        }
    }
};

TEST_F(ControllerExportTest, EachFormatIsWrittenPrivatelyIntoTheUsersDownloadFolderAndMayBeRevealed) {
    start();
    append(3);
    // Set after the controller has started: the export has to look the folder up when it runs.
    useDownloadFolder("Exports");
    for (const auto& [word, format] :
         std::vector<std::pair<std::string, HistoryExportFormat>>{{"json", HistoryExportFormat::json},
                                                                  {"csv", HistoryExportFormat::csv},
                                                                  {"md", HistoryExportFormat::markdown},
                                                                  {"txt", HistoryExportFormat::text}}) {
        SCOPED_TRACE(word);
        const Reply reply = call("export_history", {{"fmt", word}});
        ASSERT_TRUE(reply.path) << reply.error.value_or("");
        const fs::path path = *reply.path;
        EXPECT_EQ(path.parent_path(), home() / "Exports");
        EXPECT_TRUE(hasShape(path.filename().string(), "vell-history-####-##-##T##-##-##Z." + word)) << path;
        EXPECT_EQ(path.extension(), "." + word);
        // Nothing is appended between the export and this reading, so the two must agree byte for
        // byte.
        EXPECT_EQ(test::readFile(path), storeBytes(format));
        EXPECT_EQ(modeOf(path), 0600u);
        // An export also enters its path in the reveal policy. Without that entry the user could
        // not have the file shown in the file manager.
        EXPECT_TRUE(controller->finderRevealPolicy.authorizedURL(path.string())) << "the reveal refuses it";
    }
    EXPECT_EQ(modeOf(home() / "Exports"), 0700u) << "the folder the export made";
}

TEST_F(ControllerExportTest, ExportsInTheSameSecondEachGetTheirOwnFile) {
    start();
    useDownloadFolder("Burst");
    append(1);
    // Quick enough to share a second at least once; no export may take another's file.
    std::set<fs::path> paths;
    std::map<fs::path, std::string> contents;
    for (int i = 0; i < 4; ++i) {
        // The first two exports hold one entry and the last two hold two, so a file overwritten by
        // a later export would no longer match the bytes noted for it.
        if (i == 2) append(1); // a later export holds more than an earlier one
        const Reply reply = call("export_history", {{"fmt", "json"}});
        ASSERT_TRUE(reply.path) << reply.error.value_or("");
        // The set refuses a path it already holds, and the false in second then reports the reuse.
        EXPECT_TRUE(paths.insert(*reply.path).second) << "a second export reused " << *reply.path;
        contents[*reply.path] = storeBytes(HistoryExportFormat::json);
    }
    for (const auto& [path, bytes] : contents)
        EXPECT_EQ(test::readFile(path), bytes) << path;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(home() / "Burst")) {
        (void)entry;
        ++files;
    }
    // Exactly one file for each export, so no temporary or half-made file was left beside them.
    EXPECT_EQ(files, 4u);
}

TEST_F(ControllerExportTest, WithoutAUserDownloadFolderTheFileGoesHomeAndAnEmptyHistoryStillExports) {
    start();
    // SetUp removed the user-dirs file, so no download folder is configured. Clearing a leftover
    // Downloads folder lets the last check prove that the export did not make one by guessing the
    // usual name.
    fs::remove_all(home() / "Downloads");
    const Reply reply = call("export_history", {{"fmt", "csv"}});
    ASSERT_TRUE(reply.path) << reply.error.value_or("");
    EXPECT_EQ(fs::path(*reply.path).parent_path(), home());
    EXPECT_EQ(test::readFile(*reply.path), storeBytes(HistoryExportFormat::csv));
    EXPECT_FALSE(fs::exists(home() / "Downloads")) << "no folder the user did not ask for";
    fs::remove(*reply.path);
}

TEST_F(ControllerExportTest, UnknownFormatsWriteNothingAndABlockedDownloadFolderFallsBackToHome) {
    start();
    useDownloadFolder("Refused");
    const std::string invalid = NativeParityError::invalidArgumentsText;
    for (const json& arguments :
         {json{{"fmt", "markdown"}}, json{{"fmt", "JSON"}}, json{{"fmt", 1}}, json::object()}) {
        const Reply reply = call("export_history", arguments);
        // A word that is no format, a wrong case, a number and a missing key are refused with the
        // same text. Comparing the optional with a string also fails when there is no error at
        // all.
        EXPECT_EQ(reply.error, invalid) << arguments;
    }
    EXPECT_FALSE(fs::exists(home() / "Refused")) << "nothing is made for a refused format";
    // A refused command must leave nothing behind for the reveal to accept either.
    EXPECT_TRUE(controller->finderRevealPolicy.exports().empty());

    // A file where the folder should be; as root, permissions would stop nothing.
    useDownloadFolder("Blocked");
    test::writeFile(home() / "Blocked", "not a folder");
    // Both commands choose their folder by the same rule, so both must land in home when a file
    // blocks the download folder.
    for (const auto& [command, arguments] : std::vector<std::pair<std::string, json>>{
             {"export_history", {{"fmt", "json"}}}, {"write_diagnostics", json::object()}}) {
        const Reply reply = call(command, arguments);
        ASSERT_TRUE(reply.path) << command << ": " << reply.error.value_or("");
        EXPECT_EQ(fs::path(*reply.path).parent_path(), home()) << command;
        EXPECT_TRUE(controller->finderRevealPolicy.authorizedURL(*reply.path)) << command;
        fs::remove(*reply.path);
    }
    // The fallback must not clear its way by replacing the user's file.
    EXPECT_EQ(test::readFile(home() / "Blocked"), "not a folder");
    fs::remove(home() / "Blocked");
}

TEST_F(ControllerExportTest, TheReportHas60LinesAndReportsProcessorUseFromTheSecondReading) {
    start();
    // The shortcut is registered some time after start returns. The report states whether it is
    // registered, so reading it earlier could give another answer.
    ASSERT_TRUE(pumpUntil([&] { return controller->activeShortcut.has_value(); }));
    // The folder is missing, as it is for someone who never had one: the report makes it.
    fs::remove_all(home() / "Reports");
    useDownloadFolder("Reports");
    const Reply first = call("write_diagnostics");
    ASSERT_TRUE(first.path) << first.error.value_or("");
    EXPECT_EQ(fs::path(*first.path).parent_path(), home() / "Reports");
    EXPECT_TRUE(hasShape(fs::path(*first.path).filename().string(), "vell-diagnostics-##########.txt"))
        << *first.path;
    EXPECT_EQ(modeOf(*first.path), 0600u);
    EXPECT_TRUE(controller->finderRevealPolicy.authorizedURL(*first.path));
    const std::string text = test::readFile(*first.path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = linesOf(text);
    // Fatal, because the checks below index fixed positions up to 58. Indexes count from 0, so
    // lines[15] is the report's sixteenth line.
    ASSERT_EQ(lines.size(), 60u) << text;
    EXPECT_EQ(lines[0], "=== Quendle Diagnostic Report ===");
    EXPECT_TRUE(hasShape(lines[1], "Generated: ####-##-##T##:##:##Z")) << lines[1];
    EXPECT_EQ(lines[4], "App Version: unknown") << "the test's application folder has no information file";
    EXPECT_EQ(lines[5], "Build Version: unknown");
    EXPECT_EQ(lines[6], "Native Shell: GTK 3 window with a WebKitGTK 4.1 web view");
    EXPECT_EQ(lines[9], "OS Version: " + NativeExportFiles::operatingSystem());
    EXPECT_EQ(lines[10], "Architecture: " + NativeExportFiles::architecture());
    // Compared with the helpers' own answers, since the values depend on the machine.
    EXPECT_EQ(lines[15], "Quendle CPU: Unavailable") << "the first reading has nothing to compare with";
    EXPECT_EQ(lines[19], "Input Devices Available: 0");
    EXPECT_EQ(lines[21], "Paste Keystroke: available") << "the test's X server offers XTEST";
    EXPECT_EQ(lines[24], "Primary Shortcut Registered: yes");
    EXPECT_EQ(lines[25], "Cancel Shortcut: Alt+X");
    EXPECT_EQ(lines[31], "Writing Cleanup: disabled");
    EXPECT_EQ(lines[36], "Writing Model State: disabled");
    EXPECT_EQ(lines[44], "Overlay Position: bottom");
    // No Wayland session here: X11 serves everything.
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 46, lines.begin() + 52),
        (std::vector<std::string>{"=== DESKTOP SESSION ===", "Session: x11", "Clipboard: x11-selection",
                                  "Paste Keystroke: xtest", "Frontmost App: x11-ewmh", "Shortcuts: x11"}));
    EXPECT_EQ(lines[54], "Automatic Update Checks: disabled");
    EXPECT_EQ(lines[55], "Update Service: not configured");
    EXPECT_EQ(lines[58], "This report contains technical status only.");
    // Empty lines part the sections. The message adds one to give the line as an editor counts it.
    for (const std::size_t empty : {2, 7, 11, 17, 22, 26, 33, 38, 45, 52, 56})
        EXPECT_EQ(lines[empty], "") << "line " << empty + 1;

    // The report's health reading is the sample the next one measures from.
    test::writeFile(folder / "Quendle/share/application.ini",
                    "[Application]\nIdentifier=com.vell.app\nVersion=1.4.0\nBuild=140\n");
    // A sink's monitor is no microphone: the count is that of the page's microphone list.
    controller->deviceCache().accept(
        {AudioInputDevice("usb", 2, "USB Mic", true),
         AudioInputDevice("alsa_output.speakers.monitor", 8, "Monitor of Speakers", false, false, true)},
        std::nullopt);
    // Asks for the text directly and writes no file. This is the second reading, so processor use
    // can now be measured against the first.
    const std::vector<std::string> second = linesOf(controller->diagnosticReport());
    ASSERT_EQ(second.size(), 60u);
    const std::string prefix = "Quendle CPU: ";
    ASSERT_TRUE(second[15].starts_with(prefix) && second[15].ends_with("%")) << second[15];
    // Cuts the number out between the prefix and the percent sign. "Quendle CPU: 5.2%" has 17
    // characters and the prefix 13, so 17 - 13 - 1 leaves the 3 of "5.2".
    const std::string number = second[15].substr(prefix.size(), second[15].size() - prefix.size() - 1);
    double cpu = -1;
    // from_chars ignores the locale and stops at the first character it cannot use, so the end
    // pointer must be checked to prove that the whole text is a number. The start value of -1
    // fails the range check if nothing was parsed.
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), cpu);
    EXPECT_TRUE(parsed.ec == std::errc() && parsed.ptr == number.data() + number.size() && cpu >= 0)
        << number;
    // One digit after the point means the point is second to last: in "12.3" it is at 2, and 2 + 2
    // is the length 4.
    const std::size_t point = number.find('.');
    EXPECT_TRUE(point != std::string::npos && point + 2 == number.size()) << "one decimal place: " << number;
    // The information file was written while the controller was already running, so the version is
    // read for the report and not kept from the start.
    EXPECT_EQ(second[4], "App Version: 1.4.0");
    EXPECT_EQ(second[5], "Build Version: 140");
    // Two devices were accepted, and the one flagged as a monitor is not counted.
    EXPECT_EQ(second[19], "Input Devices Available: 1");
    // The report may be passed on by the user, so the microphone counted above must appear as a
    // number and not by name.
    for (const std::string& line : second) {
        EXPECT_EQ(line.find("USB Mic"), std::string::npos) << "device names stay out: " << line;
        EXPECT_EQ(line.find("Accessibility"), std::string::npos) << "no other platform's word: " << line;
    }

    // A download folder that is gone is made again, as for the export.
    useDownloadFolder("Missing");
    const Reply missing = call("write_diagnostics");
    ASSERT_TRUE(missing.path) << missing.error.value_or("");
    EXPECT_EQ(fs::path(*missing.path).parent_path(), home() / "Missing");
    EXPECT_EQ(modeOf(home() / "Missing"), 0700u);
    EXPECT_TRUE(controller->finderRevealPolicy.authorizedURL(*missing.path));
    fs::remove_all(home() / "Missing");
}

TEST_F(ControllerExportTest, TheSpeechModelLineFollowsTheSelectedProfile) {
    start();
    // The states are set by hand, so no download runs. Each installer gets a different state,
    // which shows whose state a row has read.
    controller->balancedInstaller()->setState(WhisperModelInstaller::State::downloading(0.5));
    controller->fastInstaller()->setState(WhisperModelInstaller::State::failed("No space left."));
    // Each row pairs a profile with the state text expected. The last profile belongs to none of
    // the three installers, and the report must say so instead of showing another one's state.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {NativeParityController::bestQualityID, ParakeetModelInstaller::noFailureSummary},
        {NativeParityController::balancedQualityID, "downloading(progress: 0.5)"},
        {NativeParityController::fastQualityID, "failed(\"No space left.\")"},
        {"parakeet-tdt-0.6b-v3", "No selected speech model"},
    };
    for (const auto& [profile, value] : rows) {
        // The setting is changed in place with the same controller running, so each report has to
        // follow the current choice.
        controller->settings.selectedQualityID = profile;
        const std::vector<std::string> lines = linesOf(controller->diagnosticReport());
        ASSERT_EQ(lines.size(), 60u);
        EXPECT_EQ(lines[35], "Speech Model: " + value) << profile;
        EXPECT_EQ(lines[28], "Dictation Model: " + profile);
    }
    // Puts the invented states back before the fixture goes down.
    controller->balancedInstaller()->setState(WhisperModelInstaller::State::notInstalled());
    controller->fastInstaller()->setState(WhisperModelInstaller::State::notInstalled());
}

TEST_F(ControllerExportTest, ReportsInTheSameSecondEachGetTheirOwnFile) {
    start();
    useDownloadFolder("Reports");
    fs::create_directories(home() / "Reports");
    // Earlier reports under every name the next minute could give: none may be replaced.
    const auto now = static_cast<long long>(std::floor(wallNow()));
    // Takes the plain name for 62 seconds, from the one before now to 60 after it, so the test
    // does not depend on when within a second the reports are written. Either report finds its
    // plain name in use.
    for (long long second = now - 1; second <= now + 60; ++second)
        test::writeFile(home() / "Reports" / NativeExportFiles::reportFileName(static_cast<double>(second)),
                        "an earlier report");
    std::set<fs::path> paths;
    for (int i = 0; i < 2; ++i) {
        const Reply reply = call("write_diagnostics");
        ASSERT_TRUE(reply.path) << reply.error.value_or("");
        EXPECT_TRUE(paths.insert(*reply.path).second) << "a second report reused " << *reply.path;
        // The pattern demands a one-digit suffix. Two reports within one second get -2 and -3; if
        // the second changes between them, both get -2 under different times.
        EXPECT_TRUE(hasShape(fs::path(*reply.path).filename().string(), "vell-diagnostics-##########-#.txt"))
            << *reply.path;
        EXPECT_TRUE(test::readFile(*reply.path).starts_with("=== Quendle Diagnostic Report ===\n"));
        EXPECT_EQ(modeOf(*reply.path), 0600u);
        EXPECT_TRUE(controller->finderRevealPolicy.authorizedURL(*reply.path));
    }
    // Looks at the folder from the other side: whatever the two commands did not return must still
    // hold its earlier text.
    for (const auto& entry : fs::directory_iterator(home() / "Reports")) {
        if (!paths.contains(entry.path())) {
            EXPECT_EQ(test::readFile(entry.path()), "an earlier report") << entry.path();
        }
    }
    fs::remove_all(home() / "Reports");
}

} // namespace
} // namespace vell
