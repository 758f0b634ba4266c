#include "Store/HistoryStatistics.hpp"

#include "Base/Clock.hpp"
#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"
#include "Store/HistoryExport.hpp"

#include <unicode/gregocal.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

namespace vell::HistoryStatistics {

namespace {

constexpr const char* kUnknownApplication = "Unknown app";

// A corrupt history can hold durations near the 64-bit limit; sums stop there instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

std::int64_t nonNegative(std::int64_t value) noexcept {
    return std::max<std::int64_t>(value, 0);
}

bool isAsciiWhiteSpace(unsigned char c) noexcept {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

// nullopt stands for "Unknown app".
std::optional<icu::UnicodeString> label(const std::optional<std::string>& application) {
    if (!application) return std::nullopt;
    icu::UnicodeString name = UnicodeText::trimmed(UnicodeText::fromUtf8(*application),
                                                   UnicodeText::TrimSet::whitespaceAndNewlines);
    if (name.isEmpty()) return std::nullopt;
    icu::UnicodeString folded(name);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    static const icu::UnicodeString kAccessibilityPrompt(u"universalaccessauthwarn");
    if (folded.indexOf(kAccessibilityPrompt) >= 0) return std::nullopt;
    return name;
}

} // namespace

std::int64_t wordCount(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    std::int64_t words = 0;
    bool inWord = false;
    if (ascii) {
        // Every ASCII byte is a character of its own except CR LF, and both of those are
        // whitespace, so bytes give the same runs as characters.
        for (const char c : text) {
            const bool space = isAsciiWhiteSpace(static_cast<unsigned char>(c));
            if (!space && !inWord) ++words;
            inWord = !space;
        }
        return words;
    }
    const icu::UnicodeString unicode = UnicodeText::fromUtf8(text);
    const GraphemeBoundaries boundaries(unicode);
    const auto& offsets = boundaries.offsets();
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        const bool space = UnicodeText::isWhiteSpaceScalar(unicode.char32At(offsets[i]));
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return words;
}

std::string applicationName(const std::optional<std::string>& application) {
    const auto name = label(application);
    return name ? UnicodeText::toUtf8(*name) : std::string(kUnknownApplication);
}

void SummaryBuilder::add(const TranscriptRecord& record) {
    add(record, wordCount(record.text()));
}

void SummaryBuilder::add(const TranscriptRecord& record, std::int64_t words) {
    figures_.total = saturatingAdd(figures_.total, 1);
    figures_.words = saturatingAdd(figures_.words, words);
    figures_.spoken_ms = saturatingAdd(figures_.spoken_ms, nonNegative(record.durationMilliseconds()));

    if (record.transcriptionMilliseconds() >= 1) {
        recognitionSum_ = saturatingAdd(recognitionSum_, record.transcriptionMilliseconds());
        ++recognitionCount_;
    }
    const std::int64_t processing =
        saturatingAdd(saturatingAdd(nonNegative(record.transcriptionMilliseconds()),
                                    nonNegative(record.vocabularyMilliseconds())),
                      nonNegative(record.grammarMilliseconds()));
    if (processing >= 1) {
        processingSum_ = saturatingAdd(processingSum_, processing);
        ++processingCount_;
    }

    switch (record.correction()) {
    case GrammarCorrectionOutcome::applied:
        ++figures_.corrected;
        break;
    case GrammarCorrectionOutcome::rejected:
    case GrammarCorrectionOutcome::failed:
    case GrammarCorrectionOutcome::unavailable:
        ++figures_.unhelpful;
        break;
    default:
        break;
    }

    const auto name = label(record.application());
    std::string key = name ? UnicodeText::toUtf8(UnicodeText::nfc(*name)) : std::string(kUnknownApplication);
    auto [entry, inserted] = applications_.try_emplace(std::move(key));
    if (inserted) entry->second.name = name ? UnicodeText::toUtf8(*name) : std::string(kUnknownApplication);
    ++entry->second.count;
}

HistorySummary SummaryBuilder::finish() const {
    HistorySummary result = figures_;
    result.avg_transcribe_ms = recognitionCount_ > 0 ? recognitionSum_ / recognitionCount_ : 0;
    result.avg_total_ms = processingCount_ > 0 ? processingSum_ / processingCount_ : 0;

    struct Ranked {
        const std::string* key;
        const Tally* tally;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(applications_.size());
    for (const auto& [key, tally] : applications_)
        ranked.push_back({&key, &tally});
    // Most used first; equal counts by the code points of the NFC form, which is the byte order
    // of its UTF-8 (std::string compares bytes as unsigned).
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.tally->count != b.tally->count) return a.tally->count > b.tally->count;
        return *a.key < *b.key;
    });
    result.applications.clear();
    result.applications.reserve(ranked.size());
    for (const Ranked& entry : ranked)
        result.applications.push_back({entry.tally->name, entry.tally->count});
    return result;
}

namespace {

double toUDate(double secondsSinceReferenceDate) {
    return (secondsSinceReferenceDate + kReferenceDateUnixSeconds) * 1000.0;
}

double fromUDate(UDate milliseconds) {
    return milliseconds / 1000.0 - kReferenceDateUnixSeconds;
}

// A proleptic Gregorian calendar in `zone` whose midnights resolve to the first instant of the
// day: a skipped midnight becomes the first valid time after it, a repeated one its first pass.
std::unique_ptr<icu::GregorianCalendar> dayCalendar(const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getRoot(), status);
    calendar->setGregorianChange(U_DATE_MIN, status);
    if (U_FAILURE(status)) throw std::bad_alloc(); // only a lack of memory fails here
    calendar->setLenient(true);
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

std::int32_t field(const icu::Calendar& calendar, UCalendarDateFields which) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t value = calendar.get(which, status);
    return U_FAILURE(status) ? 0 : value;
}

// Moves the calendar to the start of the local day `offset` days after year-month-day; the
// day field overflows into neighbouring months and years as calendar days, not 86,400 s steps.
UDate startOfDay(icu::Calendar& calendar, std::int32_t year, std::int32_t month, std::int32_t day,
                 std::int32_t offset) {
    calendar.clear();
    calendar.set(UCAL_EXTENDED_YEAR, year);
    calendar.set(UCAL_MONTH, month);
    calendar.set(UCAL_DATE, day + offset);
    UErrorCode status = U_ZERO_ERROR;
    const UDate start = calendar.getTime(status);
    return U_FAILURE(status) ? 0 : start;
}

} // namespace

HistoryInsights insights(const std::vector<TranscriptRecord>& records, double now,
                         const icu::TimeZone& timeZone) {
    const auto calendar = dayCalendar(timeZone);
    UErrorCode status = U_ZERO_ERROR;

    calendar->setTime(toUDate(now), status);
    const std::int32_t year = field(*calendar, UCAL_EXTENDED_YEAR);
    const std::int32_t month = field(*calendar, UCAL_MONTH);
    const std::int32_t day = field(*calendar, UCAL_DATE);

    const UDate windowEnd = startOfDay(*calendar, year, month, day, 1);
    HistoryInsights result;
    result.days.reserve(HistoryInsights::kDayCount);
    std::int32_t firstJulianDay = 0;
    double windowStart = 0;
    for (int i = 0; i < HistoryInsights::kDayCount; ++i) {
        const UDate start = startOfDay(*calendar, year, month, day, i - (HistoryInsights::kDayCount - 1));
        if (i == 0) {
            windowStart = fromUDate(start);
            firstJulianDay = field(*calendar, UCAL_JULIAN_DAY);
        }
        char date[48];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", field(*calendar, UCAL_EXTENDED_YEAR),
                      field(*calendar, UCAL_MONTH) + 1, field(*calendar, UCAL_DATE));
        HistoryInsights::Day entry;
        entry.date = date;
        entry.weekday = (field(*calendar, UCAL_DAY_OF_WEEK) + 5) % 7;
        result.days.push_back(std::move(entry));
    }
    result.hours.assign(24, 0);

    SummaryBuilder summary;
    for (const TranscriptRecord& record : records) {
        const double createdAt = record.createdAt();
        if (!(createdAt >= windowStart && createdAt <= now)) continue;
        status = U_ZERO_ERROR;
        calendar->setTime(toUDate(createdAt), status);
        const std::int64_t index = std::int64_t{field(*calendar, UCAL_JULIAN_DAY)} - firstJulianDay;
        const std::int32_t hour = field(*calendar, UCAL_HOUR_OF_DAY);
        const std::int64_t words = wordCount(record.text());
        summary.add(record, words);
        // Always true for a record inside the window; kept so that no index can go astray.
        if (index >= 0 && index < HistoryInsights::kDayCount) {
            HistoryInsights::Day& entry = result.days[static_cast<std::size_t>(index)];
            ++entry.dictations;
            entry.words += words;
        }
        if (hour >= 0 && hour < 24) ++result.hours[static_cast<std::size_t>(hour)];
    }
    result.summary = summary.finish();

    for (const HistoryInsights::Day& entry : result.days) {
        if (entry.dictations > 0) ++result.active_days;
        result.best_day_words = std::max(result.best_day_words, entry.words);
    }
    const auto peak = std::max_element(result.hours.begin(), result.hours.end());
    if (*peak > 0) result.peak_hour = peak - result.hours.begin();
    result.window_ends_at = HistoryExport::dateText(fromUDate(windowEnd));
    return result;
}

HistoryInsights insights(const std::vector<TranscriptRecord>& records, double now,
                         const icu::Calendar& calendar) {
    return insights(records, now, calendar.getTimeZone());
}

HistoryInsights insights(const std::vector<TranscriptRecord>& records, double now) {
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    return insights(records, now, *zone);
}

} // namespace vell::HistoryStatistics
