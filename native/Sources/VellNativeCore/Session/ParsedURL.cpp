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
            if (index + 2 >= text.size() || !isHexDigit(text[index + 1]) || !isHexDigit(text[index + 2])) {
                return false;
            }
            index += 2;
            continue;
        }
        if (kAllowed.find(c) == std::string_view::npos) return false;
        if (c == '#' && ++hashes > 1) return false;
    }
    return true;
}

struct UriUnref {
    void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};

} // namespace

std::optional<ParsedURL> ParsedURL::parse(std::string_view text) {
    if (text.empty() || !hasOnlyURLCharacters(text)) return std::nullopt;
    const std::string owned(text);
    // The path stays encoded here and is decoded below byte for byte: file names need not be UTF-8.
    std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED_PATH, nullptr));
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri.get());
    if (scheme == nullptr || *scheme == '\0') return std::nullopt;

    ParsedURL parsed;
    std::unique_ptr<char, decltype(&g_free)> lower(g_ascii_strdown(scheme, -1), &g_free);
    parsed.scheme = lower.get();
    if (const char* host = g_uri_get_host(uri.get())) parsed.host = host;
    // Refuses a decoded NUL.
    std::unique_ptr<char, decltype(&g_free)> path(g_uri_unescape_string(g_uri_get_path(uri.get()), nullptr),
                                                  &g_free);
    if (!path) return std::nullopt;
    parsed.path = path.get();
    parsed.hasQuery = g_uri_get_query(uri.get()) != nullptr;
    parsed.hasFragment = g_uri_get_fragment(uri.get()) != nullptr;
    return parsed;
}

} // namespace vell
