#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The parts of an absolute URL the web policies look at. Parsing is GLib's GUri (RFC 3986), after
// our own strict check of the characters: GUri alone accepts spaces, control characters and raw
// non-ASCII, which no URL from the page or the web view should contain.
struct ParsedURL {
    std::string scheme;              // lower-cased
    std::optional<std::string> host; // none when the URL has no authority
    std::string path;                // percent-decoded, not standardised
    bool hasQuery = false;
    bool hasFragment = false;

    // None when the text is not an absolute URL with a scheme.
    static std::optional<ParsedURL> parse(std::string_view text);
};

} // namespace vell
