#pragma once

#include <unicode/unistr.h>

#include <string>
#include <string_view>
#include <vector>

// Re-spells the user's saved vocabulary terms: every whole-word occurrence of a term, ignoring
// letter case and diacritics, is rewritten exactly as the term was saved ("iphone" -> "iPhone").
namespace vell::VellSavedTermSpelling {

std::string apply(std::string_view text, const std::vector<std::string>& terms);
icu::UnicodeString apply(const icu::UnicodeString& text, const std::vector<std::string>& terms);

} // namespace vell::VellSavedTermSpelling
