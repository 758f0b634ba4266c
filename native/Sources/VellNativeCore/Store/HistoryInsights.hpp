#pragma once

#include "Base/JsonObjectWriter.hpp"
#include "Store/HistorySummary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// The page's activity view of the last 180 calendar days up to now, in the user's time zone.
// Built by HistoryStatistics::insights; only ever encoded.
struct HistoryInsights {
    static constexpr int kDayCount = 180;

    struct Day {
        std::string date;         // "YYYY-MM-DD", local
        std::int64_t weekday = 0; // 0 Monday ... 6 Sunday
        std::int64_t dictations = 0;
        std::int64_t words = 0;

        JsonObjectWriter encode() const;
        friend bool operator==(const Day&, const Day&) = default;
    };

    HistorySummary summary;          // of the records inside the window only
    std::vector<Day> days;           // 180 entries, oldest first, the last is today
    std::vector<std::int64_t> hours; // 24 entries, dictations by local hour of day
    std::int64_t active_days = 0;
    std::int64_t best_day_words = 0;
    std::optional<std::int64_t> peak_hour; // absent when the window holds no dictation
    std::string window_ends_at;            // the midnight after today, ISO 8601 in UTC

    // "peak_hour" is left out when absent; every other key is always present.
    JsonObjectWriter encode() const;
    friend bool operator==(const HistoryInsights&, const HistoryInsights&) = default;
};

} // namespace vell
