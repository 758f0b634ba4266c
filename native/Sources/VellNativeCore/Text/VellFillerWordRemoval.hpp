#pragma once

#include <unicode/unistr.h>

#include <string>
#include <string_view>

// Deletes hesitation sounds (um, uh, er, erm, hmm, mm-hmm) with the commas, semicolons and colons
// that trail them, then collapses runs of whitespace and trims the ends.
namespace vell::VellFillerWordRemoval {

std::string apply(std::string_view text);
icu::UnicodeString apply(const icu::UnicodeString& text);

} // namespace vell::VellFillerWordRemoval
