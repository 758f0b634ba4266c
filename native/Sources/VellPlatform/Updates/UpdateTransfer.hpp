#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vell {

// How the updater reaches its server. Certificate and host-name checks are always on.
struct UpdateTransferOptions {
    std::chrono::seconds connectTimeout{60};
    std::chrono::seconds totalTimeout{1800};
    // Test hooks: host names pinned to addresses ("host:port:address", as CURLOPT_RESOLVE takes
    // them), and a certificate authority that replaces the system's trust store.
    std::vector<std::string> resolveEntries;
    std::optional<std::filesystem::path> certificateAuthorityFile;
};

// One HTTPS GET of at most `maximumBytes`. Redirects are followed only to https addresses on
// the first address's host. Blocking; runs on the calling thread. Throws UpdateError with
// `failure` (feedUnavailable or archiveUnavailable) for every network, TLS, status or size
// failure, and CancellationError when `token` stops it.
namespace UpdateTransfer {

std::string fetch(const std::string& url, std::int64_t maximumBytes, const UpdateTransferOptions& options,
                  std::stop_token token, bool isFeed);

// As fetch, into `file` (created with mode 0600, replaced when present); the body must be
// exactly `exactBytes` long.
void fetchToFile(const std::string& url, std::int64_t exactBytes, const std::filesystem::path& file,
                 const UpdateTransferOptions& options, std::stop_token token);

// Scheme and host of an absolute address as the transfer library parses them (lower case);
// none when it does not parse or has no host.
struct Address {
    std::string scheme;
    std::string host;
};
std::optional<Address> parseAddress(const std::string& url);

} // namespace UpdateTransfer

} // namespace vell
