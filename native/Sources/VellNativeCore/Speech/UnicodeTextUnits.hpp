#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The few Unicode text operations the speech vocabulary needs, done with ICU over UTF-8.
// A "character" is a user-perceived character (an extended grapheme cluster); it counts as a
// letter or a number by the properties of its base (first) code point, so "é" written with a
// combining accent is a letter and an apostrophe is neither.
struct UnicodeTextUnits {
    // Full case mapping with the root locale ("ß" upper-cases to "SS").
    static std::string lowercased(std::string_view text);
    static std::string uppercased(std::string_view text);

    static std::vector<std::string> characters(std::string_view text);
    static bool isLetterOrNumber(std::string_view character);

    // Maximal runs of letter-or-number characters; every other character separates.
    static std::vector<std::string> letterOrNumberRuns(std::string_view text);

    // Canonical composition, so canonically equivalent texts become byte-equal.
    static std::string canonicalForm(std::string_view text);
    static bool canonicallyEquivalent(std::string_view a, std::string_view b);
};

} // namespace vell
