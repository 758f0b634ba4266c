/*
 * Maps each dictation phase to its raw name and display texts through one constant table indexed
 * by the phase's enum value. The enum, the table rows and the list in allCases have to keep the
 * same three phases, the first two in the same order. fromRawValue searches the raw names only, so
 * a title such as "Listening" finds no phase.
 */
#include "Session/DictationPhase.hpp"

namespace vell {

namespace {

// The views refer to string literals, so the texts handed out outlive the phase object.
struct PhaseTexts {
    std::string_view raw;
    std::string_view title;
    std::string_view tooltip;
};

// The tooltips end in U+2026 (one ellipsis character), not three full stops.
constexpr std::array<PhaseTexts, 3> kTexts{{
    {"idle", "Ready to listen", "Quendle is ready"},
    {"listening", "Listening", "Quendle is listening\u2026"},
    {"transcribing", "Turning your voice into words", "Quendle is turning your voice into words\u2026"},
}};

} // namespace

const std::array<DictationPhase, 3>& DictationPhase::allCases() noexcept {
    static constexpr std::array<DictationPhase, 3> cases{idle, listening, transcribing};
    return cases;
}

std::optional<DictationPhase> DictationPhase::fromRawValue(std::string_view rawValue) noexcept {
    for (const DictationPhase phase : allCases()) {
        if (phase.rawValue() == rawValue) return phase;
    }
    return std::nullopt;
}

std::string_view DictationPhase::rawValue() const noexcept {
    return kTexts[value_].raw;
}
std::string_view DictationPhase::title() const noexcept {
    return kTexts[value_].title;
}
std::string_view DictationPhase::tooltip() const noexcept {
    return kTexts[value_].tooltip;
}

} // namespace vell
