/*
 * Keeps a table of exported files and answers a reveal request only for a path found in it. Both
 * methods standardise the path first, so different spellings meet at one key, and both resolve
 * links so that the two results can be compared.
 */
#include "Session/FinderRevealPolicy.hpp"

#include "Session/ParsedURL.hpp"
#include "Session/StandardPath.hpp"

namespace vell {

void FinderRevealPolicy::registerExport(std::string_view url) {
    const std::optional<ParsedURL> parsed = ParsedURL::parse(url);
    if (!parsed || parsed->scheme != "file" || parsed->path.empty() || parsed->path.front() != '/') return;
    std::string path = StandardPath::standardized(parsed->path);
    if (!StandardPath::fileExists(path)) return;
    std::optional<std::string> resolved = StandardPath::resolvingSymlinks(path);
    if (!resolved) return;
    exports_.insert_or_assign(std::move(path), std::move(*resolved));
}

std::optional<std::string> FinderRevealPolicy::authorizedURL(std::string_view path) const {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A ".." piece is refused outright, even when it would lead back to a registered file.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Whole pieces are compared: "/a/../b" is refused, while a file named "..b" passes.
        if (path.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    const std::string standard = StandardPath::standardized(path);
    const auto entry = exports_.find(standard);
    if (entry == exports_.end()) return std::nullopt;
    if (!StandardPath::fileExists(standard)) return std::nullopt;
    const std::optional<std::string> resolved = StandardPath::resolvingSymlinks(standard);
    // If "/out/a" was registered as itself and is now a link to "/other/b", the two resolved paths
    // differ and nothing is returned.
    if (!resolved || *resolved != entry->second) return std::nullopt;
    return StandardPath::fileURL(standard);
}

} // namespace vell
