#include "Store/HistorySummary.hpp"

namespace vell {

JsonObjectWriter HistorySummary::Application::encode() const {
    JsonObjectWriter w;
    w.put("name", name).put("count", count);
    return w;
}

JsonObjectWriter HistorySummary::encode() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Application& application : applications)
        list.push_back(application.encode().value());
    JsonObjectWriter w;
    w.put("total", total)
        .put("words", words)
        .put("spoken_ms", spoken_ms)
        .put("avg_transcribe_ms", avg_transcribe_ms)
        .put("avg_total_ms", avg_total_ms)
        .put("corrected", corrected)
        .put("unhelpful", unhelpful)
        .put("applications", std::move(list));
    return w;
}

} // namespace vell
