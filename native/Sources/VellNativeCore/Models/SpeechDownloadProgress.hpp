#pragma once

#include "Models/SpeechDownloadConfiguration.hpp"
#include "Models/TemporaryDownloadFile.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vell {

// The transfer of one model file into a fresh temporary file. Enforces the pinned size
// while bytes arrive (an announced length above it stops the transfer before the body),
// follows only redirects to HTTPS addresses on approved hosts, and stops when `token` is
// triggered. Blocking; runs on the calling thread.
class SpeechDownloadProgress {
  public:
    // `report` receives the bytes written so far, only while they stay within
    // `expectedBytes`; it is called on the calling thread.
    SpeechDownloadProgress(std::int64_t expectedBytes, std::function<void(std::int64_t)> report);

    struct Response {
        TemporaryDownloadFile file;
        long statusCode;      // of the last response; a refused redirect leaves its 3xx here
        std::string finalURL; // the address that gave the last response
    };

    // Throws PinnedModelError::transferTooLarge, CancellationError, DownloadTransportError
    // for network and TLS failures and time-outs, and filesystem_error for the temporary
    // file. The temporary file is gone on every failure.
    Response download(const std::string& url, const SpeechDownloadConfiguration& configuration,
                      std::stop_token token);

    // True for the hub's host name or short host name, or a subdomain of either, compared
    // in lower case. An absent host is never approved.
    static bool isApprovedModelHost(std::optional<std::string_view> host);

    // Scheme and host of an absolute address as the transfer library parses it; absent
    // when the address does not parse.
    struct Address {
        std::string scheme;
        std::string host;
    };
    static std::optional<Address> parseAddress(const std::string& url);

    // An address with scheme "https" (any case) on an approved host.
    static bool isApprovedAddress(const std::string& url);

    static constexpr int maximumRedirects = 10;

  private:
    struct Transfer;

    std::int64_t expectedBytes_;
    std::function<void(std::int64_t)> report_;
};

} // namespace vell
