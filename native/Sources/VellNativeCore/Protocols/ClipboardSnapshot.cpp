#include "Protocols/ClipboardSnapshot.hpp"

#include "Base/Base64.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"

namespace vell {

bool ClipboardSnapshot::isWithinBudget() const noexcept {
    if (items.size() > maximumItems) {
        return false;
    }
    std::size_t total = 0;
    for (const Item& item : items) {
        if (item.values.size() > maximumTypesPerItem) {
            return false;
        }
        for (const auto& [type, bytes] : item.values) {
            if (type.size() > maximumTypeIdentifierBytes) {
                return false;
            }
            // Compared before adding, so the sum cannot overflow.
            if (bytes.size() > maximumBytes - total) {
                return false;
            }
            total += bytes.size();
        }
    }
    return true;
}

std::string ClipboardSnapshot::encode() const {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Item& item : items) {
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (const auto& [type, bytes] : item.values) {
            values[type] = Base64::encode(bytes);
        }
        array.push_back(nlohmann::ordered_json{{"values", std::move(values)}});
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["items"] = std::move(array);
    return writeJson(object);
}

ClipboardSnapshot ClipboardSnapshot::fromJson(const JsonObjectReader& object) {
    return ClipboardSnapshot(object.requiredArray("items").mapObjects([](const JsonObjectReader& element) {
        const JsonObjectReader values = element.requiredObject("values");
        Item item;
        for (const auto& [type, encoded] : values.json().items()) {
            item.values[type] = JsonRead::data(encoded, values.keyPath(type));
        }
        return item;
    }));
}

ClipboardSnapshot ClipboardSnapshot::decode(std::string_view line) {
    const nlohmann::json value = parseJsonObject(line);
    return fromJson(JsonObjectReader(value));
}

} // namespace vell
