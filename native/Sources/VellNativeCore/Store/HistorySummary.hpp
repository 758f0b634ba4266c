#pragma once

#include "Base/JsonObjectWriter.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vell {

// Figures about a set of history records for the page: counts, sums, rounded-down means and the
// applications dictated into, most used first. Only ever encoded.
struct HistorySummary {
    struct Application {
        std::string name;
        std::int64_t count = 0;

        JsonObjectWriter encode() const;
        friend bool operator==(const Application&, const Application&) = default;
    };

    std::int64_t total = 0;
    std::int64_t words = 0;
    std::int64_t spoken_ms = 0;
    std::int64_t avg_transcribe_ms = 0;
    std::int64_t avg_total_ms = 0;
    std::int64_t corrected = 0;
    std::int64_t unhelpful = 0;
    std::vector<Application> applications;

    // Every key always present, numbers as integers, "applications" as [{"name", "count"}].
    JsonObjectWriter encode() const;
    friend bool operator==(const HistorySummary&, const HistorySummary&) = default;
};

} // namespace vell
