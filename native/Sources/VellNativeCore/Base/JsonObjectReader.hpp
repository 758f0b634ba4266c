#pragma once

#include "Base/JsonRead.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vell {

class JsonArrayReader;

// Reads the keys of one JSON object strictly. Unknown keys are ignored; an optional key that is
// missing or null is absent; a required key that is missing or null fails. Every failure is a
// JsonDecodingError naming the key path. The reader refers to `value`, which must outlive it.
//
//   const auto value = parseJson(line);
//   JsonObjectReader o(value, "event");
//   auto type = o.requiredString("type");
//   auto count = o.optionalInt<std::int64_t>("count");
class JsonObjectReader {
  public:
    JsonObjectReader(const nlohmann::json& value, std::string path = {});
    JsonObjectReader(nlohmann::json&&, std::string = {}) = delete; // would dangle

    const std::string& path() const noexcept { return path_; }
    const nlohmann::json& json() const noexcept { return *object_; }
    std::string keyPath(std::string_view key) const { return jsonKeyPath(path_, key); }

    // The key is present, whatever it holds (null included).
    bool containsKey(std::string_view key) const;
    // The value of a key that is present and not null, else nullptr.
    const nlohmann::json* find(std::string_view key) const;

    // Generic forms: `read(const nlohmann::json&, std::string_view path)` returns the value.
    template <typename Read> auto required(std::string_view key, Read&& read) const {
        return std::invoke(std::forward<Read>(read), requiredValue(key), keyPath(key));
    }
    template <typename Read>
    auto optional(std::string_view key, Read&& read) const
        -> std::optional<std::decay_t<std::invoke_result_t<Read, const nlohmann::json&, std::string>>> {
        if (const nlohmann::json* v = find(key)) {
            return std::invoke(std::forward<Read>(read), *v, keyPath(key));
        }
        return std::nullopt;
    }

    bool requiredBool(std::string_view key) const { return required(key, JsonRead::boolean); }
    std::optional<bool> optionalBool(std::string_view key) const { return optional(key, JsonRead::boolean); }

    template <std::integral T> T requiredInt(std::string_view key) const {
        return required(key, JsonRead::integer<T>);
    }
    template <std::integral T> std::optional<T> optionalInt(std::string_view key) const {
        return optional(key, JsonRead::integer<T>);
    }

    double requiredDouble(std::string_view key) const { return required(key, JsonRead::number); }
    std::optional<double> optionalDouble(std::string_view key) const {
        return optional(key, JsonRead::number);
    }

    std::string requiredString(std::string_view key) const { return required(key, JsonRead::string); }
    std::optional<std::string> optionalString(std::string_view key) const {
        return optional(key, JsonRead::string);
    }

    Uuid requiredUuid(std::string_view key) const { return required(key, JsonRead::uuid); }
    std::optional<Uuid> optionalUuid(std::string_view key) const { return optional(key, JsonRead::uuid); }

    // Binary data as strict Base64 text.
    std::vector<std::uint8_t> requiredData(std::string_view key) const {
        return required(key, JsonRead::data);
    }
    std::optional<std::vector<std::uint8_t>> optionalData(std::string_view key) const {
        return optional(key, JsonRead::data);
    }

    // Dates as seconds since 2001-01-01 00:00:00 UTC.
    double requiredDate(std::string_view key) const { return required(key, JsonRead::date); }
    std::optional<double> optionalDate(std::string_view key) const { return optional(key, JsonRead::date); }

    // Enumerations by raw text, from a table of JsonEnumCase or a parse function returning std::optional.
    template <typename Table> auto requiredEnum(std::string_view key, const Table& table) const {
        return JsonRead::enumeration(requiredValue(key), keyPath(key), table);
    }
    template <typename Table>
    auto optionalEnum(std::string_view key, const Table& table) const
        -> std::optional<decltype(JsonRead::enumeration(std::declval<const nlohmann::json&>(), "", table))> {
        if (const nlohmann::json* v = find(key)) {
            return JsonRead::enumeration(*v, keyPath(key), table);
        }
        return std::nullopt;
    }

    JsonObjectReader requiredObject(std::string_view key) const;
    std::optional<JsonObjectReader> optionalObject(std::string_view key) const;
    JsonArrayReader requiredArray(std::string_view key) const;
    std::optional<JsonArrayReader> optionalArray(std::string_view key) const;

  private:
    const nlohmann::json& requiredValue(std::string_view key) const;

    const nlohmann::json* object_;
    std::string path_;
};

// Reads the elements of one JSON array; element paths are "path[i]".
class JsonArrayReader {
  public:
    JsonArrayReader(const nlohmann::json& value, std::string path = {});
    JsonArrayReader(nlohmann::json&&, std::string = {}) = delete; // would dangle

    const std::string& path() const noexcept { return path_; }
    std::size_t size() const noexcept { return array_->size(); }
    bool empty() const noexcept { return array_->empty(); }
    const nlohmann::json& operator[](std::size_t index) const { return (*array_)[index]; }
    std::string elementPath(std::size_t index) const { return jsonIndexPath(path_, index); }

    // `read(const nlohmann::json&, std::string_view path)` for each element, in order.
    template <typename Read> auto map(Read&& read) const {
        using T = std::decay_t<std::invoke_result_t<Read&, const nlohmann::json&, std::string>>;
        std::vector<T> out;
        out.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) {
            out.push_back(std::invoke(read, (*array_)[i], elementPath(i)));
        }
        return out;
    }

    // `decode(const JsonObjectReader&)` for each element, which must be an object.
    template <typename Decode> auto mapObjects(Decode&& decode) const {
        return map([&](const nlohmann::json& element, const std::string& path) {
            return std::invoke(decode, JsonObjectReader(element, path));
        });
    }

    std::vector<std::string> strings() const { return map(JsonRead::string); }

  private:
    const nlohmann::json* array_;
    std::string path_;
};

} // namespace vell
