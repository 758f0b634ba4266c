#pragma once

#include <string>

namespace vell {

// What the transcript pipeline made of one dictation.
struct TranscriptPipelineResult {
    std::string rawText;             // the recognizer's raw text, trimmed
    std::string text;                // the text after every step
    bool replacementApplied = false; // word replacement changed the text
    bool savedTermApplied = false;   // saved-term spelling changed the text
    // Spoken addresses or spell mode changed the text (an address rewrite counts with spell mode off).
    bool spellModeApplied = false;
    bool cleanupEligible = true; // the final text has no protected span

    friend bool operator==(const TranscriptPipelineResult&, const TranscriptPipelineResult&) = default;
};

} // namespace vell
