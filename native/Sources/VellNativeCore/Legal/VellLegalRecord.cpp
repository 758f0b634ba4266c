#include "Legal/VellLegalRecord.hpp"

#include "Base/JsonObjectWriter.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"

namespace vell {

namespace {

constexpr JsonEnumCase<VellLegalRecord::Event> kEvents[] = {
    {"app_terms_accepted", VellLegalRecord::Event::termsAccepted},
    {"privacy_notice_acknowledged", VellLegalRecord::Event::privacyAcknowledged},
    {"speech_notice_shown", VellLegalRecord::Event::speechNoticeShown},
    {"cleanup_agreement_accepted", VellLegalRecord::Event::cleanupAccepted},
};

} // namespace

std::string_view VellLegalRecord::rawValue(Event event) noexcept {
    return jsonEnumRaw(kEvents, event);
}

std::optional<VellLegalRecord::Event> VellLegalRecord::eventFromRaw(std::string_view raw) noexcept {
    return jsonEnumFromRaw(kEvents, raw);
}

VellLegalRecord VellLegalRecord::decode(const JsonObjectReader& object) {
    VellLegalRecord record;
    record.schemaVersion = object.requiredInt<std::int64_t>("schemaVersion");
    record.event = object.requiredEnum("event", kEvents);
    record.documents = object.requiredArray("documents").mapObjects(VellLegalCopy::decode);
    record.appVersion = object.requiredString("appVersion");
    record.modelID = object.optionalString("modelID");
    record.artifactVersion = object.optionalString("artifactVersion");
    record.recordedAt = object.requiredDate("recordedAt");
    record.action = object.requiredString("action");
    return record;
}

nlohmann::ordered_json VellLegalRecord::encode() const {
    nlohmann::ordered_json copies = nlohmann::ordered_json::array();
    for (const VellLegalCopy& copy : documents)
        copies.push_back(copy.encode());
    JsonObjectWriter writer;
    writer.put("schemaVersion", schemaVersion)
        .put("event", rawValue(event))
        .put("documents", std::move(copies))
        .put("appVersion", appVersion)
        .putOptional("modelID", modelID)
        .putOptional("artifactVersion", artifactVersion)
        .putDate("recordedAt", recordedAt)
        .put("action", action);
    return std::move(writer).value();
}

std::vector<VellLegalRecord> VellLegalRecord::decodeLog(std::string_view text) {
    const nlohmann::json value = parseJson(text);
    return JsonArrayReader(value).mapObjects(VellLegalRecord::decode);
}

std::string VellLegalRecord::encodeLog(const std::vector<VellLegalRecord>& records) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const VellLegalRecord& record : records)
        list.push_back(record.encode());
    return writeJson(list);
}

} // namespace vell
