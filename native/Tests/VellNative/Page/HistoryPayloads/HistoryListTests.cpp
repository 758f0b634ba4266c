/*
 * Checks how stored history becomes the page's list: filtering, paging, merging of unsaved
 * entries, icons, notices after damage, and the parsing of query integers. The tests on the
 * fixture class write a history file into a fresh temporary folder, open a store on it and drive
 * the asynchronous payload call to its end; the others call the static payload functions directly
 * on records built in memory. Record ids are random, so expected rows are named by fixture index,
 * the number that ends each fixture text. Tests that damage the file drop the store first and open
 * a new one afterwards.
 */
#include "HistoryPayloadsTestSupport.hpp"

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/Task.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"
#include "Store/VellDataStore.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace vell {
namespace {

using json = nlohmann::json;
using Payloads = NativeParityHistoryPayloads;
using Items = std::vector<Payloads::QueryItem>;

// Drives the task by running queued continuations on the calling thread. An empty queue is not
// taken as the end: the loop sleeps briefly and looks again until the task reports that it is
// done.
template <typename T> T runTask(Task<T> task) {
    ManualExecutor executor;
    task.start(executor);
    // The steady clock keeps the two-minute limit in place when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!task.isDone()) {
        if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (std::chrono::steady_clock::now() > deadline) std::abort(); // a live task cannot be dropped
    }
    // Continuations can still be queued when the task is done; they run here, before the executor
    // goes out of scope.
    executor.runUntilIdle();
    return task.result();
}

// Each test gets its own folder with the 300 fixture records, written before the store is created
// on it.
class HistoryListTest : public ::testing::Test {
  protected:
    HistoryListTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-history-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so afterwards the string holds the real
        // folder name. A fatal gtest assertion cannot be used in a constructor, hence the abort.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        test::writeHistoryFile(folder_, test::historyFixture());
        store_ = VellDataStore::create(folder_);
    }
    ~HistoryListTest() override {
        store_.reset();
        std::error_code ignored;
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the program.
        std::filesystem::remove_all(folder_, ignored);
    }

    // Returns the whole payload. The icon callback answers nothing for each name, so rows carry no
    // application_icon key, which the count of 23 keys relies on.
    json list(Items items) {
        // No icon lookups here: the icons have their own tests.
        return runTask(Payloads::historyPayload(
            store_, std::move(items), [](const std::string&) { return std::optional<std::string>(); }));
    }

    std::filesystem::path folder_;
    std::shared_ptr<VellDataStore> store_;
};

// Record i has text i % 3 and application i % 4. One text therefore matches 100 of the 300
// records, one application 75, and both together 25, since the pair repeats every 12 records.
TEST_F(HistoryListTest, QueryItemsFilterAndPageTheNewestFirstHistory) {
    struct Case {
        const char* label;
        Items items;
        // Matches before paging: offset 295 leaves 5 rows but a total of 300.
        std::int64_t total;
        std::size_t count;
        int first; // the fixture index of the first row; -1 for an empty page
    };
    // The limit is 50 by default and clamped to 1..200. The 64-bit minimum still parses and is
    // clamped to 1, while a number beyond 64 bits does not parse and gives 50. Offset 10 starts at
    // 299 - 10 = 289. The newest record for both "grocery" (i % 3 == 1) and "mail" (i % 4 == 2) is
    // 298.
    const std::vector<Case> cases = {
        {"no items", {}, 300, 50, 299},
        {"limit 0", {{"limit", "0"}}, 300, 1, 299},
        {"limit -5", {{"limit", "-5"}}, 300, 1, 299},
        {"limit 1000", {{"limit", "1000"}}, 300, 200, 299},
        {"limit abc", {{"limit", "abc"}}, 300, 50, 299},
        {"limit empty", {{"limit", ""}}, 300, 50, 299},
        {"limit with plus sign", {{"limit", "+7"}}, 300, 7, 299},
        {"limit with a space", {{"limit", "7 "}}, 300, 50, 299},
        {"limit beyond 64 bits", {{"limit", "99999999999999999999"}}, 300, 50, 299},
        {"limit at the 64-bit minimum", {{"limit", "-9223372036854775808"}}, 300, 1, 299},
        {"offset equal to total", {{"offset", "300"}}, 300, 0, -1},
        {"offset beyond total", {{"offset", "1000"}}, 300, 0, -1},
        {"negative offset", {{"offset", "-3"}}, 300, 50, 299},
        {"offset near the end", {{"offset", "295"}}, 300, 5, 4},
        {"offset and limit", {{"offset", "10"}, {"limit", "3"}}, 300, 3, 289},
        {"blank q", {{"q", "  \n\t "}}, 300, 50, 299},
        {"q in other letter case", {{"q", "GROCERY"}}, 100, 50, 298},
        {"q trimmed", {{"q", "\n grocery \t"}}, 100, 50, 298},
        {"q with an accent in other case", {{"q", "CAFÉ"}}, 100, 50, 297},
        {"q upper-case accent against its lower-case", {{"q", "école"}}, 100, 50, 299},
        {"accents count", {{"q", "cafe"}}, 0, 0, -1},
        {"unknown application", {{"application", "unknown app"}}, 75, 50, 296},
        {"application trimmed and in other case", {{"application", " EDITOR "}}, 75, 50, 297},
        {"both filters", {{"q", "grocery"}, {"application", "mail"}}, 25, 25, 298},
        {"repeated name keeps the last value", {{"limit", "5"}, {"limit", "7"}}, 300, 7, 299},
        {"valueless item ignored", {{"limit", "5"}, {"limit", std::nullopt}}, 300, 5, 299},
        {"names are case-sensitive", {{"Limit", "5"}, {"Q", "grocery"}}, 300, 50, 299},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const json payload = list(c.items);
        // Just total and items: an undamaged history adds no notice key.
        ASSERT_EQ(payload.size(), 2U);
        EXPECT_EQ(payload.at("total"), c.total);
        const json& items = payload.at("items");
        ASSERT_TRUE(items.is_array());
        // Fatal, because items.front() needs a row to be there.
        ASSERT_EQ(items.size(), c.count);
        if (c.first >= 0) {
            EXPECT_EQ(test::fixtureIndex(items.front()), c.first);
        }
        // Newest first, each row a full item.
        for (std::size_t i = 1; i < items.size(); ++i)
            EXPECT_GT(items[i - 1].at("timestamp").get<std::string>(),
                      items[i].at("timestamp").get<std::string>());
        // The optional keys application_icon and unsaved would each raise the count above 23.
        for (const json& row : items)
            EXPECT_EQ(row.size(), 23U);
    }
}

// The callback records each name it is asked for, so both the number and the order of lookups can
// be compared.
TEST_F(HistoryListTest, RowsGetTheirApplicationsIconLookingEachNameUpOnce) {
    std::vector<std::string> asked;
    const json payload =
        runTask(Payloads::historyPayload(store_, {{"limit", "12"}}, [&](const std::string& name) {
            asked.push_back(name);
            return name == "Mail" ? std::optional<std::string>("data:image/png;base64,TUFJTA==")
                                  : std::nullopt;
        }));
    // The twelve rows are records 299 down to 288. 299 % 4 = 3 is Terminal, then come Mail, Editor
    // and none, and the cycle repeats twice without new lookups. Names are asked for trimmed, and
    // a missing one as "Unknown app".
    EXPECT_EQ(asked, (std::vector<std::string>{"Terminal", "Mail", "Editor", "Unknown app"}));
    for (const json& row : payload.at("items")) {
        // Without an icon the key is left out, not set to null.
        if (row.at("application") == "Mail")
            EXPECT_EQ(row.at("application_icon"), "data:image/png;base64,TUFJTA==");
        else
            EXPECT_FALSE(row.contains("application_icon")) << row.at("application");
    }
}

// A directory in the place of history.json cannot be read as a file, and that error has to come
// out of the list call instead of an empty list.
TEST_F(HistoryListTest, AFailingStoreFailsTheListUnchanged) {
    store_.reset();
    std::filesystem::remove(folder_ / "history.json");
    std::filesystem::create_directory(folder_ / "history.json"); // not a regular file
    store_ = VellDataStore::create(folder_);
    std::string failure;
    try {
        // If this returns normally, the message stays empty and the check after the block fails.
        list({});
    } catch (const std::exception& error) {
        failure = error.what();
    }
    EXPECT_FALSE(failure.empty());
}

// Damaged bytes are kept unchanged in a history-corrupt- file, and the next list carries a notice
// that names the damaged file, the copy and the folder.
TEST_F(HistoryListTest, ADamagedHistoryFileIsNamedOnceWithWhereItsCopyWasKept) {
    namespace fs = std::filesystem;
    const auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before a store reads them.
    const auto write = [](const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const auto keptCopies = [&] {
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path().filename().string().starts_with("history-corrupt-")) copies.push_back(entry.path());
        return copies;
    };
    // Read once, before any damage; each case writes these bytes back first.
    const std::string good = read(folder_ / "history.json");
    struct Case {
        const char* name;
        const char* damagedFile;
        bool backup;   // a good backup beside the damaged history
        std::size_t rows; // what the list shows afterwards
        const char* says;
    };
    // With a backup the list shows 50 rows, one default page of the 300. Damage to
    // history-pruning.json leaves history.json in use, so that case shows 50 rows without any
    // backup.
    const std::vector<Case> cases = {
        {"history without backup", "history.json", false, 0, "History starts again empty"},
        {"history with backup", "history.json", true, 50, "restored History from its backup"},
        {"unfinished change", "history-pruning.json", false, 50, "that change was not made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder. Copies left by an earlier case would break the count of one,
        // and a leftover backup would change what the next case tests.
        store_.reset();
        for (const fs::path& copy : keptCopies())
            fs::remove(copy);
        fs::remove(folder_ / "history-backup.json");
        write(folder_ / "history.json", good);
        if (c.backup) write(folder_ / "history-backup.json", good);
        // Written last, so that it replaces the good history.json where that is the file to
        // damage.
        write(folder_ / c.damagedFile, "[{\"id\":");
        store_ = VellDataStore::create(folder_);

        const json first = list({});
        EXPECT_EQ(first.at("items").size(), c.rows);
        const auto copies = keptCopies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read(copies[0]), "[{\"id\":");
        ASSERT_TRUE(first.contains("notice"));
        const std::string notice = first.at("notice").get<std::string>();
        EXPECT_NE(notice.find(c.says), std::string::npos) << notice;
        // The leading space makes the name stand as a word of its own, not as the end of a path.
        EXPECT_NE(notice.find(std::string(" ") + c.damagedFile), std::string::npos) << notice;
        EXPECT_NE(notice.find(copies[0].filename().string()), std::string::npos) << notice;
        EXPECT_NE(notice.find("(" + folder_.string() + ")"), std::string::npos) << notice;
        EXPECT_EQ(notice.find("history-backup.json"), std::string::npos) << notice;

        EXPECT_FALSE(list({}).contains("notice")); // told once
        // The list has already taken the notification, so the store has none left to give.
        EXPECT_FALSE(store_->takeHistoryRecoveryNotification());
    }
}

// Entries a failed save kept back are listed among the stored ones by their time and marked; one
// the store holds already (its save ended late) is listed once, as saved; filters and paging see
// them like any other entry.
TEST(HistoryWaitingTest, EntriesKeptBackBySaveAreListedByTimeAndMarkedUntilTheStoreHoldsThem) {
    const std::vector<TranscriptRecord> fixture = test::historyFixture(6);
    const std::vector<TranscriptRecord> stored(fixture.begin(), fixture.begin() + 4); // minutes 0-3
    // Newest first, as the store answers.
    const std::vector<TranscriptRecord> newestFirst(stored.rbegin(), stored.rend());
    // Minute 5, minute 4 kept back after it by a failing disk, and minute 3 written late.
    const std::vector<TranscriptRecord> waiting = {fixture[5], fixture[4], fixture[3]};
    const auto noIcons = [](const std::string&) { return std::optional<std::string>(); };
    // Reduces a payload to its total and, for each row, the fixture index and the mark. A row
    // without the unsaved key counts as saved.
    const auto rows = [&](const Payloads::ListQuery& query) {
        const json payload = Payloads::listPayload(newestFirst, query, noIcons, waiting);
        std::vector<std::pair<int, bool>> found;
        for (const json& row : payload.at("items"))
            found.emplace_back(test::fixtureIndex(row), row.value("unsaved", false));
        return std::pair(payload.at("total").get<std::int64_t>(), found);
    };

    using Rows = std::vector<std::pair<int, bool>>;
    // Four stored and three waiting entries make six rows, not seven, because minute 3 is in both
    // lists and shows once, as saved.
    EXPECT_EQ(rows({}),
              std::pair(std::int64_t{6},
                        Rows{{5, true}, {4, true}, {3, false}, {2, false}, {1, false}, {0, false}}));
    Payloads::ListQuery paged;
    paged.limit = 2;
    paged.offset = 1;
    // Offset 1 skips minute 5, a waiting entry, so paging works on the merged list.
    EXPECT_EQ(rows(paged), std::pair(std::int64_t{6}, Rows{{4, true}, {3, false}}));
    Payloads::ListQuery grocery; // minutes 1 and 4
    grocery.text = "grocery";
    // Minute 4 is waiting and minute 1 is stored: the filter covers both, and the total counts the
    // matches.
    EXPECT_EQ(rows(grocery), std::pair(std::int64_t{2}, Rows{{4, true}, {1, false}}));

    // Nothing stored yet: the waiting entries alone, so History is not empty.
    const json alone = Payloads::listPayload({}, {}, noIcons, {fixture[0]});
    EXPECT_EQ(alone.at("total"), 1);
    ASSERT_EQ(alone.at("items").size(), 1u);
    // The mark is one key added to an otherwise unchanged row.
    EXPECT_EQ(alone.at("items")[0], [&] {
        json item = Payloads::historyItemPayload(fixture[0]);
        item["unsaved"] = true;
        return item;
    }());
}

// Comparing the whole object catches a key that is added, dropped or renamed.
TEST(HistoryItemTest, ARecordBecomesExactlyItsTwentyThreeKeys) {
    TranscriptRecord::Fields fields;
    fields.id = Uuid::random();
    fields.text = "Send the draft";
    // The value counts seconds from the start of 2001 in UTC, which gives 2023-03-08T20:26:40Z
    // below.
    fields.createdAt = 700'000'000.75; // the fraction is dropped, not rounded
    fields.qualityID = "whisper-small";
    fields.durationMilliseconds = 4200;
    fields.transcriptionMilliseconds = 310;
    fields.wasAutoPasted = true;
    fields.application = "\tMail \n";
    fields.deviceName = "USB Microphone";
    fields.rawText = "send the draft";
    fields.vocabularyMilliseconds = 12;
    fields.vocabularyCorrection = VocabularyCorrectionOutcome::applied;
    fields.replacementApplied = true;
    fields.grammarMilliseconds = 95;
    fields.correction = GrammarCorrectionOutcome::tooShort;
    fields.wasManuallyEdited = true;
    const TranscriptRecord record(fields);

    // total_ms adds transcription, vocabulary and grammar, 310 + 12 + 95 = 417, and leaves out the
    // 4200 ms of duration. The language was not set and becomes "en"; the formatted transcript
    // falls back to the text.
    const json expected = {
        {"id", fields.id.string()},
        {"timestamp", "2023-03-08T20:26:40Z"},
        {"application", "Mail"},
        {"language", "en"},
        {"transcript", "Send the draft"},
        {"raw_transcript", "send the draft"},
        {"formatted_transcript", "Send the draft"},
        {"duration_ms", 4200},
        {"model", "whisper-small"},
        {"transcribe_ms", 310},
        {"vocabulary_ms", 12},
        {"vocabulary_correction", "applied"},
        {"grammar_ms", 95},
        {"replacement_applied", true},
        {"total_ms", 417},
        {"engine", "native"},
        {"grammar_model", nullptr},
        {"correction", "too_short"},
        {"manually_edited", true},
        {"device", "USB Microphone"},
        {"sample_rate", 48000},
        {"noise_suppression", false},
        {"silence_detection", false},
    };
    EXPECT_EQ(Payloads::historyItemPayload(record), expected);
    // Upper-casing a copy must change nothing, so the id's string form is already in upper case.
    EXPECT_EQ(fields.id.string(), [&] {
        std::string upper = fields.id.string();
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());

    // Present values are passed as they are; a missing application is "Unknown app".
    fields.language = "de";
    fields.formattedText = "Send the draft.\n\nThanks";
    fields.grammarModelID = "grammar-1";
    // The two missing values are treated differently: the application becomes a display text, the
    // device null.
    fields.application.reset();
    fields.deviceName.reset();
    const json full = Payloads::historyItemPayload(TranscriptRecord(fields));
    EXPECT_EQ(full.at("language"), "de");
    EXPECT_EQ(full.at("formatted_transcript"), "Send the draft.\n\nThanks");
    EXPECT_EQ(full.at("grammar_model"), "grammar-1");
    EXPECT_EQ(full.at("application"), "Unknown app");
    EXPECT_EQ(full.at("device"), nullptr);
}

// The whole string has to be a number: one optional sign, then at least one ASCII digit, with no
// spaces around it.
TEST(HistoryIntegerTest, OnlyAnOptionalSignAndDigitsWithinSixtyFourBits) {
    // The range is not symmetric: 9223372036854775808 is refused, but with a minus sign it is
    // INT64_MIN. Reading the digits into a signed 64-bit value and negating afterwards would
    // overflow there.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"-0", 0},
        {"+12", 12},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
        {"--1", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Payloads::parseInteger(text), value);
    }
}

} // namespace
} // namespace vell
