/*
 * Turns outcomes into their raw strings and back, the way back being a search through rawValue()
 * so that the two directions cannot disagree.
 */
#include "Speech/VocabularyCorrectionOutcome.hpp"

namespace vell {

std::string_view rawValue(VocabularyCorrectionOutcome outcome) noexcept {
    switch (outcome) {
    case VocabularyCorrectionOutcome::off:
        return "off";
    case VocabularyCorrectionOutcome::paused:
        return "paused";
    case VocabularyCorrectionOutcome::unchanged:
        return "unchanged";
    case VocabularyCorrectionOutcome::applied:
        return "applied";
    case VocabularyCorrectionOutcome::unavailable:
        return "unavailable";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "off";
}

std::optional<VocabularyCorrectionOutcome>
vocabularyCorrectionOutcomeFromRawValue(std::string_view raw) noexcept {
    // An outcome left out of this array would be written by rawValue() but never read back.
    for (const auto outcome : allVocabularyCorrectionOutcomes) {
        if (rawValue(outcome) == raw) return outcome;
    }
    return std::nullopt;
}

} // namespace vell
