#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// A 128-bit identifier. Its text is the upper-case hyphenated 8-4-4-4-12 form; parsing accepts
// either letter case and nothing else (no braces, no missing hyphens, no surrounding space).
class Uuid {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil identifier (all zero).
    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A fresh random (version 4) identifier.
    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text) noexcept;

    const Bytes& bytes() const noexcept { return bytes_; }
    bool isNil() const noexcept { return *this == Uuid(); }
    std::string string() const;

    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const Uuid&, const Uuid&) noexcept = default;

  private:
    Bytes bytes_{};
};

} // namespace vell

template <> struct std::hash<vell::Uuid> {
    std::size_t operator()(const vell::Uuid& uuid) const noexcept {
        // FNV-1a over the bytes: random identifiers are already well spread, this keeps nil-like
        // and hand-made ones from colliding.
        std::uint64_t h = 14695981039346656037ull;
        for (const std::uint8_t b : uuid.bytes()) {
            h = (h ^ b) * 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};
