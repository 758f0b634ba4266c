#pragma once

#include "Store/VellWordReplacement.hpp"
#include "Text/TranscriptPipelineResult.hpp"

#include <string>
#include <string_view>
#include <vector>

// Turns the recognizer's final text into the text that is delivered, and decides whether a
// recognized text is worth delivering at all. Pure functions, safe on any thread.
namespace vell::VellTranscriptPipeline {

// Runs, in order: trimming, spoken addresses, spell mode (when asked and when every word spells),
// filler-word removal (when asked), saved-term spelling (only when the text has no protected span)
// and word replacement.
TranscriptPipelineResult process(std::string_view rawText, std::string_view recognizedText,
                                 const std::vector<VellWordReplacement>& replacements,
                                 const std::vector<std::string>& savedTerms, bool spellMode,
                                 bool removeFillerWords);

// False for text with no letter or digit, for the recognizers' blank-audio markers and for text
// made only of bracketed non-speech annotations ("[music]", "(wind blowing).").
bool isDeliverableText(std::string_view text);
// True when the text is nothing but one or more bracketed non-speech annotations.
bool isNonSpeechAnnotation(std::string_view text);
// Zero-width characters removed, every other control or format character made a space, trimmed.
std::string normalizedText(std::string_view text);
// The text as delivered: normalised and, when asked, regrouped into paragraphs.
std::string prepareDeliveredText(std::string_view text, bool formatOutput);

} // namespace vell::VellTranscriptPipeline
