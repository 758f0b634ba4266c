#pragma once

#include <unicode/unistr.h>

#include <optional>
#include <string>

// A small dominant-language guess of our own, made from the writing system alone: the script with
// the most letters decides, and each script maps to the language its break rules are tuned for
// (Han with kana is Japanese, Hangul is Korean, Thai is Thai, Cyrillic is Russian, ...). Latin
// text cannot be told apart by script and is reported as English. No letters, or a script with
// no entry, gives nothing.
namespace vell::LanguageGuesser {

// An ICU language code such as "en", "ja" or "th".
std::optional<std::string> dominantLanguage(const icu::UnicodeString& text);

} // namespace vell::LanguageGuesser
