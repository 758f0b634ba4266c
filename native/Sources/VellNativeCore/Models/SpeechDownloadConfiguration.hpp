#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// Transport settings of a speech-model download. Nothing persists between downloads: no
// cookie, cache or credential is kept.
struct SpeechDownloadConfiguration {
    // Longest wait for data (connecting, or no byte arriving).
    std::chrono::seconds requestTimeout{120};
    // Longest transfer of one file, redirects included.
    std::chrono::seconds resourceTimeout{1800};
    // Where each transfer gets its fresh temporary file. Absent: a private folder of the
    // user's cache folder ($XDG_CACHE_HOME/com.vell.app/model-downloads), which normally lies
    // on the same file system as the models, so finished files are renamed, not copied.
    std::optional<std::filesystem::path> temporaryFolder;

    // Test hooks. `resolveEntries` pins host names to addresses ("host:port:address", as
    // CURLOPT_RESOLVE takes them); `certificateAuthorityFile` replaces the system's trust
    // store. Certificate and host-name verification stay on whatever is set here.
    std::vector<std::string> resolveEntries;
    std::optional<std::filesystem::path> certificateAuthorityFile;
};

} // namespace vell
