#include "Store/HistoryInsights.hpp"

namespace vell {

JsonObjectWriter HistoryInsights::Day::encode() const {
    JsonObjectWriter w;
    w.put("date", date).put("weekday", weekday).put("dictations", dictations).put("words", words);
    return w;
}

JsonObjectWriter HistoryInsights::encode() const {
    nlohmann::ordered_json dayList = nlohmann::ordered_json::array();
    for (const Day& day : days)
        dayList.push_back(day.encode().value());
    nlohmann::ordered_json hourList = nlohmann::ordered_json::array();
    for (const std::int64_t count : hours)
        hourList.push_back(count);
    JsonObjectWriter w;
    w.put("summary", summary.encode())
        .put("days", std::move(dayList))
        .put("hours", std::move(hourList))
        .put("active_days", active_days)
        .put("best_day_words", best_day_words)
        .putOptional("peak_hour", peak_hour)
        .put("window_ends_at", window_ends_at);
    return w;
}

} // namespace vell
