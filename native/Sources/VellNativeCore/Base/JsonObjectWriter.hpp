#pragma once

#include "Base/Base64.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/Uuid.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell {

// Builds one JSON object in insertion order. Absent optionals are left out; UUIDs are written
// upper-case, binary data as Base64, dates as seconds since 2001-01-01 00:00:00 UTC.
//
//   JsonObjectWriter w;
//   w.put("type", "ready").putOptional("device", deviceName);
//   std::string line = writeJson(w.value());
class JsonObjectWriter {
  public:
    JsonObjectWriter() : object_(nlohmann::ordered_json::object()) {}

    JsonObjectWriter& put(std::string_view key, bool value) { return set(key, value); }
    template <std::integral T>
    requires(!std::same_as<T, bool>) JsonObjectWriter& put(std::string_view key, T value) {
        return set(key, value);
    }
    template <std::floating_point T> JsonObjectWriter& put(std::string_view key, T value) {
        return set(key, static_cast<double>(value));
    }
    JsonObjectWriter& put(std::string_view key, const char* value) { return set(key, std::string(value)); }
    JsonObjectWriter& put(std::string_view key, std::string_view value) {
        return set(key, std::string(value));
    }
    JsonObjectWriter& put(std::string_view key, const std::string& value) { return set(key, value); }
    JsonObjectWriter& put(std::string_view key, std::string&& value) { return set(key, std::move(value)); }
    JsonObjectWriter& put(std::string_view key, const Uuid& value) { return set(key, value.string()); }
    JsonObjectWriter& put(std::string_view key, const JsonObjectWriter& value) {
        return set(key, value.object_);
    }
    // Arrays and any other ready-made value.
    JsonObjectWriter& put(std::string_view key, nlohmann::ordered_json value) {
        return set(key, std::move(value));
    }

    JsonObjectWriter& putData(std::string_view key, std::span<const std::uint8_t> bytes) {
        return set(key, Base64::encode(bytes));
    }
    JsonObjectWriter& putDate(std::string_view key, double secondsSinceReferenceDate) {
        return set(key, secondsSinceReferenceDate);
    }
    JsonObjectWriter& putNull(std::string_view key) { return set(key, nullptr); }

    template <typename T> JsonObjectWriter& putOptional(std::string_view key, const std::optional<T>& value) {
        if (const T* held = engaged(value)) {
            put(key, *held);
        }
        return *this;
    }
    // Out of line for the same false warning as `engaged` below.
    JsonObjectWriter& putOptionalData(std::string_view key,
                                      const std::optional<std::vector<std::uint8_t>>& bytes);
    JsonObjectWriter& putOptionalDate(std::string_view key, const std::optional<double>& date);

    const nlohmann::ordered_json& value() const& noexcept { return object_; }
    nlohmann::ordered_json value() && noexcept { return std::move(object_); }

  private:
    // Opaque to the optimiser: inlined, g++ 12 warns falsely that an empty optional temporary's
    // payload "may be used uninitialized", which -Werror turns into a broken build at every caller.
    // clang has no such warning, nor the attribute.
#if defined(__clang__)
#define VELL_JSON_WRITER_OPAQUE
#else
#define VELL_JSON_WRITER_OPAQUE [[gnu::noipa]]
#endif
    template <typename T> VELL_JSON_WRITER_OPAQUE static const T* engaged(const std::optional<T>& value) noexcept {
        return value ? &*value : nullptr;
    }

    template <typename V> JsonObjectWriter& set(std::string_view key, V&& value) {
        object_[std::string(key)] = std::forward<V>(value);
        return *this;
    }

    nlohmann::ordered_json object_;
};

} // namespace vell
