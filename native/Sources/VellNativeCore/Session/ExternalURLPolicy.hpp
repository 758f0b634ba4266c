#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Which links the page may open outside the application.
struct ExternalURLPolicy {
    // The link as given when it is an http or https URL (scheme in any case), or a "mailto" link
    // to the product's support address (any case) without query or fragment; none otherwise.
    // Whoever opens the result hands it to the opener as one argument, never through a shell.
    static std::optional<std::string> authorizedURL(std::string_view text);
};

} // namespace vell
