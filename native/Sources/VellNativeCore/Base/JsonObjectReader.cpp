/*
 * Looks up keys of a JSON object and hands nested objects and arrays to new readers that carry the
 * extended key path. The readers point into the caller's JSON and copy none of it. Optional
 * lookups go through find() and required ones through requiredValue(), which differ in how they
 * treat a missing or null key.
 */
#include "Base/JsonObjectReader.hpp"

namespace vell {

JsonObjectReader::JsonObjectReader(const nlohmann::json& value, std::string path)
    : object_(&value), path_(std::move(path)) {
    if (!value.is_object()) {
        JsonRead::fail(path_, "expected an object");
    }
}

bool JsonObjectReader::containsKey(std::string_view key) const {
    return object_->find(key) != object_->end();
}

const nlohmann::json* JsonObjectReader::find(std::string_view key) const {
    const auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// Missing and null fail with different messages; fail() throws, so the iterator is valid at the
// return.
const nlohmann::json& JsonObjectReader::requiredValue(std::string_view key) const {
    const auto it = object_->find(key);
    if (it == object_->end()) {
        JsonRead::fail(keyPath(key), "required key is missing");
    }
    if (it->is_null()) {
        JsonRead::fail(keyPath(key), "required value is null");
    }
    return *it;
}

// With path "event" and key "device", a non-object value fails as "event.device: expected an
// object".
JsonObjectReader JsonObjectReader::requiredObject(std::string_view key) const {
    return JsonObjectReader(requiredValue(key), keyPath(key));
}

std::optional<JsonObjectReader> JsonObjectReader::optionalObject(std::string_view key) const {
    if (const nlohmann::json* v = find(key)) {
        // Only missing or null counts as absent; a value of another type still throws here.
        return JsonObjectReader(*v, keyPath(key));
    }
    return std::nullopt;
}

JsonArrayReader JsonObjectReader::requiredArray(std::string_view key) const {
    return JsonArrayReader(requiredValue(key), keyPath(key));
}

std::optional<JsonArrayReader> JsonObjectReader::optionalArray(std::string_view key) const {
    if (const nlohmann::json* v = find(key)) {
        return JsonArrayReader(*v, keyPath(key));
    }
    return std::nullopt;
}

JsonArrayReader::JsonArrayReader(const nlohmann::json& value, std::string path)
    : array_(&value), path_(std::move(path)) {
    if (!value.is_array()) {
        JsonRead::fail(path_, "expected an array");
    }
}

} // namespace vell
