#pragma once

#include "Session/DesignTokens.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

// What the floating recording widget can show, and the timing rules that keep a short-lived
// result on screen long enough to be seen. Every view of the widget applies the same rules.
class VellSignalState {
  public:
    enum Value : std::uint8_t { ready, starting, recovering, listening, processing, done, error };
    static constexpr std::size_t caseCount = 7;

    constexpr VellSignalState(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }
    constexpr Value value() const noexcept { return value_; }

    static const std::array<VellSignalState, caseCount>& allCases() noexcept;
    // Exact, case-sensitive raw strings; anything else is no state.
    static std::optional<VellSignalState> fromRawValue(std::string_view rawValue) noexcept;
    std::string_view rawValue() const noexcept;

    VellToken colorToken() const noexcept;
    bool isAnimated() const noexcept;
    std::string_view accessibilityLabel() const noexcept;
    // Seconds the state stays visible before a following state may replace it.
    double minimumDwell() const noexcept;
    // Seconds after which the widget hides itself, when the state has such a limit.
    std::optional<double> autoDismissAfter() const noexcept;
    // Whether this state replaces one whose dwell is still running at once instead of waiting.
    bool interruptsDwell() const noexcept;

    // How long the widget waits before replacing `shown`, visible for `shownFor` seconds, with
    // `incoming` (none = a request to hide, which never interrupts). 0 means at once.
    static double changeDelay(VellSignalState shown, double shownFor,
                              std::optional<VellSignalState> incoming) noexcept;

  private:
    Value value_;
};

} // namespace vell
