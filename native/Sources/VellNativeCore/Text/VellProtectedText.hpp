#pragma once

#include "Base/Utf16Range.hpp"

#include <unicode/unistr.h>

#include <string_view>
#include <vector>

// Spans of dictated text that carry structured values (e-mail and web addresses, domain names
// and dotted tokens, spelled capitals, back-quoted spans) and that rewriting must leave alone.
namespace vell::VellProtectedText {

// Ranges are UTF-16 offsets into the text, ordered by pattern and, within a pattern, by position;
// they may overlap and are not merged. Each range covers whole user-perceived characters.
// explicitPhrase chooses the strict spelled-capitals form (spaced single capitals only).
std::vector<Utf16Range> protectedRanges(const icu::UnicodeString& text, bool explicitPhrase);
// The same for UTF-8 text; the offsets count the UTF-16 form of the text.
std::vector<Utf16Range> protectedRanges(std::string_view text, bool explicitPhrase = false);

// Both forms at once (the loose and the explicit-phrase ranges), sharing the scans they have in
// common; each list is what protectedRanges gives for that form.
struct ProtectedRangesInBothForms {
    std::vector<Utf16Range> loose;
    std::vector<Utf16Range> explicitPhrase;
};
ProtectedRangesInBothForms protectedRangesInBothForms(const icu::UnicodeString& text);

// True when the text has any protected range (loose spelled-capitals form).
bool containsStructuredValue(std::string_view text);
bool containsStructuredValue(const icu::UnicodeString& text);

} // namespace vell::VellProtectedText
