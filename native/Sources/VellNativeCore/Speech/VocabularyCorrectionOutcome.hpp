#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vell {

// What a custom-vocabulary pass did to a recognised text. Stored by its raw string.
enum class VocabularyCorrectionOutcome { off, paused, unchanged, applied, unavailable };

inline constexpr std::array<VocabularyCorrectionOutcome, 5> allVocabularyCorrectionOutcomes{
    VocabularyCorrectionOutcome::off, VocabularyCorrectionOutcome::paused,
    VocabularyCorrectionOutcome::unchanged, VocabularyCorrectionOutcome::applied,
    VocabularyCorrectionOutcome::unavailable};

std::string_view rawValue(VocabularyCorrectionOutcome outcome) noexcept;

// Exact, case-sensitive match of one of the five raw values; anything else has no outcome.
std::optional<VocabularyCorrectionOutcome>
vocabularyCorrectionOutcomeFromRawValue(std::string_view raw) noexcept;

} // namespace vell
