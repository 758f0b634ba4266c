#include "VellPlatform/Updates/UpdateTransfer.hpp"

#include "Base/CancellationError.hpp"
#include "Base/HttpsTransfer.hpp"
#include "VellPlatform/Updates/UpdateError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace vell::UpdateTransfer {

namespace {

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

constexpr int maximumRedirects = 5;

// Receives one response; the body goes to `sink` while it stays within the limit.
struct Transfer {
    std::int64_t limit;
    std::function<bool(const char*, std::size_t)> sink;
    std::stop_token token;
    std::int64_t received = 0;
    bool tooLarge = false;
    bool cancelled = false;
    bool sinkFailed = false;

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<Transfer*>(context);
        const std::size_t bytes = size * count;
        if (self.token.stop_requested()) {
            self.cancelled = true;
            return CURL_WRITEFUNC_ERROR;
        }
        self.received += static_cast<std::int64_t>(bytes);
        if (self.received > self.limit) {
            self.tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (!self.sink(data, bytes)) {
            self.sinkFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    }

    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& self = *static_cast<Transfer*>(context);
        if (self.token.stop_requested()) {
            self.cancelled = true;
            return 1;
        }
        return 0;
    }
};

void get(const std::string& url, std::int64_t limit,
         const std::function<bool(const char*, std::size_t)>& sink, const std::function<void()>& restart,
         const UpdateTransferOptions& options, std::stop_token token, UpdateErrorCase failure) {
    if (token.stop_requested()) throw CancellationError();

    const auto first = parseAddress(url);
    if (!first || first->scheme != "https") throw UpdateError(failure, "the address is not an https address");

    HttpsSettings settings;
    settings.connectTimeout = options.connectTimeout;
    settings.resolveEntries = options.resolveEntries;
    settings.certificateAuthorityFile = options.certificateAuthorityFile;
    const auto request = HttpsTransfer::open(settings);
    if (!request) throw UpdateError(failure, HttpsTransfer::describe(CURLE_FAILED_INIT));
    Transfer transfer{limit, sink, token};
    CURL* h = request->handle();
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.totalTimeout);

    std::string current = url;
    for (int hop = 0;; ++hop) {
        transfer.received = 0;
        restart();
        const CURLcode result = request->perform(current, timeout);
        if (transfer.cancelled) throw CancellationError();
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
            throw UpdateError(failure, "the server sent more than was announced");
        if (transfer.sinkFailed) throw UpdateError(failure, "the download could not be stored");
        if (result != CURLE_OK) throw UpdateError(failure, request->errorText(result));
        const long status = request->status();
        if (HttpsTransfer::isRedirect(status)) {
            const auto location = request->redirectLocation();
            const auto next = location ? parseAddress(*location) : std::nullopt;
            if (!next || next->scheme != "https" || next->host != first->host)
                throw UpdateError(failure, "the server redirected to an address outside its own https host");
            if (hop + 1 > maximumRedirects) throw UpdateError(failure, "too many redirects");
            current = *location;
            continue;
        }
        if (status != 200)
            throw UpdateError(failure, "the server answered with status " + std::to_string(status));
        return;
    }
}

} // namespace

std::optional<Address> parseAddress(const std::string& url) {
    const auto parsed = HttpsTransfer::parseAddress(url);
    if (!parsed || parsed->host.empty()) return std::nullopt;
    return Address{lowerCased(parsed->scheme), lowerCased(parsed->host)};
}

std::string fetch(const std::string& url, std::int64_t maximumBytes, const UpdateTransferOptions& options,
                  std::stop_token token, bool isFeed) {
    std::string body;
    get(
        url, maximumBytes,
        [&](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        },
        [&] { body.clear(); }, options, token,
        isFeed ? UpdateErrorCase::feedUnavailable : UpdateErrorCase::archiveUnavailable);
    return body;
}

void fetchToFile(const std::string& url, std::int64_t exactBytes, const std::filesystem::path& file,
                 const UpdateTransferOptions& options, std::stop_token token) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw UpdateError(UpdateErrorCase::archiveUnavailable, std::strerror(errno));
    std::int64_t written = 0;
    const auto sink = [&](const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t count = ::write(fd, data, size);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            data += count;
            size -= static_cast<std::size_t>(count);
            written += count;
        }
        return true;
    };
    const auto restart = [&] {
        written = 0;
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            throw UpdateError(UpdateErrorCase::archiveUnavailable, "");
    };
    try {
        get(url, exactBytes, sink, restart, options, token, UpdateErrorCase::archiveUnavailable);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) throw UpdateError(UpdateErrorCase::archiveUnavailable, "the download could not be stored");
    if (written != exactBytes)
        throw UpdateError(UpdateErrorCase::archiveUnavailable, "the download is shorter than announced");
}

} // namespace vell::UpdateTransfer
