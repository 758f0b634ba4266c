#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Remembers the files the application itself exported and lets the page reveal only those, and
// only while each is still the same file it was at export (no link swapped in since).
class FinderRevealPolicy {
  public:
    FinderRevealPolicy() = default;

    // Records a file URL whose file exists: its standardised path, mapped to that path with links
    // resolved. Anything else is ignored. A later export of the same path replaces the entry.
    void registerExport(std::string_view url);

    // The standardised file URL of a registered export named by an absolute path without ".."
    // pieces, when the file still exists and still resolves to where it did at registration.
    std::optional<std::string> authorizedURL(std::string_view path) const;

    // Standardised path -> the same path with links resolved at registration.
    const std::map<std::string, std::string>& exports() const noexcept { return exports_; }

  private:
    std::map<std::string, std::string> exports_;
};

} // namespace vell
