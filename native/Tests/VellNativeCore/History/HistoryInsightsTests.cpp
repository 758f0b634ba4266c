/*
 * Checks HistoryStatistics::insights, which sorts records into 180 local days and 24 local hours
 * ending at a given moment. Each test fixes "now" and the time zone, so the results don't depend
 * on the machine's clock or settings. Expected dates come from <chrono>, or are worked out by
 * hand, to keep ICU from confirming itself. The cases concentrate on places where a day isn't 24
 * hours long or doesn't begin at 00:00, and on the exact edges of the window. Day entries, hour
 * buckets, summary and JSON form are checked against the same records.
 */
#include "HistoryTestSupport.hpp"

#include "Base/Json.hpp"
#include "Store/HistoryStatistics.hpp"

#include <gtest/gtest.h>

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vell {
namespace {

using history_test::record;
using history_test::utc;

std::unique_ptr<icu::TimeZone> zone(const char* id) {
    std::unique_ptr<icu::TimeZone> created(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
    icu::UnicodeString resolved;
    created->getID(resolved);
    EXPECT_EQ(resolved, icu::UnicodeString::fromUTF8(id)) << "unknown zone " << id;
    return created;
}

// The zone is a temporary that lives until the call has returned, so the insights must not keep a
// reference to it.
HistoryInsights insightsIn(const char* zoneID, const std::vector<TranscriptRecord>& records, double now) {
    return HistoryStatistics::insights(records, now, *zone(zoneID));
}

// The 180 dates ending at `today`, computed with <chrono>'s civil calendar rather than ICU.
void expectConsecutiveDays(const HistoryInsights& insights, std::chrono::year_month_day today) {
    using namespace std::chrono;
    // Protects the indexing below. A failed ASSERT leaves this helper, not the test that called
    // it.
    ASSERT_EQ(insights.days.size(), 180u);
    const sys_days last{today};
    for (int i = 0; i < 180; ++i) {
        // i = 0 is 179 days before today and i = 179 is today, which makes 180 dates with both
        // ends counted.
        const sys_days day = last - days{179 - i};
        const year_month_day ymd{day};
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        EXPECT_EQ(insights.days[static_cast<std::size_t>(i)].date, text) << "day " << i;
        // iso_encoding runs from Monday 1 to Sunday 7; less one, it matches the days' own
        // numbering, Monday 0 to Sunday 6.
        EXPECT_EQ(insights.days[static_cast<std::size_t>(i)].weekday,
                  static_cast<std::int64_t>(weekday{day}.iso_encoding()) - 1)
            << "day " << i;
    }
}

// Returns a reference into the insights, which must outlive it.
const HistoryInsights::Day& dayOn(const HistoryInsights& insights, const std::string& date) {
    for (const auto& day : insights.days)
        if (day.date == date) return day;
    // Static, so that the returned reference stays valid after a miss. The -1 values match no real
    // count, so later checks on this day fail as well instead of passing by chance.
    static const HistoryInsights::Day kMissing{"missing", -1, -1, -1};
    ADD_FAILURE() << date << " is not in the window";
    return kMissing;
}

TEST(HistoryInsights, EmptyWindowEndingOnASaturdayInNewYork) {
    using namespace std::chrono;
    const double now = utc(2026, 12, 12, 20); // 15:00 EST, five hours behind UTC
    const HistoryInsights insights = insightsIn("America/New_York", {}, now);

    expectConsecutiveDays(insights, 2026y / December / 12);
    EXPECT_EQ(insights.days.front(), (HistoryInsights::Day{"2026-06-16", 1, 0, 0})); // a Tuesday
    EXPECT_EQ(insights.days.back(), (HistoryInsights::Day{"2026-12-12", 5, 0, 0}));  // a Saturday
    EXPECT_EQ(insights.hours, std::vector<std::int64_t>(24, 0));
    EXPECT_EQ(insights.summary, HistorySummary{});
    EXPECT_EQ(insights.active_days, 0);
    EXPECT_EQ(insights.best_day_words, 0);
    // Without dictations there is no peak at all; hour 0 would read as midnight.
    EXPECT_EQ(insights.peak_hour, std::nullopt);
    // The window ends at the next local midnight, 00:00 EST on December 13, and not at "now".
    EXPECT_EQ(insights.window_ends_at, "2026-12-13T05:00:00Z");

    const nlohmann::ordered_json json = insights.encode().value();
    // A missing peak hour drops the key from the JSON instead of writing null.
    EXPECT_FALSE(json.contains("peak_hour"));
    EXPECT_EQ(json.at("days").size(), 180u);
    // The literal also fixes the key order within a day.
    EXPECT_EQ(writeJson(json.at("days").at(0)),
              R"({"date":"2026-06-16","weekday":1,"dictations":0,"words":0})");
    EXPECT_EQ(json.at("hours").size(), 24u);
    EXPECT_EQ(json.at("summary").at("applications"), nlohmann::ordered_json::array());
    EXPECT_EQ(json.at("window_ends_at"), "2026-12-13T05:00:00Z");
}

TEST(HistoryInsights, WindowIsInclusiveOfItsFirstMidnightAndOfNow) {
    const double now = utc(2026, 12, 12, 20);
    // In June New York is four hours behind UTC, in December five. Going back 179 times 24 hours
    // from today's midnight (05:00 UTC) would land on 01:00 EDT and lose the first hour of the
    // window, so the start has to be found by calendar days.
    const double windowStart = utc(2026, 6, 16, 4); // 00:00 EDT
    // The three records that must be left out carry application names of their own, so one that
    // slipped in would also show up in the summary's list. "Late" falls on today's date but after
    // "now", which is the upper limit.
    const std::vector<TranscriptRecord> records = {
        record("first instant", windowStart, "Mail"),
        record("a millisecond early", windowStart - 0.001, "Early"),
        record("right now", now, "Mail"),
        record("later today", now + 60, "Late"),
        record("last year", utc(2025, 12, 1), "Old"),
    };
    const HistoryInsights insights = insightsIn("America/New_York", records, now);

    EXPECT_EQ(insights.days.front().dictations, 1);
    EXPECT_EQ(insights.days.front().words, 2);
    EXPECT_EQ(insights.days.back().dictations, 1);
    EXPECT_EQ(insights.days.back().words, 2);
    EXPECT_EQ(insights.hours[0], 1);  // the first midnight
    EXPECT_EQ(insights.hours[15], 1); // now, 15:00 local
    EXPECT_EQ(insights.active_days, 2);
    EXPECT_EQ(insights.summary.total, 2);
    // The summary inside the insights covers the window alone: two of the five records.
    EXPECT_EQ(insights.summary.applications, (std::vector<HistorySummary::Application>{{"Mail", 2}}));

    // The whole-history summary still sees every record.
    EXPECT_EQ(HistoryStatistics::summary(records).total, 5);
}

TEST(HistoryInsights, RecordsKeepTheirLocalDateAcrossDaylightSavingChanges) {
    using namespace std::chrono;
    // Spring 2027: the window holds the end of daylight time (2026-11-01) and its start (2027-03-14).
    const double now = utc(2027, 4, 1, 16); // 12:00 EDT
    const std::vector<TranscriptRecord> records = {
        record("first pass", utc(2026, 11, 1, 5, 30)),         // 01:30 EDT
        record("second pass", utc(2026, 11, 1, 6, 30)),        // 01:30 EST
        record("last second", utc(2026, 11, 2, 4, 59, 59)),    // 23:59:59 EST on Nov 1
        record("next midnight", utc(2026, 11, 2, 5)),          // 00:00 EST on Nov 2
        record("after the jump", utc(2027, 3, 14, 7)),         // 03:00 EDT, 02:00 never happened
        record("before the jump", utc(2027, 3, 14, 6, 59, 59)) // 01:59:59 EST
    };
    const HistoryInsights insights = insightsIn("America/New_York", records, now);

    expectConsecutiveDays(insights, 2027y / April / 1);
    // This day lasts 25 hours, from 04:00 UTC to 05:00 UTC on the next date. Fixed 24-hour steps
    // would push the record at 23:59:59 EST into November 2.
    EXPECT_EQ(dayOn(insights, "2026-11-01").dictations, 3);
    EXPECT_EQ(dayOn(insights, "2026-11-02").dictations, 1);
    EXPECT_EQ(dayOn(insights, "2027-03-14").dictations, 2);
    EXPECT_EQ(dayOn(insights, "2027-03-13").dictations, 0);
    // Both passes through 01:30 on November 1 share this bucket with 01:59:59 on March 14: hours
    // go by the local clock, not by elapsed time.
    EXPECT_EQ(insights.hours[1], 3);
    EXPECT_EQ(insights.hours[23], 1);
    EXPECT_EQ(insights.hours[0], 1);
    EXPECT_EQ(insights.hours[3], 1);
    // 02:00 to 03:00 was skipped on March 14, so the record one second after 01:59:59 belongs to
    // hour 3.
    EXPECT_EQ(insights.hours[2], 0);
    EXPECT_EQ(insights.peak_hour, 1);
    EXPECT_EQ(insights.window_ends_at, "2027-04-02T04:00:00Z"); // midnight EDT
}

TEST(HistoryInsights, SaoPauloDayWithoutMidnightIsToday) {
    using namespace std::chrono;
    // On 2018-11-04 São Paulo's clocks went from 00:00 straight to 01:00 (UTC-3 to UTC-2).
    const double now = utc(2018, 11, 4, 14); // 12:00 local
    const std::vector<TranscriptRecord> records = {
        record("first instant of the day", utc(2018, 11, 4, 3)), // 01:00 -02
        record("just before", utc(2018, 11, 4, 2, 59, 59)),      // 23:59:59 -03 on Nov 3
    };
    const HistoryInsights insights = insightsIn("America/Sao_Paulo", records, now);

    expectConsecutiveDays(insights, 2018y / November / 4);
    EXPECT_EQ(insights.days.front().date, "2018-05-09");
    EXPECT_EQ(insights.days.back(), (HistoryInsights::Day{"2018-11-04", 6, 1, 5}));
    // Index 178 is yesterday. Its record is a single second older than the one counted for today.
    EXPECT_EQ(insights.days[178], (HistoryInsights::Day{"2018-11-03", 5, 1, 2}));
    EXPECT_EQ(insights.hours[1], 1);
    EXPECT_EQ(insights.hours[23], 1);
    EXPECT_EQ(insights.peak_hour, 1); // a tie goes to the earlier hour
    // Midnight exists again on November 5, now two hours behind UTC.
    EXPECT_EQ(insights.window_ends_at, "2018-11-05T02:00:00Z");
}

TEST(HistoryInsights, SaoPauloWindowStartingOnTheDayWithoutMidnight) {
    using namespace std::chrono;
    const double now = utc(2019, 5, 2, 15); // 12:00 -03; 179 days after 2018-11-04
    // 01:00 local time, the first moment of that date, since 00:00 was skipped. A window start
    // taken as 00:00 at the old or the new offset has to resolve to this instant.
    const double firstInstant = utc(2018, 11, 4, 3);
    const std::vector<TranscriptRecord> records = {
        record("at the window start", firstInstant),
        record("a millisecond before it", firstInstant - 0.001),
        record("the evening before", utc(2018, 11, 3, 22)),
    };
    const HistoryInsights insights = insightsIn("America/Sao_Paulo", records, now);

    expectConsecutiveDays(insights, 2019y / May / 2);
    // Four words from "at the window start"; the record a millisecond earlier still belongs to
    // November 3 and stays out.
    EXPECT_EQ(insights.days.front(), (HistoryInsights::Day{"2018-11-04", 6, 1, 4}));
    EXPECT_EQ(insights.summary.total, 1);
    EXPECT_EQ(insights.active_days, 1);
    EXPECT_EQ(insights.hours[1], 1);
    // Daylight time is over by May, so midnight is three hours behind UTC again.
    EXPECT_EQ(insights.window_ends_at, "2019-05-03T03:00:00Z");
}

TEST(HistoryInsights, TheCalendarsTimeZoneDecidesDayAndHour) {
    const double now = utc(2026, 12, 12, 20);
    const std::vector<TranscriptRecord> records = {record("late evening", utc(2026, 12, 11, 23, 59, 59))};
    struct Case {
        const char* zone;
        const char* date;
        int hour;
    };
    // One instant, 23:59:59 UTC, seen from four zones. Tokyo at +9 reads 08:59:59 on the next
    // date, Kolkata at +5:30 reads 05:29:59, and New York at -5 is still at 18:59:59 on the 11th.
    const Case cases[] = {
        {"UTC", "2026-12-11", 23},
        {"Asia/Tokyo", "2026-12-12", 8},
        {"America/New_York", "2026-12-11", 18},
        {"Asia/Kolkata", "2026-12-12", 5},
    };
    for (const Case& c : cases) {
        const HistoryInsights insights = insightsIn(c.zone, records, now);
        EXPECT_EQ(dayOn(insights, c.date).dictations, 1) << c.zone;
        EXPECT_EQ(insights.peak_hour, c.hour) << c.zone;
    }

    // Only the zone of a calendar is used, not its calendar system or first weekday.
    UErrorCode status = U_ZERO_ERROR;
    // createInstance takes ownership of the zone, hence release(); keeping the unique_ptr would
    // delete it twice.
    std::unique_ptr<icu::Calendar> buddhist(icu::Calendar::createInstance(
        zone("Asia/Tokyo").release(), icu::Locale("th_TH@calendar=buddhist"), status));
    ASSERT_TRUE(U_SUCCESS(status));
    buddhist->setFirstDayOfWeek(UCAL_WEDNESDAY);
    // In the Buddhist calendar 2026 is the year 2569, and the week here starts on Wednesday.
    // Either would change the dates or weekdays if the calendar passed in were used directly, so
    // comparing the whole result covers both.
    EXPECT_EQ(HistoryStatistics::insights(records, now, *buddhist), insightsIn("Asia/Tokyo", records, now));
}

TEST(HistoryInsights, CountersActiveDaysBestDayAndPeakHourTie) {
    const double now = utc(2026, 12, 12, 20);
    const std::vector<TranscriptRecord> records = {
        record("one two three", utc(2026, 12, 10, 9), "Mail"),
        record("four", utc(2026, 12, 10, 9, 30), "Mail"),
        record("five six", utc(2026, 12, 11, 14), "Notes"),
        record("seven", utc(2026, 12, 12, 14, 10), "Notes"),
        record("", utc(2026, 12, 12, 18), "Notes"),
    };
    const HistoryInsights insights = insightsIn("UTC", records, now);
    EXPECT_EQ(dayOn(insights, "2026-12-10"), (HistoryInsights::Day{"2026-12-10", 3, 2, 4}));
    EXPECT_EQ(dayOn(insights, "2026-12-11"), (HistoryInsights::Day{"2026-12-11", 4, 1, 2}));
    // The record with empty text counts as a dictation but adds no words: two dictations, one
    // word.
    EXPECT_EQ(dayOn(insights, "2026-12-12"), (HistoryInsights::Day{"2026-12-12", 5, 2, 1}));
    EXPECT_EQ(insights.active_days, 3);
    // The best day goes by words: 3 + 1 on December 10, against 2 and 1 on the other days.
    EXPECT_EQ(insights.best_day_words, 4);
    EXPECT_EQ(insights.hours[9], 2);
    EXPECT_EQ(insights.hours[14], 2);
    // Hours 9 and 14 both hold two records, and the earlier one wins.
    EXPECT_EQ(insights.peak_hour, 9);
    EXPECT_EQ(insights.summary.total, 5);
    EXPECT_EQ(insights.summary.words, 7);
    EXPECT_EQ(insights.summary.applications,
              (std::vector<HistorySummary::Application>{{"Notes", 3}, {"Mail", 2}}));
    EXPECT_EQ(insights.window_ends_at, "2026-12-13T00:00:00Z");

    const nlohmann::ordered_json json = insights.encode().value();
    EXPECT_EQ(json.at("peak_hour"), 9);
    EXPECT_EQ(json.at("summary").at("total"), 5);
    std::vector<std::string> keys;
    // ordered_json keeps insertion order, so this fixes the order in which encode writes the keys;
    // plain nlohmann::json would sort them.
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"summary", "days", "hours", "active_days", "best_day_words",
                                              "peak_hour", "window_ends_at"}));
}

TEST(HistoryInsights, NowAtLocalMidnightStartsANewDay) {
    const double now = utc(2026, 12, 12, 5); // 00:00 EST
    const std::vector<TranscriptRecord> records = {record("exactly now", now),
                                                   record("just before", now - 1)};
    const HistoryInsights insights = insightsIn("America/New_York", records, now);
    // A record exactly at midnight belongs to the day that begins there, and the one a second
    // earlier to index 178.
    EXPECT_EQ(insights.days.back(), (HistoryInsights::Day{"2026-12-12", 5, 1, 2}));
    EXPECT_EQ(insights.days[178], (HistoryInsights::Day{"2026-12-11", 4, 1, 2}));
    // When "now" is itself a midnight, the window ends at the following one, 24 hours later here.
    EXPECT_EQ(insights.window_ends_at, "2026-12-13T05:00:00Z");
}

} // namespace
} // namespace vell
