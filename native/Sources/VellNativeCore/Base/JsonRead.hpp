#pragma once

#include "Base/JsonDecodingError.hpp"
#include "Base/Uuid.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vell {

// Parses one JSON text. Refuses trailing garbage, comments and nesting deeper than
// kMaxJsonDepth; failures are JsonDecodingError naming `path`.
inline constexpr int kMaxJsonDepth = 512;
nlohmann::json parseJson(std::string_view text, std::string_view path = {});
// As parseJson, for a whole file as AtomicFile::read returns it: when the string holds
// kJsonParsePadding spare bytes past its content (AtomicFile::read's `spareCapacity`), a large
// document is parsed where it lies instead of being copied first.
inline constexpr std::size_t kJsonParsePadding = 64;
nlohmann::json parseJsonDocument(const std::string& bytes, std::string_view path = {});
// As parseJson, and the top level must be an object.
nlohmann::json parseJsonObject(std::string_view text, std::string_view path = {});

// Key paths for messages: "a.b", "b" at the top level, "a[2]".
std::string jsonKeyPath(std::string_view parent, std::string_view key);
std::string jsonIndexPath(std::string_view parent, std::size_t index);

// One raw value of an enumeration: `static constexpr JsonEnumCase<Mode> kModes[] = {{"live", Mode::live},
// ...};`
template <typename E> struct JsonEnumCase {
    std::string_view raw;
    E value;
};

template <typename E, std::size_t N>
std::optional<E> jsonEnumFromRaw(const JsonEnumCase<E> (&table)[N], std::string_view raw) noexcept {
    for (const auto& c : table) {
        if (c.raw == raw) {
            return c.value;
        }
    }
    return std::nullopt;
}

// The raw text of a value; every value of the enumeration must be in the table.
template <typename E, std::size_t N>
std::string_view jsonEnumRaw(const JsonEnumCase<E> (&table)[N], E value) noexcept {
    for (const auto& c : table) {
        if (c.value == value) {
            return c.raw;
        }
    }
    return {};
}

// Strict readers of single values. A Bool is never a number and a number never a Bool.
namespace JsonRead {

[[noreturn]] void fail(std::string_view path, std::string problem);

bool boolean(const nlohmann::json& value, std::string_view path);
double number(const nlohmann::json& value, std::string_view path);
std::string string(const nlohmann::json& value, std::string_view path);
Uuid uuid(const nlohmann::json& value, std::string_view path);
std::vector<std::uint8_t> data(const nlohmann::json& value, std::string_view path);
// Seconds since 2001-01-01 00:00:00 UTC.
inline double date(const nlohmann::json& value, std::string_view path) {
    return number(value, path);
}

// Integers must fit T; a number with a fraction is refused, an integral one such as 2.0 is taken.
template <std::integral T>
requires(!std::same_as<T, bool>) T integer(const nlohmann::json& value, std::string_view path) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (!std::in_range<T>(u)) {
            fail(path, "integer out of range");
        }
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (!std::in_range<T>(i)) {
            fail(path, "integer out of range");
        }
        return static_cast<T>(i);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) {
            fail(path, "expected an integer");
        }
        // Both bounds are powers of two, so they are exact doubles.
        constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double highExclusive = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
        // Past 2^53 a double stands for many integers: -2^63 may be a rounded -2^63 - 1.
        constexpr bool lowIsRounded = std::is_signed_v<T> && std::numeric_limits<T>::digits >= 53;
        if ((lowIsRounded ? d <= low : d < low) || d >= highExclusive) {
            fail(path, "integer out of range");
        }
        return static_cast<T>(d);
    }
    fail(path, "expected an integer");
}

// An enumeration by raw text through a parse function returning std::optional<E>.
template <typename Parse>
requires std::invocable<Parse, std::string_view>
auto enumeration(const nlohmann::json& value, std::string_view path, Parse&& parse) {
    const std::string raw = string(value, path);
    auto parsed = std::forward<Parse>(parse)(std::string_view(raw));
    if (!parsed) {
        fail(path, "unknown value");
    }
    return *std::move(parsed);
}

template <typename E, std::size_t N>
E enumeration(const nlohmann::json& value, std::string_view path, const JsonEnumCase<E> (&table)[N]) {
    return enumeration(value, path, [&](std::string_view raw) { return jsonEnumFromRaw(table, raw); });
}

} // namespace JsonRead

} // namespace vell
