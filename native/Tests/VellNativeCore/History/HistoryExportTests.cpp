/*
 * Pins down what HistoryExport writes, byte by byte where the layout matters. The format names and
 * the date text come first, since the export tests build on both. CSV, Markdown and plain text run
 * on the same two-record sample, while the pretty JSON layout has a record of its own. The last
 * two tests pass the CSV and JSON output through a Python reader and compare what comes back with
 * the records, so an escaping mistake repeated in the expected literals would still show.
 */
#include "HistoryTestSupport.hpp"

#include "Base/Json.hpp"
#include "Store/HistoryExport.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vell {
namespace {

using history_test::readWithPython;
using history_test::recordWith;
using history_test::utc;

// The table is compared with allCases index by index, so the order of the formats is fixed as well
// as their names.
TEST(HistoryExportFormat, RawValuesExtensionsAndExactParsing) {
    struct Case {
        HistoryExportFormat format;
        const char* raw;
        const char* extension;
    };
    const Case cases[] = {
        {HistoryExportFormat::json, "json", "json"},
        {HistoryExportFormat::csv, "csv", "csv"},
        {HistoryExportFormat::markdown, "markdown", "md"},
        {HistoryExportFormat::text, "text", "text"},
    };
    // Must be an ASSERT: the loop below indexes allCases by the length of this table and would run
    // past its end if a format were missing.
    ASSERT_EQ(HistoryExportFormats::allCases.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(HistoryExportFormats::allCases[i], cases[i].format);
        EXPECT_EQ(rawValue(cases[i].format), cases[i].raw);
        EXPECT_EQ(fileExtension(cases[i].format), cases[i].extension);
        EXPECT_EQ(historyExportFormatFromRawValue(cases[i].raw), cases[i].format);
    }
    // Near misses that must stay unknown: other letter case, a file extension in place of the raw
    // value ("md"), the empty string, and stray whitespace at either end. Parsing neither trims
    // nor folds case.
    for (const char* other : {"Markdown", "txt", "md", "JSON", "", " csv", "text\n"})
        EXPECT_EQ(historyExportFormatFromRawValue(other), std::nullopt) << other;

    // The same parser plugs into the JSON reader, which turns its nullopt into a
    // JsonDecodingError.
    const auto value = nlohmann::json::parse(R"({"format":"markdown","bad":"Markdown"})");
    const JsonObjectReader reader(value);
    EXPECT_EQ(reader.requiredEnum("format", historyExportFormatFromRawValue), HistoryExportFormat::markdown);
    EXPECT_THROW(reader.requiredEnum("bad", historyExportFormatFromRawValue), JsonDecodingError);
}

TEST(HistoryExportDateText, IsoInUtcWithWholeSecondsRoundedDown) {
    // Times are seconds counted from the start of 2001 in UTC, not from 1970, so zero gives this
    // date.
    EXPECT_EQ(HistoryExport::dateText(0), "2001-01-01T00:00:00Z");
    EXPECT_EQ(HistoryExport::dateText(utc(2025, 3, 7, 14, 5, 9)), "2025-03-07T14:05:09Z");
    EXPECT_EQ(HistoryExport::dateText(utc(2025, 3, 7, 14, 5, 9) + 0.999), "2025-03-07T14:05:09Z");
    // Half a second before the reference date must round down to -1, giving 23:59:59 of the day
    // before. Cutting the fraction off toward zero would give 2001-01-01T00:00:00Z.
    EXPECT_EQ(HistoryExport::dateText(-0.5), "2000-12-31T23:59:59Z");
    EXPECT_EQ(HistoryExport::dateText(utc(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
    // 11323 days before the reference date, so the input is -978307200: whole days must come out
    // right for negative times too.
    EXPECT_EQ(HistoryExport::dateText(utc(1970, 1, 1)), "1970-01-01T00:00:00Z");
    // Nonsense dates from a damaged file still give text, not undefined arithmetic.
    EXPECT_FALSE(HistoryExport::dateText(std::numeric_limits<double>::max()).empty());
    // Both extremes lie far outside the range of a 64-bit integer. Just the presence of some text
    // is required; its wording is left open.
    EXPECT_FALSE(HistoryExport::dateText(-std::numeric_limits<double>::max()).empty());
}

// Newest first, as the history hands them over.
std::vector<TranscriptRecord> sampleHistory() {
    // The first record carries what a CSV writer has to protect: double quotes, commas, a bare
    // line feed and a CRLF. The second brings accented letters, a dash and a character outside the
    // basic plane. Several tests repeat these values as literals, so a change here has to be made
    // there too.
    return {
        recordWith([](TranscriptRecord::Fields& f) {
            f.id = *Uuid::parse("6f1c2a4e-1111-4a2b-9c3d-0123456789ab");
            f.text = "She said \"hi, there\", then left.\nSecond line\r\nthird";
            // The 0.75 must disappear in the output: 09:30:15.75 is written as 09:30:15.
            f.createdAt = utc(2026, 12, 12, 9, 30, 15) + 0.75;
            f.qualityID = "parakeet-tdt-0.6b-v2";
            f.durationMilliseconds = 1500;
            f.transcriptionMilliseconds = 320;
            f.wasAutoPasted = false;
            f.application = "Notes/Drafts";
        }),
        recordWith([](TranscriptRecord::Fields& f) {
            f.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
            f.text = "Caf\u00e9 \u2014 na\u00efve \U0001F600";
            f.createdAt = utc(2025, 3, 7, 14, 5, 9);
            f.qualityID = "balanced";
            // A negative duration is exported as it stands, "-20" in the CSV, although the
            // statistics count such a value as 0.
            f.durationMilliseconds = -20;
            f.transcriptionMilliseconds = 0;
            f.wasAutoPasted = true;
        }),
    };
}

TEST(HistoryExport, CsvQuotesEveryFieldAndJoinsLinesWithLineFeedsOnly) {
    const std::string csv = HistoryExport::exportBytes(sampleHistory(), HistoryExportFormat::csv);
    // The header is unquoted, while the data fields are quoted, numbers and booleans included.
    // Quotes inside a field are doubled and its CRLF is kept, and no line feed follows the last
    // row.
    EXPECT_EQ(
        csv, "created_at,text,quality,duration_ms,transcription_ms,auto_pasted\n"
             "\"2026-12-12T09:30:15Z\",\"She said \"\"hi, there\"\", then left.\nSecond line\r\nthird\","
             "\"parakeet-tdt-0.6b-v2\",\"1500\",\"320\",\"false\"\n"
             "\"2025-03-07T14:05:09Z\",\"Caf\u00e9 \u2014 na\u00efve \U0001F600\",\"balanced\",\"-20\",\"0\","
             "\"true\"");
}

TEST(HistoryExport, MarkdownAndTextSeparateRecordsByOneBlankLine) {
    const auto history = sampleHistory();
    const std::string first = history[0].text();
    const std::string second = history[1].text();
    // Markdown puts a blank line between heading and text, plain text just a line feed. The record
    // text goes in unescaped, and nothing follows the last record.
    EXPECT_EQ(HistoryExport::exportBytes(history, HistoryExportFormat::markdown),
              "## 2026-12-12T09:30:15Z\n\n" + first + "\n\n## 2025-03-07T14:05:09Z\n\n" + second);
    EXPECT_EQ(HistoryExport::exportBytes(history, HistoryExportFormat::text),
              "2026-12-12T09:30:15Z\n" + first + "\n\n2025-03-07T14:05:09Z\n" + second);
}

TEST(HistoryExport, EmptyHistory) {
    const std::vector<TranscriptRecord> none;
    // Line feeds join the rows rather than end them, so a lone header has none.
    EXPECT_EQ(HistoryExport::exportBytes(none, HistoryExportFormat::csv),
              "created_at,text,quality,duration_ms,transcription_ms,auto_pasted");
    EXPECT_EQ(HistoryExport::exportBytes(none, HistoryExportFormat::markdown), "");
    EXPECT_EQ(HistoryExport::exportBytes(none, HistoryExportFormat::text), "");
    // Parsed before comparing, so this fixes the value, an empty array, and not its whitespace.
    const std::string json = HistoryExport::exportBytes(none, HistoryExportFormat::json);
    EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::array());
}

TEST(HistoryExport, JsonIsPrettyWithSortedKeysAndIsoDates) {
    const std::vector<TranscriptRecord> one = {recordWith([](TranscriptRecord::Fields& f) {
        // Given in lower case, but the expected JSON has it in upper case.
        f.id = *Uuid::parse("6f1c2a4e-1111-4a2b-9c3d-0123456789ab");
        // The slash is expected as \/ in the JSON, which the C++ literal spells with two
        // backslashes. Only text is set here, yet rawText is expected to hold the same value.
        f.text = "a/b";
        f.createdAt = utc(2025, 3, 7, 14, 5, 9) + 0.25;
        f.qualityID = "balanced";
        f.durationMilliseconds = 1500;
        f.transcriptionMilliseconds = 320;
        f.application = "Mail";
    })};
    EXPECT_EQ(HistoryExport::exportBytes(one, HistoryExportFormat::json),
              "[\n"
              "  {\n"
              "    \"application\" : \"Mail\",\n"
              "    \"correction\" : \"off\",\n"
              "    \"createdAt\" : \"2025-03-07T14:05:09Z\",\n"
              "    \"durationMilliseconds\" : 1500,\n"
              "    \"grammarMilliseconds\" : 0,\n"
              "    \"id\" : \"6F1C2A4E-1111-4A2B-9C3D-0123456789AB\",\n"
              "    \"qualityID\" : \"balanced\",\n"
              "    \"rawText\" : \"a\\/b\",\n"
              "    \"replacementApplied\" : false,\n"
              "    \"text\" : \"a\\/b\",\n"
              "    \"transcriptionMilliseconds\" : 320,\n"
              "    \"vocabularyCorrection\" : \"off\",\n"
              "    \"vocabularyMilliseconds\" : 0,\n"
              "    \"wasAutoPasted\" : false,\n"
              "    \"wasManuallyEdited\" : false\n"
              "  }\n"
              "]");
}

TEST(HistoryExport, PythonCsvReaderSeesTheSameFields) {
    const auto history = sampleHistory();
    // The helper's answer is itself JSON, with the rows as arrays of strings. The first text
    // contains both a bare line feed and a CRLF, so any newline conversion on the way to Python or
    // back would fail the comparison.
    const auto rows = nlohmann::json::parse(
        readWithPython("csv", HistoryExport::exportBytes(history, HistoryExportFormat::csv)));
    const nlohmann::json expected = {
        {"created_at", "text", "quality", "duration_ms", "transcription_ms", "auto_pasted"},
        {"2026-12-12T09:30:15Z", history[0].text(), "parakeet-tdt-0.6b-v2", "1500", "320", "false"},
        {"2025-03-07T14:05:09Z", history[1].text(), "balanced", "-20", "0", "true"},
    };
    EXPECT_EQ(rows, expected);
}

TEST(HistoryExport, PythonJsonReaderSeesTheSameRecords) {
    const auto history = sampleHistory();
    const auto array = nlohmann::json::parse(
        readWithPython("json", HistoryExport::exportBytes(history, HistoryExportFormat::json)));
    ASSERT_TRUE(array.is_array());
    // Stops the test before the loop can index past a shorter array.
    ASSERT_EQ(array.size(), history.size());
    for (std::size_t i = 0; i < history.size(); ++i) {
        const TranscriptRecord& record = history[i];
        const auto& object = array[i];
        EXPECT_EQ(object.at("id"), record.id().string());
        EXPECT_EQ(object.at("text"), record.text());
        EXPECT_EQ(object.at("rawText"), record.rawText());
        // The first record's time has a fraction that the export drops, so the comparison goes
        // through dateText and not through the stored number.
        EXPECT_EQ(object.at("createdAt"), HistoryExport::dateText(record.createdAt()));
        EXPECT_EQ(object.at("qualityID"), record.qualityID());
        EXPECT_EQ(object.at("durationMilliseconds"), record.durationMilliseconds());
        EXPECT_EQ(object.at("transcriptionMilliseconds"), record.transcriptionMilliseconds());
        EXPECT_EQ(object.at("wasAutoPasted"), record.wasAutoPasted());
        // A record without an application leaves the key out instead of writing null. The check
        // below is guarded because at() throws on a missing key.
        EXPECT_EQ(object.contains("application"), record.application().has_value());
        if (record.application()) {
            EXPECT_EQ(object.at("application"), *record.application());
        }
    }
    EXPECT_EQ(readWithPython("json", HistoryExport::exportBytes({}, HistoryExportFormat::json)), "[]");
}

} // namespace
} // namespace vell
