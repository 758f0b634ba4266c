#pragma once

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// How every HTTPS request of the application is made: HTTPS only, redirects too; libcurl follows
// none of them (each hop is its caller's to check); no signals; certificate and host-name checks
// always on.
struct HttpsSettings {
    // The longest wait for a connection, and for a stalled transfer (below one byte a second).
    std::chrono::seconds connectTimeout{60};
    // Test hooks: host names pinned to addresses (CURLOPT_RESOLVE, "host:port:address"),
    // connections sent elsewhere (CURLOPT_CONNECT_TO), and a certificate authority that replaces
    // the system's trust store.
    std::vector<std::string> resolveEntries;
    std::vector<std::string> connectEntries;
    std::optional<std::filesystem::path> certificateAuthorityFile;
    // Request headers, "Name: value".
    std::vector<std::string> headers;
};

// One libcurl handle set up with HttpsSettings. The caller adds its own callbacks on handle()
// and runs one request per hop with perform().
class HttpsTransfer {
  public:
    // None when libcurl cannot make a handle.
    static std::unique_ptr<HttpsTransfer> open(const HttpsSettings& settings);
    ~HttpsTransfer();
    HttpsTransfer(const HttpsTransfer&) = delete;
    HttpsTransfer& operator=(const HttpsTransfer&) = delete;

    CURL* handle() const { return handle_; }

    // One request to `url`, ended after `timeout` when one is given.
    CURLcode perform(const std::string& url, std::optional<std::chrono::milliseconds> timeout);
    // What went wrong with the last perform(): libcurl's own detail when it left one.
    std::string errorText(CURLcode result) const;
    // The last response's status, and where a redirect pointed (none without a Location).
    long status() const;
    std::optional<std::string> redirectLocation() const;

    static std::string describe(CURLcode result);
    static bool isRedirect(long status);

    // Scheme and host of an absolute address as libcurl parses them, letter case kept; none when
    // it does not parse.
    struct Address {
        std::string scheme;
        std::string host;
    };
    static std::optional<Address> parseAddress(const std::string& url);

  private:
    HttpsTransfer() = default;

    CURL* handle_ = nullptr;
    curl_slist* resolve_ = nullptr;
    curl_slist* connect_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errorText_[CURL_ERROR_SIZE] = {};
};

} // namespace vell
