#pragma once

#include "Store/HistoryInsights.hpp"
#include "Store/HistorySummary.hpp"
#include "Store/TranscriptRecord.hpp"

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Pure figures about the dictation history for the page. Nothing here keeps state, reads files or
// fails; every function may run on any thread.
namespace vell::HistoryStatistics {

// Maximal runs of user-perceived characters whose first scalar is not White_Space. Punctuation
// belongs to the run it touches; CR LF is one whitespace character.
std::int64_t wordCount(std::string_view text);

// The label of a record's application: the name trimmed of whitespace and newlines, or
// "Unknown app" when absent, blank, or the system's accessibility prompt.
std::string applicationName(const std::optional<std::string>& application);

// Accumulates the summary one record at a time, so that a caller can feed it records it
// filters on the fly without copying them.
class SummaryBuilder {
  public:
    void add(const TranscriptRecord& record);
    // The same, with the word count of the record's text already known.
    void add(const TranscriptRecord& record, std::int64_t words);
    HistorySummary finish() const;

  private:
    struct Tally {
        std::string name; // the first spelling seen of the label
        std::int64_t count = 0;
    };

    HistorySummary figures_;
    std::int64_t recognitionSum_ = 0;
    std::int64_t recognitionCount_ = 0;
    std::int64_t processingSum_ = 0;
    std::int64_t processingCount_ = 0;
    // Keyed by the label's NFC form, so canonically equivalent labels share one entry.
    std::unordered_map<std::string, Tally> applications_;
};

// The summary of any sequence of records, traversed exactly once.
template <std::ranges::input_range Records> HistorySummary summary(Records&& records) {
    SummaryBuilder builder;
    for (const TranscriptRecord& record : records)
        builder.add(record);
    return builder.finish();
}

// The 180 calendar days up to and including the day of `now` in `timeZone`, with the records
// stamped from the window's first midnight up to `now` (both inclusive). `now` is in seconds since
// 2001-01-01 00:00:00 UTC, like the records' dates.
HistoryInsights insights(const std::vector<TranscriptRecord>& records, double now,
                         const icu::TimeZone& timeZone);
// Only the calendar's time zone is used; its calendar system, first weekday and locale are not.
HistoryInsights insights(const std::vector<TranscriptRecord>& records, double now,
                         const icu::Calendar& calendar);
// In the machine's current time zone (icu::TimeZone::createDefault()).
HistoryInsights insights(const std::vector<TranscriptRecord>& records, double now);

} // namespace vell::HistoryStatistics
