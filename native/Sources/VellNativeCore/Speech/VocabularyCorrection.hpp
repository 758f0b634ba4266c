#pragma once

#include "Speech/VocabularyCorrectionOutcome.hpp"

#include <string>

namespace vell {

// The text after a custom-vocabulary pass and what that pass did.
struct VocabularyCorrection {
    std::string text;
    VocabularyCorrectionOutcome outcome = VocabularyCorrectionOutcome::off;

    // Texts compare under Unicode canonical equivalence, so a precomposed and a decomposed
    // accent are the same text.
    friend bool operator==(const VocabularyCorrection& a, const VocabularyCorrection& b);
};

} // namespace vell
