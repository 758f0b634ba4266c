/*
 * Walks the text once by code point and tallies its letters per ICU script, then picks the largest
 * tally and maps it to a language code. Kana seen anywhere makes the Han, Hiragana and Katakana
 * tallies one before the pick. Nothing is kept between calls.
 */
#include "Text/LanguageGuesser.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <map>

namespace vell::LanguageGuesser {

namespace {

const char* languageForScript(UScriptCode script) {
    switch (script) {
    case USCRIPT_LATIN:
        return "en";
    case USCRIPT_CYRILLIC:
        return "ru";
    case USCRIPT_GREEK:
        return "el";
    case USCRIPT_ARABIC:
        return "ar";
    case USCRIPT_HEBREW:
        return "he";
    case USCRIPT_HAN:
        return "zh";
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
        return "ja";
    case USCRIPT_HANGUL:
        return "ko";
    case USCRIPT_THAI:
        return "th";
    case USCRIPT_LAO:
        return "lo";
    case USCRIPT_KHMER:
        return "km";
    case USCRIPT_MYANMAR:
        return "my";
    case USCRIPT_DEVANAGARI:
        return "hi";
    case USCRIPT_BENGALI:
        return "bn";
    case USCRIPT_GURMUKHI:
        return "pa";
    case USCRIPT_GUJARATI:
        return "gu";
    case USCRIPT_TAMIL:
        return "ta";
    case USCRIPT_TELUGU:
        return "te";
    case USCRIPT_KANNADA:
        return "kn";
    case USCRIPT_MALAYALAM:
        return "ml";
    case USCRIPT_SINHALA:
        return "si";
    case USCRIPT_GEORGIAN:
        return "ka";
    case USCRIPT_ARMENIAN:
        return "hy";
    case USCRIPT_ETHIOPIC:
        return "am";
    case USCRIPT_TIBETAN:
        return "bo";
    default:
        return nullptr;
    }
}

} // namespace

std::optional<std::string> dominantLanguage(const icu::UnicodeString& text) {
    // Ordered by script code, so a tie resolves the same way on each run.
    std::map<UScriptCode, int> letters;
    bool kana = false;
    for (std::int32_t at = 0; at < text.length();) {
        const UChar32 c = text.char32At(at);
        // Step before the checks below, since each of them may continue the loop.
        at += U16_LENGTH(c);
        if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &status);
        // Letters shared between scripts give no evidence, for instance the long-vowel mark
        // U+30FC, whose script is Common.
        if (U_FAILURE(status) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
        if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) kana = true;
        ++letters[script];
    }
    // Japanese mixes Han with kana: count them together.
    if (kana) {
        // With 3 Han, 2 Hiragana, 1 Katakana and 5 Latin letters the merged count is 6, so "ja"
        // wins; unmerged, Latin would lead with 5.
        int japanese = 0;
        for (UScriptCode script : {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA}) {
            if (auto found = letters.find(script); found != letters.end()) {
                japanese += found->second;
                letters.erase(found);
            }
        }
        letters[USCRIPT_HIRAGANA] = japanese;
    }
    const std::pair<const UScriptCode, int>* best = nullptr;
    // The strict comparison keeps the earlier entry on a tie, the one with the lower script code.
    for (const auto& entry : letters)
        if (best == nullptr || entry.second > best->second) best = &entry;
    if (best == nullptr) return std::nullopt;
    const char* language = languageForScript(best->first);
    // An unmapped winner ends the guess; the runner-up is not tried.
    if (language == nullptr) return std::nullopt;
    return std::string(language);
}

} // namespace vell::LanguageGuesser
