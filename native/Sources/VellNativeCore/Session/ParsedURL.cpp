/*
 * Splits a URL into the parts that callers compare. The text first passes a character check, then
 * GLib parses it, and the path is decoded while the query is only checked and kept encoded.
 * queryItems splits that stored query later and decodes each piece on its own.
 */
#include "Session/ParsedURL.hpp"

#include <glib.h>

#include <memory>

namespace vell {

namespace {

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 characters only: unreserved, reserved and well-formed percent escapes, one fragment.
bool hasOnlyURLCharacters(std::string_view text) noexcept {
    static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
    int hashes = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (c == '%') {
            // Both digits must lie inside the text: "%4" at the very end has index + 2 equal to
            // the size and is refused.
            if (index + 2 >= text.size() || !isHexDigit(text[index + 1]) || !isHexDigit(text[index + 2])) {
                return false;
            }
            index += 2;
            continue;
        }
        // This also refuses a raw NUL, on which parse relies: c_str() would otherwise show GLib
        // only the text before it.
        if (kAllowed.find(c) == std::string_view::npos) return false;
        if (c == '#' && ++hashes > 1) return false;
    }
    return true;
}

// Percent escapes already checked by hasOnlyURLCharacters.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size()) {
            // "%41" gives 4 * 16 + 1 = 65, the letter "A". Output is not decoded again, so "%2541"
            // becomes "%41".
            out += static_cast<char>(g_ascii_xdigit_value(text[index + 1]) * 16 +
                                     g_ascii_xdigit_value(text[index + 2]));
            index += 2;
        } else {
            out += text[index];
        }
    }
    return out;
}

struct UriUnref {
    void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};

} // namespace

std::optional<ParsedURL> ParsedURL::parse(std::string_view text) {
    if (text.empty() || !hasOnlyURLCharacters(text)) return std::nullopt;
    // GLib needs a terminated string, which a string_view does not promise.
    const std::string owned(text);
    // The path stays encoded here and is decoded below byte for byte: file names need not be UTF-8.
    // The query stays encoded too, so that an encoded "&" or "=" cannot split its items.
    std::unique_ptr<GUri, UriUnref> uri(
        g_uri_parse(owned.c_str(), GUriFlags(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY), nullptr));
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri.get());
    if (scheme == nullptr || *scheme == '\0') return std::nullopt;

    ParsedURL parsed;
    // Callers compare the scheme with lower-case literals, so "HTTPS" must become "https" here.
    std::unique_ptr<char, decltype(&g_free)> lower(g_ascii_strdown(scheme, -1), &g_free);
    parsed.scheme = lower.get();
    if (const char* host = g_uri_get_host(uri.get())) parsed.host = host;
    // Refuses a decoded NUL.
    std::unique_ptr<char, decltype(&g_free)> path(g_uri_unescape_string(g_uri_get_path(uri.get()), nullptr),
                                                  &g_free);
    if (!path) return std::nullopt;
    parsed.path = path.get();
    if (const char* query = g_uri_get_query(uri.get())) {
        // What GUri refuses when it decodes the query itself.
        const std::string decoded = percentDecoded(query);
        if (decoded.find('\0') != std::string::npos ||
            !g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr))
            return std::nullopt;
        parsed.query = query;
    }
    parsed.hasQuery = parsed.query.has_value();
    parsed.hasFragment = g_uri_get_fragment(uri.get()) != nullptr;
    return parsed;
}

std::vector<ParsedURL::QueryItem> ParsedURL::queryItems() const {
    std::vector<QueryItem> items;
    if (!query || query->empty()) return items;
    std::string_view rest = *query;
    // Splitting comes before decoding: "a=1&b&c=x%26y" gives a with "1", b with no value and c
    // with "x&y". A trailing "&" adds one last item with an empty name and no value.
    while (true) {
        const std::size_t end = rest.find('&');
        const std::string_view item = rest.substr(0, end);
        // Later "=" signs belong to the value: "k=v=w" gives "v=w". "k=" has an empty value, "k"
        // has none.
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            items.emplace_back(percentDecoded(item), std::nullopt);
        else
            items.emplace_back(percentDecoded(item.substr(0, equals)),
                               percentDecoded(item.substr(equals + 1)));
        // Must come before the removal: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would never end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return items;
}

} // namespace vell
