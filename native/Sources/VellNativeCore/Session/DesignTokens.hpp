#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

// An sRGB colour with components from 0 to 1.
struct VellColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    friend constexpr bool operator==(const VellColor&, const VellColor&) noexcept = default;
};

// The named colours every native view takes its palette from, each with a fixed light and dark
// value. Some tokens share values (work/ok, danger/rec) but stay separate names.
class VellToken {
  public:
    enum Value : std::uint8_t {
        bg,
        surface,
        surface2,
        surfaceSunk,
        text,
        muted,
        faint,
        border,
        borderStrong,
        hairline,
        accent,
        accentHover,
        accentText,
        accentSoft,
        accentLine,
        work,
        workSoft,
        danger,
        dangerSoft,
        ok,
        rec,
        signalReady,
        processing,
        processingSoft,
    };
    static constexpr std::size_t caseCount = 24;

    constexpr VellToken(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }
    constexpr Value value() const noexcept { return value_; }

    static const std::array<VellToken, caseCount>& allCases() noexcept;
    // Exact, case-sensitive: "surface-2" is surface2, "surface2" is no token.
    static std::optional<VellToken> fromRawValue(std::string_view rawValue) noexcept;
    std::string_view rawValue() const noexcept;

    // The caller decides `dark` from the appearance of the view it draws.
    VellColor color(bool dark) const noexcept;

  private:
    Value value_;
};

// Layout constants of the native views, in points.
namespace VellMetric {
inline constexpr double radiusSm = 5;
inline constexpr double radiusMd = 8;
inline constexpr double radiusLg = 12;
inline constexpr double radiusXl = 18;
inline constexpr double radiusPill = 999;
inline constexpr double space0_5 = 2;
inline constexpr double space1 = 4;
inline constexpr double space2 = 8;
inline constexpr double space3 = 12;
inline constexpr double space4 = 16;
inline constexpr double space5 = 20;
inline constexpr double space6 = 24;
inline constexpr double space8 = 32;
inline constexpr double space12 = 48;
} // namespace VellMetric

} // namespace vell
