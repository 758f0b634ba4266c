#pragma once

#include <unicode/unistr.h>

#include <string>
#include <string_view>

// Rewrites e-mail and web addresses dictated word by word ("jane at example dot com",
// "https colon slash slash example dot com slash docs") into their written form.
namespace vell::VellSpokenPunctuationNormalization {

std::string apply(std::string_view text);
icu::UnicodeString apply(const icu::UnicodeString& text);

} // namespace vell::VellSpokenPunctuationNormalization
