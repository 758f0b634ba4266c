/*
 * Takes recognized speech through a fixed chain of text steps and judges whether a text carries
 * speech at all. The chain keeps each stage in its own variable, so that the result flags come
 * from comparing one stage with another. The two judging functions and the delivery step first
 * pass their input through the same normaliser, which settles invisible and control characters
 * before anything is compared or formatted. Annotation checks then work on user-perceived
 * characters and look phrases up in fixed lower-case tables. Nothing is kept between calls.
 */
#include "Text/VellTranscriptPipeline.hpp"

#include "Base/UnicodeText.hpp"
#include "Text/VellFillerWordRemoval.hpp"
#include "Text/VellParagraphFormatter.hpp"
#include "Text/VellProtectedText.hpp"
#include "Text/VellSavedTermSpelling.hpp"
#include "Text/VellSpellMode.hpp"
#include "Text/VellSpokenPunctuationNormalization.hpp"
#include "Text/VellTextReplacement.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace vell::VellTranscriptPipeline {

namespace {

// What recognizers emit for silence, compared after lower-casing and removing spaces and hyphens.
constexpr std::array<std::string_view, 8> kBlankAudioMarkers = {
    "[blank_audio]", "[blankaudio]", "(blank_audio)", "(blankaudio)",
    "[silence]",     "(silence)",    "<|endoftext|>", "<|nospeech|>",
};

// Bracketed sounds that recognizers write in place of speech.
constexpr std::array<std::string_view, 18> kNonSpeechPhrases = {
    "wind",     "wind blowing",     "blowing wind", "wind noise", "sound of wind",
    "noise",    "background noise", "music",        "applause",   "laughter",
    "laughing", "coughing",         "breathing",    "inaudible",  "no speech",
    "silence",  "blank audio",      "blankaudio",
};

// These are format characters too, so this test has to run before isControlScalar: they are
// dropped without a trace, and a word holding one stays whole instead of being split by a space.
bool isInvisibleScalar(UChar32 scalar) noexcept {
    return scalar == 0x200B || scalar == 0x200C || scalar == 0x200D || scalar == 0x2060 || scalar == 0xFEFF;
}

// Tab, line feed and carriage return are control characters as well, so in normalized a line break
// becomes a plain space.
bool isControlScalar(UChar32 scalar) noexcept {
    return (U_GET_GC_MASK(scalar) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
}

// Combining marks count along with letters. Numbers that are not decimal digits, such as "½", do
// not.
bool isLetterOrDecimalDigit(UChar32 scalar) noexcept {
    return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

// Takes one grapheme and looks at its first code point alone; an empty string is not white space.
bool isWhiteSpaceCharacter(const icu::UnicodeString& character) {
    return !character.isEmpty() && UnicodeText::isWhiteSpaceScalar(character.char32At(0));
}

// Each code point of the grapheme has to qualify, so a full stop carrying a combining mark is
// kept.
bool isAnnotationTrimCharacter(const icu::UnicodeString& character) {
    for (std::int32_t at = 0; at < character.length();) {
        const UChar32 scalar = character.char32At(at);
        at += U16_LENGTH(scalar);
        const bool punctuation = scalar == u'.' || scalar == u',' || scalar == u'!' || scalar == u'?' ||
                                 scalar == u';' || scalar == u':';
        if (!punctuation && !UnicodeText::isInTrimSet(scalar, UnicodeText::TrimSet::whitespaceAndNewlines))
            return false;
    }
    return true;
}

// The characters in [first, last) without annotation trim characters at either end.
void trimAnnotation(const std::vector<icu::UnicodeString>& characters, std::size_t& first,
                    std::size_t& last) {
    // Both loops stop where the bounds meet, so a range of nothing but trim characters ends with
    // first == last, which callers read as empty.
    while (first < last && isAnnotationTrimCharacter(characters[first]))
        ++first;
    while (last > first && isAnnotationTrimCharacter(characters[last - 1]))
        --last;
}

template <std::size_t N>
bool isInTable(const std::array<std::string_view, N>& table, const icu::UnicodeString& text) {
    // The tables hold plain ASCII and are compared byte for byte, so the caller has to bring the
    // text to lower case first.
    const std::string utf8 = UnicodeText::toUtf8(UnicodeText::nfc(text));
    return std::find(table.begin(), table.end(), utf8) != table.end();
}

// Trimming comes last, so that spaces made from control characters at either end go too. Spaces
// inside are not merged: "a", carriage return, line feed, "b" comes out with two spaces between
// the letters.
icu::UnicodeString normalized(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    for (std::int32_t at = 0; at < text.length();) {
        const UChar32 scalar = text.char32At(at);
        at += U16_LENGTH(scalar);
        if (isInvisibleScalar(scalar)) continue;
        if (isControlScalar(scalar))
            out.append(u' ');
        else
            out.append(scalar);
    }
    return UnicodeText::trimmed(out);
}

// The bracketed phrase between the marks: lower case, "_" and "-" read as spaces, single-spaced.
icu::UnicodeString annotationPhrase(const std::vector<icu::UnicodeString>& characters, std::size_t first,
                                    std::size_t last) {
    icu::UnicodeString inner;
    for (std::size_t i = first; i < last; ++i)
        inner.append(characters[i]);
    inner = UnicodeText::lowercased(inner);
    inner.findAndReplace(u"_", u" ");
    inner.findAndReplace(u"-", u" ");
    icu::UnicodeString phrase;
    bool pendingSpace = false;
    for (const icu::UnicodeString& character : UnicodeText::graphemes(inner)) {
        if (isWhiteSpaceCharacter(character)) {
            // A space is noted here and written only once another visible character follows, which
            // drops white space at both ends. "_Wind - blowing " becomes "wind blowing".
            pendingSpace = !phrase.isEmpty();
            continue;
        }
        if (pendingSpace) phrase.append(u' ');
        pendingSpace = false;
        phrase.append(character);
    }
    return phrase;
}

// Expects text from normalized. Walks from one bracketed phrase to the next and fails at the first
// thing that is not one. For "[music] (laughter)." the final full stop is trimmed, "music" is
// found in the table, the space is skipped, "laughter" is found, and the range is then empty, so
// the answer is true.
bool isNonSpeechAnnotationNormalized(const icu::UnicodeString& normalizedText) {
    const std::vector<icu::UnicodeString> characters = UnicodeText::graphemes(normalizedText);
    std::size_t first = 0;
    std::size_t last = characters.size();
    trimAnnotation(characters, first, last);
    // Empty text, or text of trim characters alone, holds no annotation and is answered with
    // false.
    if (first == last) return false;
    while (true) {
        const icu::UnicodeString& opening = characters[first];
        icu::UnicodeString closing;
        if (opening == u"[")
            closing = u"]";
        else if (opening == u"(")
            closing = u")";
        else
            return false;
        // The nearest closing mark of the same kind ends the phrase; nesting is not followed.
        // "[[music]]" yields the phrase "[music", which is not in the table.
        std::size_t close = first + 1;
        while (close < last && characters[close] != closing)
            ++close;
        if (close == last) return false;
        if (!isInTable(kNonSpeechPhrases, annotationPhrase(characters, first + 1, close))) return false;
        first = close + 1;
        // Skips spaces and punctuation between annotations. The step past the closing mark
        // guarantees that the loop ends.
        trimAnnotation(characters, first, last);
        if (first == last) return true;
    }
}

} // namespace

std::string normalizedText(std::string_view text) {
    return UnicodeText::toUtf8(normalized(UnicodeText::fromUtf8(text)));
}

bool isNonSpeechAnnotation(std::string_view text) {
    return isNonSpeechAnnotationNormalized(normalized(UnicodeText::fromUtf8(text)));
}

// The tests run from cheap to costly, and each can only reject. Markers and annotations contain
// letters themselves, so the letter test alone would let them through.
bool isDeliverableText(std::string_view text) {
    const icu::UnicodeString n = normalized(UnicodeText::fromUtf8(text));
    if (n.isEmpty()) return false;
    bool hasLetterOrDigit = false;
    for (std::int32_t at = 0; at < n.length() && !hasLetterOrDigit;) {
        const UChar32 scalar = n.char32At(at);
        at += U16_LENGTH(scalar);
        hasLetterOrDigit = isLetterOrDecimalDigit(scalar);
    }
    if (!hasLetterOrDigit) return false;
    // The marker has to be the whole text: "[Blank - Audio]" shrinks to "[blankaudio]" and is
    // rejected, while "[silence] hello" matches no marker and is delivered.
    icu::UnicodeString compact;
    for (const icu::UnicodeString& character : UnicodeText::graphemes(UnicodeText::lowercased(n)))
        if (!isWhiteSpaceCharacter(character) && character != u"-") compact.append(character);
    if (isInTable(kBlankAudioMarkers, compact)) return false;
    return !isNonSpeechAnnotationNormalized(n);
}

TranscriptPipelineResult process(std::string_view rawText, std::string_view recognizedText,
                                 const std::vector<VellWordReplacement>& replacements,
                                 const std::vector<std::string>& savedTerms, bool spellMode,
                                 bool removeFillerWords) {
    TranscriptPipelineResult result;
    result.rawText = UnicodeText::trimmed(rawText);

    // t0 to t4 are the text after each step. They stay separate because the flags at the end
    // compare them.
    const icu::UnicodeString t0 = UnicodeText::trimmed(UnicodeText::fromUtf8(recognizedText));
    icu::UnicodeString t1 = VellSpokenPunctuationNormalization::apply(t0);
    if (spellMode) {
        // When the formatter returns no value, the text from the punctuation step goes on
        // unchanged.
        if (const auto spelled = VellSpellMode::format(UnicodeText::toUtf8(t1)))
            t1 = UnicodeText::fromUtf8(*spelled);
    }
    const icu::UnicodeString t2 = removeFillerWords ? VellFillerWordRemoval::apply(t1) : t1;
    // One protected span anywhere holds back saved-term spelling for the whole text. Word
    // replacement below still runs, because it tests each match against the protected spans
    // itself.
    const bool t2Protected = !VellProtectedText::protectedRanges(t2, false).empty();
    const icu::UnicodeString t3 = t2Protected ? t2 : VellSavedTermSpelling::apply(t2, savedTerms);
    const icu::UnicodeString t4 = VellTextReplacement::apply(t3, replacements);

    result.text = UnicodeText::toUtf8(t4);
    // Canonical comparison keeps a mere difference between composed and decomposed characters from
    // counting as a change.
    result.replacementApplied = !UnicodeText::canonicallyEqual(t4, t3);
    result.savedTermApplied = !UnicodeText::canonicallyEqual(t3, t2);
    result.spellModeApplied = !UnicodeText::canonicallyEqual(t1, t0);
    // If the text still equals t2, the scan made above is reused. Otherwise the final text is
    // scanned again, since the later steps may have added or removed a protected span.
    result.cleanupEligible = t4 == t2 ? !t2Protected : VellProtectedText::protectedRanges(t4, false).empty();
    return result;
}

// Normalising has to come before formatting: run afterwards, it would turn the formatter's line
// breaks into spaces.
std::string prepareDeliveredText(std::string_view text, bool formatOutput) {
    const icu::UnicodeString n = normalized(UnicodeText::fromUtf8(text));
    return UnicodeText::toUtf8(formatOutput ? VellParagraphFormatter::format(n) : n);
}

} // namespace vell::VellTranscriptPipeline
