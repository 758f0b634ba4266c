#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The application's own page: only it may drive the script bridge and be navigated to.
class TrustedWebDocument {
  public:
    // `entryURL` is the file URL of the shipped "index.html"; it is kept standardised with links
    // resolved. A URL that is not a file URL trusts nothing.
    explicit TrustedWebDocument(std::string_view entryURL);

    // The entry page's file URL in its stored form (empty when it trusts nothing).
    std::string entry() const;
    const std::optional<std::string>& entryPath() const noexcept { return entryPath_; }

    // True only for the main frame showing the entry page itself: a file URL without a host
    // (or "localhost") whose path, standardised with links resolved, is the entry's path.
    // Query and fragment do not matter.
    bool allows(std::optional<std::string_view> url, bool isMainFrame) const;

  private:
    std::optional<std::string> entryPath_;
};

} // namespace vell
