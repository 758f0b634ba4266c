/*
 * Turns the JSON text of a history into records, quickly through simdjson, or through nlohmann's
 * parser when simdjson refuses the text. On the quick route each array element becomes an
 * EntryFields, which sorts the values into slots by key in one pass, and decodeEntry then reads
 * the slots in a fixed order. A value the direct reads do not take is rebuilt as a small nlohmann
 * value and given to JsonRead. EntryFields refers into the parsed document, so decoding has to
 * finish while that document is alive.
 */
#include "Store/HistoryDecoding.hpp"

#include "Base/JsonDecodingError.hpp"
#include "Base/JsonObjectReader.hpp"
#include "Base/LargeJsonDocument.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace vell {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The keys of an entry, in the order TranscriptRecord::decode reads them: the first failing key
// is the one its message names.
enum class EntryKey : std::size_t {
    // The enumerators double as indexes into kEntryKeyNames and EntryFields::values_, so they must
    // stay consecutive from zero.
    id,
    text,
    createdAt,
    qualityID,
    durationMilliseconds,
    transcriptionMilliseconds,
    wasAutoPasted,
    application,
    language,
    deviceName,
    rawText,
    formattedText,
    vocabularyMilliseconds,
    vocabularyCorrection,
    replacementApplied,
    grammarMilliseconds,
    grammarModelID,
    correction,
    wasManuallyEdited,
    // Not a key: it gives the number of keys and has to stay last.
    count,
};

// Must list the names in the order of EntryKey. A surplus name does not compile, but a missing one
// goes unnoticed and leaves an empty name at the end.
constexpr std::array<std::string_view, static_cast<std::size_t>(EntryKey::count)> kEntryKeyNames = {
    "id",
    "text",
    "createdAt",
    "qualityID",
    "durationMilliseconds",
    "transcriptionMilliseconds",
    "wasAutoPasted",
    "application",
    "language",
    "deviceName",
    "rawText",
    "formattedText",
    "vocabularyMilliseconds",
    "vocabularyCorrection",
    "replacementApplied",
    "grammarMilliseconds",
    "grammarModelID",
    "correction",
    "wasManuallyEdited",
};

// A value as parseJson would have made it. Only the rare paths use it (a value of the wrong type,
// an integer written with a fraction), so that JsonRead's own rules and messages decide them.
nlohmann::json asNlohmann(element value) {
    // Each case asks for exactly the type just tested; value_unsafe() depends on that, since it
    // skips the error check.
    switch (value.type()) {
    case element_type::ARRAY:
        // No field of an entry is read from an array or object, so the type alone matters here and
        // the contents are not copied.
        return nlohmann::json::array();
    case element_type::OBJECT:
        return nlohmann::json::object();
    case element_type::STRING:
        return std::string(value.get_string().value_unsafe());
    case element_type::INT64: {
        const std::int64_t number = value.get_int64().value_unsafe();
        // nlohmann's parser stores non-negative integers as unsigned, so 5 becomes an unsigned 5
        // here while -5 stays signed.
        if (number >= 0) return static_cast<std::uint64_t>(number);
        return number;
    }
    case element_type::UINT64:
        return value.get_uint64().value_unsafe();
    case element_type::DOUBLE:
        return value.get_double().value_unsafe();
    case element_type::BOOL:
        return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
        break;
    }
    return nullptr;
}

// One entry's values by key, read as JsonObjectReader reads them: unknown keys are ignored, a
// repeated key keeps its last value, null is absent. The common cases are read here directly;
// anything else goes to JsonRead for its outcome and message. Paths are only built for a message.
class EntryFields {
  public:
    // Files the values of one entry into slots. Only the entry's own type is checked here; a bad
    // value is reported when its key is read, so the order of keys in the file does not affect
    // which error comes first.
    EntryFields(element entry, std::string_view name, std::size_t index) : name_(name), index_(index) {
        if (entry.type() != element_type::OBJECT)
            JsonRead::fail(jsonIndexPath(name, index), "expected an object");
        const simdjson::dom::object object = entry.get_object().value_unsafe();
        for (const simdjson::dom::key_value_pair field : object) {
            // A key that matches no name falls out of this loop and is not stored.
            for (std::size_t k = 0; k < kEntryKeyNames.size(); ++k) {
                if (kEntryKeyNames[k] == field.key) {
                    // A later duplicate overwrites the slot even with null: after
                    // "text":"a","text":null the required text fails as null.
                    values_[k] = field.value;
                    break;
                }
            }
        }
    }

    Uuid requiredUuid(EntryKey key) const { return uuid(required(key), key); }
    std::string requiredString(EntryKey key) const { return string(required(key), key); }
    std::optional<std::string> optionalString(EntryKey key) const {
        if (const element* value = find(key)) return string(*value, key);
        return std::nullopt;
    }
    // Takes any JSON number, because simdjson types a whole number such as 700000000 as an integer
    // and 700000000.5 as a double.
    double requiredDate(EntryKey key) const {
        const element value = required(key);
        switch (value.type()) {
        case element_type::DOUBLE:
            return value.get_double().value_unsafe();
        case element_type::INT64:
            return static_cast<double>(value.get_int64().value_unsafe());
        case element_type::UINT64:
            return static_cast<double>(value.get_uint64().value_unsafe());
        default:
            return JsonRead::date(asNlohmann(value), keyPath(key));
        }
    }
    std::int64_t requiredInt(EntryKey key) const { return integer(required(key), key); }
    std::optional<std::int64_t> optionalInt(EntryKey key) const {
        if (const element* value = find(key)) return integer(*value, key);
        return std::nullopt;
    }
    bool requiredBool(EntryKey key) const { return boolean(required(key), key); }
    std::optional<bool> optionalBool(EntryKey key) const {
        if (const element* value = find(key)) return boolean(*value, key);
        return std::nullopt;
    }
    // The return type is the parser's own optional, so an absent value and a parsed one come back
    // in the same form.
    template <typename Parse> auto optionalEnum(EntryKey key, Parse parse) const -> decltype(parse("")) {
        const element* value = find(key);
        if (!value) return std::nullopt;
        if (value->type() == element_type::STRING) {
            if (auto parsed = parse(value->get_string().value_unsafe())) return parsed;
        }
        // Receives both a string that parse does not know and a value that is not a string.
        return JsonRead::enumeration(asNlohmann(*value), keyPath(key), parse);
    }

  private:
    // Builds a path such as history.json[3].text. It allocates, so the direct reads avoid it and
    // only the handover to JsonRead or a failure calls it.
    std::string keyPath(EntryKey key) const {
        return jsonKeyPath(jsonIndexPath(name_, index_), kEntryKeyNames[static_cast<std::size_t>(key)]);
    }

    const std::optional<element>& slot(EntryKey key) const { return values_[static_cast<std::size_t>(key)]; }

    // Treats a missing key and an explicit null alike. The pointer leads into values_, so it is
    // valid only as long as this object.
    const element* find(EntryKey key) const {
        const std::optional<element>& value = slot(key);
        if (!value || value->type() == element_type::NULL_VALUE) return nullptr;
        return &*value;
    }

    // Unlike find(), tells a missing key from a null one, because each has its own message.
    element required(EntryKey key) const {
        const std::optional<element>& value = slot(key);
        if (!value) JsonRead::fail(keyPath(key), "required key is missing");
        if (value->type() == element_type::NULL_VALUE) JsonRead::fail(keyPath(key), "required value is null");
        return *value;
    }

    std::string string(element value, EntryKey key) const {
        if (value.type() == element_type::STRING) return std::string(value.get_string().value_unsafe());
        return JsonRead::string(asNlohmann(value), keyPath(key));
    }

    Uuid uuid(element value, EntryKey key) const {
        if (value.type() == element_type::STRING) {
            // A string that is no valid UUID falls through to JsonRead along with the values of
            // other types.
            if (const std::optional<Uuid> parsed = Uuid::parse(value.get_string().value_unsafe()))
                return *parsed;
        }
        return JsonRead::uuid(asNlohmann(value), keyPath(key));
    }

    std::int64_t integer(element value, EntryKey key) const {
        // simdjson uses INT64 for whatever fits a signed 64-bit integer. So 1200 returns here,
        // while 1200.0 and numbers above the signed maximum go on to JsonRead.
        if (value.type() == element_type::INT64) return value.get_int64().value_unsafe();
        return JsonRead::integer<std::int64_t>(asNlohmann(value), keyPath(key));
    }

    bool boolean(element value, EntryKey key) const {
        if (value.type() == element_type::BOOL) return value.get_bool().value_unsafe();
        return JsonRead::boolean(asNlohmann(value), keyPath(key));
    }

    // A view, not a copy: the caller's name must outlive this object.
    std::string_view name_;
    std::size_t index_;
    // Empty where the entry lacks the key. The elements are light references into the parsed
    // document, not copies of the values.
    std::array<std::optional<element>, kEntryKeyNames.size()> values_;
};

// TranscriptRecord::decode over an entry of the parsed document; keep the two alike.
TranscriptRecord decodeEntry(const EntryFields& r) {
    // Braced initializers are evaluated in the order written, so this order decides which of
    // several bad keys is reported. An absent optional number counts as 0, an absent flag as false
    // and an absent outcome as off.
    return TranscriptRecord(TranscriptRecord::Fields{
        .id = r.requiredUuid(EntryKey::id),
        .text = r.requiredString(EntryKey::text),
        .createdAt = r.requiredDate(EntryKey::createdAt),
        .qualityID = r.requiredString(EntryKey::qualityID),
        .durationMilliseconds = r.requiredInt(EntryKey::durationMilliseconds),
        .transcriptionMilliseconds = r.requiredInt(EntryKey::transcriptionMilliseconds),
        .wasAutoPasted = r.requiredBool(EntryKey::wasAutoPasted),
        .application = r.optionalString(EntryKey::application),
        .language = r.optionalString(EntryKey::language),
        .deviceName = r.optionalString(EntryKey::deviceName),
        .rawText = r.optionalString(EntryKey::rawText),
        .formattedText = r.optionalString(EntryKey::formattedText),
        .vocabularyMilliseconds = r.optionalInt(EntryKey::vocabularyMilliseconds).value_or(0),
        .vocabularyCorrection =
            r.optionalEnum(EntryKey::vocabularyCorrection, vocabularyCorrectionOutcomeFromRawValue)
                .value_or(VocabularyCorrectionOutcome::off),
        .replacementApplied = r.optionalBool(EntryKey::replacementApplied).value_or(false),
        .grammarMilliseconds = r.optionalInt(EntryKey::grammarMilliseconds).value_or(0),
        .grammarModelID = r.optionalString(EntryKey::grammarModelID),
        .correction = r.optionalEnum(EntryKey::correction, grammarCorrectionOutcomeFromRawValue)
                          .value_or(GrammarCorrectionOutcome::off),
        .wasManuallyEdited = r.optionalBool(EntryKey::wasManuallyEdited).value_or(false),
    });
}

// Shared by both parsing routes, so a root of the wrong type gives the same error on each.
[[noreturn]] void failNotAnArray(std::string_view name) {
    throw JsonDecodingError(std::string(name), "expected an array of history entries");
}

// A text simdjson refuses: nlohmann's parse decides, and says why.
std::vector<TranscriptRecord> decodeThroughNlohmann(const std::string& bytes, std::string_view name) {
    nlohmann::json json = parseJsonDocument(bytes, name);
    if (!json.is_array()) failNotAnArray(name);
    // Refers to the array inside the parsed value, which spares a copy of all the entries.
    auto& entries = json.get_ref<nlohmann::json::array_t&>();
    std::vector<TranscriptRecord> records;
    records.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        records.push_back(TranscriptRecord::decode(JsonObjectReader(entries[i], jsonIndexPath(name, i))));
    return records;
}

} // namespace

std::vector<TranscriptRecord> decodeHistoryEntries(const std::string& bytes, std::string_view name) {
    LargeJsonDocument document;
    const std::optional<element> root =
        document.parse(bytes, bytes.capacity() - bytes.size() >= kJsonParsePadding);
    // A refusal is not yet an error: the second parser either accepts the text or supplies the
    // message.
    if (!root) return decodeThroughNlohmann(bytes, name);
    if (root->type() != element_type::ARRAY) failNotAnArray(name);
    const simdjson::dom::array entries = root->get_array().value_unsafe();
    std::vector<TranscriptRecord> records;
    // Serves only to reserve memory. simdjson's size() stops counting at 16,777,215, but the loop
    // below still visits every element.
    records.reserve(entries.size());
    std::size_t index = 0;
    for (const element entry : entries) {
        // The first bad entry throws out of the loop, so the caller gets either all the records or
        // none.
        records.push_back(decodeEntry(EntryFields(entry, name, index)));
        ++index;
    }
    return records;
}

} // namespace vell
