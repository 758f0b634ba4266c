#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The query as written (still percent-encoded); none without "?". Its decoded text is UTF-8
    // without NUL, or the URL does not parse.
    std::optional<std::string> query;

    // One query item: a name and its value, none for an item written without "=".
    using QueryItem = std::pair<std::string, std::optional<std::string>>;

    // None when the text is not an absolute URL with a scheme.
    static std::optional<ParsedURL> parse(std::string_view text);

    // The query's items in order: split at "&", name and value at the first "=", each
    // percent-decoded ("+" stays "+"). An empty query has none.
    std::vector<QueryItem> queryItems() const;
};

} // namespace vell
