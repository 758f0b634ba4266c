/*
 * Compares a requested page with one entry page by local file path. The constructor and allows
 * both go through localFilePath, so the two sides have the same form.
 */
#include "Session/TrustedWebDocument.hpp"

#include "Session/ParsedURL.hpp"
#include "Session/StandardPath.hpp"

namespace vell {

namespace {

std::optional<std::string> localFilePath(std::string_view url) {
    const std::optional<ParsedURL> parsed = ParsedURL::parse(url);
    if (!parsed || parsed->scheme != "file") return std::nullopt;
    if (parsed->host && !parsed->host->empty() && *parsed->host != "localhost") return std::nullopt;
    if (parsed->path.empty() || parsed->path.front() != '/') return std::nullopt;
    return StandardPath::standardizedResolvingSymlinks(parsed->path);
}

} // namespace

TrustedWebDocument::TrustedWebDocument(std::string_view entryURL) : entryPath_(localFilePath(entryURL)) {}

std::string TrustedWebDocument::entry() const {
    return entryPath_ ? StandardPath::fileURL(*entryPath_) : std::string();
}

bool TrustedWebDocument::allows(std::optional<std::string_view> url, bool isMainFrame) const {
    if (!isMainFrame || !url || !entryPath_) return false;
    // Links in the request are resolved anew at each call, whereas the entry path was fixed at
    // construction.
    const std::optional<std::string> path = localFilePath(*url);
    return path && *path == *entryPath_;
}

} // namespace vell
