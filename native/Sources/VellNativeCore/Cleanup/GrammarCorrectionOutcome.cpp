#include "Cleanup/GrammarCorrectionOutcome.hpp"

#include "Base/JsonRead.hpp"

namespace vell {

namespace {

constexpr JsonEnumCase<GrammarCorrectionOutcome> kOutcomes[] = {
    {"applied", GrammarCorrectionOutcome::applied},
    {"unchanged", GrammarCorrectionOutcome::unchanged},
    {"rejected", GrammarCorrectionOutcome::rejected},
    {"too_short", GrammarCorrectionOutcome::tooShort},
    {"too_long", GrammarCorrectionOutcome::tooLong},
    {"protected", GrammarCorrectionOutcome::protected_},
    {"downloading", GrammarCorrectionOutcome::downloading},
    {"preparing", GrammarCorrectionOutcome::preparing},
    {"unavailable", GrammarCorrectionOutcome::unavailable},
    {"timed_out", GrammarCorrectionOutcome::timedOut},
    {"failed", GrammarCorrectionOutcome::failed},
    {"off", GrammarCorrectionOutcome::off},
};

} // namespace

std::string_view rawValue(GrammarCorrectionOutcome outcome) noexcept {
    return jsonEnumRaw(kOutcomes, outcome);
}

std::optional<GrammarCorrectionOutcome> grammarCorrectionOutcomeFromRawValue(std::string_view raw) noexcept {
    return jsonEnumFromRaw(kOutcomes, raw);
}

} // namespace vell
