#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vell {

// How one writing-cleanup attempt ended. The raw values cross the cleanup worker's pipe, are kept
// in history records and reach the web page; three of them are spelled with an underscore.
enum class GrammarCorrectionOutcome {
    applied,
    unchanged,
    rejected,
    tooShort,
    tooLong,
    protected_, // "protected" is a C++ keyword
    downloading,
    preparing,
    unavailable,
    timedOut,
    failed,
    off,
};

namespace GrammarCorrectionOutcomes {

// Every case in declaration order.
inline constexpr std::array<GrammarCorrectionOutcome, 12> allCases = {
    GrammarCorrectionOutcome::applied,     GrammarCorrectionOutcome::unchanged,
    GrammarCorrectionOutcome::rejected,    GrammarCorrectionOutcome::tooShort,
    GrammarCorrectionOutcome::tooLong,     GrammarCorrectionOutcome::protected_,
    GrammarCorrectionOutcome::downloading, GrammarCorrectionOutcome::preparing,
    GrammarCorrectionOutcome::unavailable, GrammarCorrectionOutcome::timedOut,
    GrammarCorrectionOutcome::failed,      GrammarCorrectionOutcome::off,
};

} // namespace GrammarCorrectionOutcomes

std::string_view rawValue(GrammarCorrectionOutcome outcome) noexcept;
// Exact and case-sensitive: "too_short" is tooShort, "tooShort" is nothing.
std::optional<GrammarCorrectionOutcome> grammarCorrectionOutcomeFromRawValue(std::string_view raw) noexcept;

} // namespace vell
