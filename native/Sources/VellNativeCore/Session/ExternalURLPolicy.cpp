/*
 * Decides whether a link may be opened by parsing it and judging its scheme, and for mailto its
 * address as well. An accepted link is returned as the caller wrote it, not rebuilt from the
 * parsed parts.
 */
#include "Session/ExternalURLPolicy.hpp"

#include "Base/ProductConfiguration.hpp"
#include "Session/ParsedURL.hpp"

namespace vell {

namespace {

// ASCII only: the address is ASCII, and full Unicode folding would let look-alikes such as
// U+017F (long s) match.
bool equalIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t index = 0; index < a.size(); ++index) {
        char x = a[index];
        char y = b[index];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

std::optional<std::string> ExternalURLPolicy::authorizedURL(std::string_view text) {
    const std::optional<ParsedURL> parsed = ParsedURL::parse(text);
    if (!parsed) return std::nullopt;
    if (parsed->scheme == "https" || parsed->scheme == "http") return std::string(text);
    // A mailto query can add recipients, a subject or a body, so only a bare address is accepted.
    // The path is already percent-decoded, so an address written with "%40" for "@" matches too.
    if (parsed->scheme == "mailto" && !parsed->hasQuery && !parsed->hasFragment &&
        equalIgnoringASCIICase(parsed->path, ProductConfiguration::supportEmailAddress)) {
        return std::string(text);
    }
    return std::nullopt;
}

} // namespace vell
