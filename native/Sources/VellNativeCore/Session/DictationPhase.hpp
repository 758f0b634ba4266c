#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

// The three phases a dictation shows to the outside: the menu-bar label, its icon and what the
// recording shortcut does are chosen from the phase alone.
class DictationPhase {
  public:
    enum Value : std::uint8_t { idle, listening, transcribing };

    constexpr DictationPhase(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }
    constexpr Value value() const noexcept { return value_; }

    static const std::array<DictationPhase, 3>& allCases() noexcept;
    // Exact, case-sensitive raw strings; anything else is no phase.
    static std::optional<DictationPhase> fromRawValue(std::string_view rawValue) noexcept;
    std::string_view rawValue() const noexcept;

    // The status line at the top of the menu-bar menu.
    std::string_view title() const noexcept;
    // The accessibility label of the menu-bar icon.
    std::string_view tooltip() const noexcept;

  private:
    Value value_;
};

} // namespace vell
