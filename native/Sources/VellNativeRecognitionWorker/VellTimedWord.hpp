#pragma once

#include "VellPlatform/SpeechRuntime/ParakeetRuntime.hpp"

#include <span>
#include <string>
#include <vector>

namespace vell {

// One decoded word with its times in seconds since the live session began.
struct VellTimedWord {
    // As decoded, with its case and punctuation.
    std::string text;
    // Lower-cased, letters and numbers only: what agreement compares.
    std::string normalized;
    double startTime = 0;
    double endTime = 0;
    // Mean confidence of the word's tokens.
    float confidence = 1.0f;

    // Groups sub-word tokens into words: a token beginning with U+2581 or a space starts a word,
    // any other token continues the current one. `offset` is added to every time. Words with
    // nothing to compare (punctuation only) are dropped.
    static std::vector<VellTimedWord> words(std::span<const ParakeetTokenTiming> timings, double offset);

    // `text` lower-cased (full mapping) keeping only the characters that are letters or numbers.
    static std::string normalize(std::string_view text);

    friend bool operator==(const VellTimedWord&, const VellTimedWord&) = default;
};

} // namespace vell
