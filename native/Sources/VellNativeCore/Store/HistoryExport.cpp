/*
 * Renders history records as JSON, CSV, Markdown or plain text, in the order given. exportBytes()
 * picks the writer, and all of the writers take their dates from dateText(), which does its own
 * calendar arithmetic in UTC and so depends on neither locale nor time zone.
 */
#include "Store/HistoryExport.hpp"

#include "Base/Clock.hpp"
#include "Base/JsonWriter.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace vell::HistoryExport {

namespace {

// Gregorian year, month and day of a day count from 1970-01-01 (proleptic calendar).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Counts in years that start on 1 March, which puts the leap day last, and in eras of 400 years or
// 146097 days. Day 0 becomes 719468, which is era 4, day 135080, year 369 of the era and day 306
// of that year; shifted month 10 is January, giving 1970-01-01.
CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    // Integer division rounds toward zero, so negative counts are shifted first to round down: -1
    // falls in era -1, not 0.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

std::string csvField(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (const char c : value) {
        // Doubles each quote inside the field, so say "hi" is written as "say ""hi""". Commas and
        // line breaks need nothing more than the enclosing quotes.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string jsonExport(const std::vector<TranscriptRecord>& records) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const TranscriptRecord& record : records) {
        nlohmann::ordered_json object = record.encode().value();
        // Replaces whatever encode() put under this key with the date text the other formats use.
        object["createdAt"] = dateText(record.createdAt());
        array.push_back(std::move(object));
    }
    return writeJson(array, JsonWriteOptions{.sortKeys = true, .prettyPrinted = true, .escapeSlashes = true});
}

std::string csvExport(const std::vector<TranscriptRecord>& records) {
    std::string out = "created_at,text,quality,duration_ms,transcription_ms,auto_pasted";
    for (const TranscriptRecord& record : records) {
        // The line break goes before each row, so the output has none at its end and an empty
        // history gives the header alone.
        out += '\n';
        out += csvField(dateText(record.createdAt()));
        out += ',';
        out += csvField(record.text());
        out += ',';
        out += csvField(record.qualityID());
        out += ',';
        out += csvField(std::to_string(record.durationMilliseconds()));
        out += ',';
        out += csvField(std::to_string(record.transcriptionMilliseconds()));
        out += ',';
        out += csvField(record.wasAutoPasted() ? "true" : "false");
    }
    return out;
}

// markdown: "## date\n\ntext"; text: "date\ntext"; blocks separated by one blank line.
std::string blockExport(const std::vector<TranscriptRecord>& records, bool markdown) {
    std::string out;
    bool first = true;
    for (const TranscriptRecord& record : records) {
        if (!first) out += "\n\n";
        first = false;
        if (markdown) out += "## ";
        out += dateText(record.createdAt());
        out += markdown ? "\n\n" : "\n";
        out += record.text();
    }
    return out;
}

} // namespace

std::string dateText(double secondsSinceReferenceDate) {
    // Far beyond any real date, but keeps the arithmetic below inside 64 bits.
    constexpr double kLimit = 1e15;
    // Rounds down rather than toward zero, so half a second before the reference date belongs to
    // the second before it.
    double unix = std::floor(secondsSinceReferenceDate) + kReferenceDateUnixSeconds;
    // Only NaN differs from itself. It would pass through the clamp, and converting it to an
    // integer is undefined, so it becomes the start of 1970.
    if (!(unix == unix)) unix = 0;
    unix = std::clamp(unix, -kLimit, kLimit);
    const auto seconds = static_cast<std::int64_t>(unix);
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // Before 1970 the remainder is negative: -1 becomes second 86399 of day -1, which prints as
    // 1969-12-31T23:59:59Z.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days -= 1;
    }
    const CivilDate date = civilFromDays(days);
    // Four digits is a minimum width; at the clamp the year has eight digits and still fits.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02dZ", date.year, date.month,
                  date.day, static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    return buffer;
}

std::string exportBytes(const std::vector<TranscriptRecord>& records, HistoryExportFormat format) {
    switch (format) {
    case HistoryExportFormat::json:
        return jsonExport(records);
    case HistoryExportFormat::csv:
        return csvExport(records);
    case HistoryExportFormat::markdown:
        return blockExport(records, true);
    case HistoryExportFormat::text:
        return blockExport(records, false);
    }
    return {};
}

} // namespace vell::HistoryExport
