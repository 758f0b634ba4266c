#pragma once

#include <optional>
#include <string>
#include <string_view>

// Turns a dictation spelled out letter by letter ("double u x dot", "j dash k", "oh o") into the
// spelled string ("WX.", "J-K", "0O").
namespace vell::VellSpellMode {

// The spelled string, or nothing when any word of the text is not a spelling token.
std::optional<std::string> format(std::string_view text);

} // namespace vell::VellSpellMode
