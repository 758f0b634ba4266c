// The transcript pipeline over any recognized text: what comes out is valid UTF-8, no longer than
// the bound the rules allow, and splits no character of the input.
#include "FuzzTargets.hpp"

#include "Base/UnicodeText.hpp"
#include "Base/Utf8.hpp"
#include "Base/Uuid.hpp"
#include "Store/VellWordReplacement.hpp"
#include "Text/VellTranscriptPipeline.hpp"

#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace vell::Fuzz {

namespace {

// The largest growth the rules below allow: "btw" (3 bytes at least) becomes 10 bytes. Saved
// terms are ASCII, so a re-spelled word is never longer than the text it replaces.
const std::vector<VellWordReplacement>& replacements() {
    static const std::vector<VellWordReplacement> rules = {
        {*Uuid::parse("0D3C6A52-5B1E-4E8A-9C8B-0A9F3C2E7B01"), "btw", "by the way"},
        {*Uuid::parse("0D3C6A52-5B1E-4E8A-9C8B-0A9F3C2E7B02"), "vell, vel", "Vell"},
        {*Uuid::parse("0D3C6A52-5B1E-4E8A-9C8B-0A9F3C2E7B03"), "new line", "\n"},
    };
    return rules;
}
constexpr std::size_t kGrowthNumerator = 10;
constexpr std::size_t kGrowthDenominator = 3;

const std::vector<std::string> kSavedTerms = {"Kubernetes", "PyTorch", "iPhone"};

// Grapheme clusters whose first visible character is a combining mark: a character cut from its
// base shows as one. Invisible format characters before it (a zero-width non-joiner, which
// delivery removes) are no base.
std::size_t orphanedMarks(std::string_view text) {
    std::size_t count = 0;
    for (const icu::UnicodeString& character : UnicodeText::graphemes(UnicodeText::fromUtf8(text))) {
        for (int32_t k = 0; k < character.length(); k = character.moveIndex32(k, 1)) {
            const UChar32 c = character.char32At(k);
            if ((U_GET_GC_MASK(c) & U_GC_CF_MASK) != 0) continue;
            if ((U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) ++count;
            break;
        }
    }
    return count;
}

// First byte: which steps run; the rest: the recognized text (made valid UTF-8, as every text
// from the recognizer's wire message is).
void transcriptPipeline(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t flags = data[0];
    const bool spellMode = (flags & 1) != 0;
    const bool removeFillers = (flags & 2) != 0;
    const bool useRules = (flags & 4) != 0;
    const bool formatOutput = (flags & 8) != 0;
    const std::string text = repairUtf8(bytes(data + 1, size - 1));
    static const std::vector<VellWordReplacement> none;
    static const std::vector<std::string> noTerms;

    const TranscriptPipelineResult result =
        VellTranscriptPipeline::process(text, text, useRules ? replacements() : none,
                                        useRules ? kSavedTerms : noTerms, spellMode, removeFillers);
    VELL_FUZZ_CHECK(isValidUtf8(result.text) && isValidUtf8(result.rawText));
    VELL_FUZZ_CHECK(result.rawText.size() <= text.size());
    if (useRules)
        VELL_FUZZ_CHECK(result.text.size() * kGrowthDenominator <= text.size() * kGrowthNumerator);
    else
        VELL_FUZZ_CHECK(result.text.size() <= text.size());
    VELL_FUZZ_CHECK(useRules || (!result.replacementApplied && !result.savedTermApplied));
    VELL_FUZZ_CHECK(orphanedMarks(result.text) <= orphanedMarks(text));

    // Delivery: control characters become spaces and zero-width ones go, so the text never grows
    // unless paragraphs are made, which turn at most each separating space into a blank line.
    const std::string delivered = VellTranscriptPipeline::prepareDeliveredText(result.text, formatOutput);
    VELL_FUZZ_CHECK(isValidUtf8(delivered));
    VELL_FUZZ_CHECK(delivered.size() <= (formatOutput ? 2 * result.text.size() : result.text.size()));
    VELL_FUZZ_CHECK(orphanedMarks(delivered) <= orphanedMarks(result.text));
    VELL_FUZZ_CHECK(VellTranscriptPipeline::normalizedText(delivered) == delivered || formatOutput);

    // Any bytes at all, as a damaged line might carry them.
    const std::string_view raw = bytes(data + 1, size - 1);
    VELL_FUZZ_CHECK(isValidUtf8(VellTranscriptPipeline::normalizedText(raw)));
    if (VellTranscriptPipeline::isNonSpeechAnnotation(raw))
        VELL_FUZZ_CHECK(!VellTranscriptPipeline::isDeliverableText(raw));
}

} // namespace

std::vector<Target> textTargets() {
    return {{"transcript-pipeline", transcriptPipeline}};
}

} // namespace vell::Fuzz
