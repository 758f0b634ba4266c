/*
 * Runs HTTPS requests through one libcurl easy handle, one hop per perform(). open() fixes the
 * options that hold for the handle's whole life, and perform() sets the address and runs the
 * request. The status, redirect target and error text are then read back from the same handle and
 * buffer, so they describe the latest request. parseAddress() works without a transfer and shares
 * only the library initialization.
 */
#include "Base/HttpsTransfer.hpp"

#include <mutex>
#include <new>

namespace vell {

namespace {

// curl_global_init must run before other libcurl use; call_once makes concurrent first callers
// wait until it has finished.
void initializeTransferLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// On failure curl_slist_append returns null and leaves the old list intact, so `list` is
// overwritten only after success. When bad_alloc is thrown, the transfer still owns the earlier
// entries and its destructor frees them.
void append(curl_slist*& list, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        curl_slist* appended = curl_slist_append(list, entry.c_str());
        if (appended == nullptr) throw std::bad_alloc();
        list = appended;
    }
}

struct URLDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

} // namespace

std::unique_ptr<HttpsTransfer> HttpsTransfer::open(const HttpsSettings& settings) {
    initializeTransferLibrary();
    std::unique_ptr<HttpsTransfer> transfer(new HttpsTransfer());
    transfer->handle_ = curl_easy_init();
    if (transfer->handle_ == nullptr) return nullptr;
    append(transfer->resolve_, settings.resolveEntries);
    append(transfer->connect_, settings.connectEntries);
    append(transfer->headers_, settings.headers);

    CURL* h = transfer->handle_;
    // curl_easy_setopt is variadic and reads numeric options as long, so the count is converted
    // first. With 60 seconds, connecting may take 60 s, and a transfer below 1 byte/s for 60 s is
    // aborted.
    const long connect = static_cast<long>(settings.connectTimeout.count());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L); // every hop is checked by the caller
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer->errorText_);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, connect);
    // libcurl keeps pointers to these lists without copying them, so the transfer holds them for
    // as long as the handle.
    if (transfer->resolve_ != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, transfer->resolve_);
    if (transfer->connect_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, transfer->connect_);
    if (transfer->headers_ != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer->headers_);
    if (settings.certificateAuthorityFile)
        curl_easy_setopt(h, CURLOPT_CAINFO, settings.certificateAuthorityFile->c_str());
    return transfer;
}

HttpsTransfer::~HttpsTransfer() {
    // The handle goes first because it still refers to the lists and the error buffer. Freeing a
    // null list does nothing.
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    curl_slist_free_all(resolve_);
    curl_slist_free_all(connect_);
    curl_slist_free_all(headers_);
}

CURLcode HttpsTransfer::perform(const std::string& url, std::optional<std::chrono::milliseconds> timeout) {
    // Cleared so that errorText() cannot report the detail of an earlier request.
    errorText_[0] = '\0';
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    if (timeout) curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
    return curl_easy_perform(handle_);
}

std::string HttpsTransfer::errorText(CURLcode result) const {
    return errorText_[0] != '\0' ? std::string(errorText_) : describe(result);
}

long HttpsTransfer::status() const {
    // Stays 0 when no response has been received.
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::optional<std::string> HttpsTransfer::redirectLocation() const {
    char* location = nullptr;
    // The string belongs to the handle, so it is copied before returning.
    curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return std::nullopt;
    return std::string(location);
}

std::string HttpsTransfer::describe(CURLcode result) {
    return curl_easy_strerror(result);
}

bool HttpsTransfer::isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<HttpsTransfer::Address> HttpsTransfer::parseAddress(const std::string& url) {
    initializeTransferLibrary();
    std::unique_ptr<CURLU, URLDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    Address address;
    for (auto [part, target] :
         {std::pair{CURLUPART_SCHEME, &address.scheme}, std::pair{CURLUPART_HOST, &address.host}}) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        *target = value;
        // curl_url_get allocates each part, which must be released with curl_free once copied.
        curl_free(value);
    }
    return address;
}

} // namespace vell
