#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Legal/VellLegalCopy.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// One acceptance in the legal log "records.json": the verified copies the user accepted, with the
// application version, the model they belong to (if any), the time and the confirming action.
struct VellLegalRecord {
    enum class Event { termsAccepted, privacyAcknowledged, speechNoticeShown, cleanupAccepted };

    std::int64_t schemaVersion = 1; // only 1 is accepted when read
    Event event = Event::termsAccepted;
    std::vector<VellLegalCopy> documents; // in the order of the requested ids; never empty
    std::string appVersion;
    std::optional<std::string> modelID;
    std::optional<std::string> artifactVersion;
    double recordedAt = 0; // seconds since 2001-01-01 00:00:00 UTC
    std::string action;

    friend bool operator==(const VellLegalRecord&, const VellLegalRecord&) = default;

    // "app_terms_accepted", "privacy_notice_acknowledged", "speech_notice_shown",
    // "cleanup_agreement_accepted".
    static std::string_view rawValue(Event event) noexcept;
    static std::optional<Event> eventFromRaw(std::string_view raw) noexcept;

    // Throws JsonDecodingError, also for an event outside the four raw values.
    static VellLegalRecord decode(const JsonObjectReader& object);
    nlohmann::ordered_json encode() const;

    // The whole log: a JSON array of records, oldest first. decodeLog throws JsonDecodingError;
    // encodeLog writes the compact form.
    static std::vector<VellLegalRecord> decodeLog(std::string_view text);
    static std::string encodeLog(const std::vector<VellLegalRecord>& records);
};

} // namespace vell
