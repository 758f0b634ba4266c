#include "Session/VellSignalState.hpp"

namespace vell {

namespace {

struct StateEntry {
    std::string_view raw;
    VellToken colorToken;
    bool isAnimated;
    std::string_view accessibilityLabel;
    double minimumDwell;
    std::optional<double> autoDismissAfter;
    bool interruptsDwell;
};

// A new recording or an error replaces a finished result at once; anything else waits out its dwell.
const std::array<StateEntry, VellSignalState::caseCount> kStates{{
    {"ready", VellToken::signalReady, false, "Quendle is ready", 0, std::nullopt, false},
    {"starting", VellToken::processing, true, "Quendle is starting the microphone", 0, std::nullopt, true},
    {"recovering", VellToken::processing, true, "Quendle is reconnecting the microphone", 0, std::nullopt,
     true},
    {"listening", VellToken::accent, true, "Quendle is listening", 0, std::nullopt, true},
    {"processing", VellToken::processing, true, "Quendle is turning your speech into text", 0, std::nullopt,
     false},
    {"done", VellToken::ok, true, "Your transcript is ready", 1.6, 1.6, false},
    {"error", VellToken::danger, true, "That dictation could not be completed", 2.4, 2.4, true},
}};

} // namespace

const std::array<VellSignalState, VellSignalState::caseCount>& VellSignalState::allCases() noexcept {
    static constexpr std::array<VellSignalState, caseCount> cases{ready,      starting, recovering, listening,
                                                                  processing, done,     error};
    return cases;
}

std::optional<VellSignalState> VellSignalState::fromRawValue(std::string_view rawValue) noexcept {
    for (const VellSignalState state : allCases()) {
        if (state.rawValue() == rawValue) return state;
    }
    return std::nullopt;
}

std::string_view VellSignalState::rawValue() const noexcept {
    return kStates[value_].raw;
}
VellToken VellSignalState::colorToken() const noexcept {
    return kStates[value_].colorToken;
}
bool VellSignalState::isAnimated() const noexcept {
    return kStates[value_].isAnimated;
}
std::string_view VellSignalState::accessibilityLabel() const noexcept {
    return kStates[value_].accessibilityLabel;
}
double VellSignalState::minimumDwell() const noexcept {
    return kStates[value_].minimumDwell;
}
std::optional<double> VellSignalState::autoDismissAfter() const noexcept {
    return kStates[value_].autoDismissAfter;
}
bool VellSignalState::interruptsDwell() const noexcept {
    return kStates[value_].interruptsDwell;
}

double VellSignalState::changeDelay(VellSignalState shown, double shownFor,
                                    std::optional<VellSignalState> incoming) noexcept {
    const double remaining = shown.minimumDwell() - shownFor;
    if (remaining <= 0) return 0;
    if (incoming && incoming->interruptsDwell()) return 0;
    return remaining;
}

} // namespace vell
