/*
 * Fetches one file over HTTPS into a temporary file and follows redirects by hand, so that each
 * new address is approved before it is contacted. The download loop performs one request per hop,
 * while libcurl calls back into a shared transfer record for header lines, body bytes and
 * progress. The callbacks can stop a request only by returning an error, so they note the reason
 * in that record, and the loop reads it before it looks at libcurl's own result. The record is
 * reset before every hop, whereas the deadline covers all hops together.
 */
#include "Models/SpeechDownloadProgress.hpp"

#include "Base/CancellationError.hpp"
#include "Base/HttpsTransfer.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Models/PinnedModelError.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unistd.h>

namespace vell {

namespace fs = std::filesystem;

namespace {

// Changes only A to Z, independent of the locale, which is enough for schemes and host names in
// ASCII form.
std::string lowerCased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return result;
}

// `host` must already be in lower case. The character before the suffix has to be a dot: with
// "hub.example" approved, "cdn.hub.example" passes and "myhub.example" does not. An empty
// `approved` is refused first, since otherwise an empty host would equal it.
bool isHostOrSubdomain(const std::string& host, std::string_view approved) {
    if (approved.empty()) return false;
    if (host == approved) return true;
    return host.size() > approved.size() &&
           host.compare(host.size() - approved.size(), approved.size(), approved) == 0 &&
           host[host.size() - approved.size() - 1] == '.';
}

// A redirect's body is read and dropped, up to this much.
constexpr std::int64_t maximumDiscardedBytes = 65'536;

} // namespace

// State shared between the loop in download() and the libcurl callbacks, which receive it as their
// context pointer. It owns neither the handle nor the file, so both must outlive the last request.
struct SpeechDownloadProgress::Transfer {
    SpeechDownloadProgress& owner;
    CURL* handle;
    TemporaryDownloadFile& file;
    std::stop_token token;

    std::int64_t written = 0;
    // Starts at -1, a count `written` never has, so the first progress call reports 0 bytes.
    std::int64_t reported = -1;
    long headerStatus = 0;      // status of a final response seen at the end of its headers
    long refusedStatus = 0;     // a non-200 response stopped before its body
    std::int64_t discarded = 0; // body bytes of a redirect
    // This flag and the next two are not cleared by reset(): each of them makes download() throw
    // before another hop can begin.
    bool tooLarge = false;
    bool cancelled = false;
    int writeError = 0;

    // Gives each hop its own counts and status; a redirect's status or discarded bytes must not be
    // charged to the response after it.
    void reset() {
        written = 0;
        reported = -1;
        headerStatus = 0;
        refusedStatus = 0;
        discarded = 0;
    }

    // libcurl delivers one header line per call. The decision waits for the blank line that ends
    // the headers, when status and announced length are both known.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<Transfer*>(context);
        const std::size_t length = size * count;
        const bool end =
            (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
        if (!end) return length;
        long status = 0;
        curl_easy_getinfo(self.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return length; // an interim answer; the real one follows
        self.headerStatus = status;
        // A redirect's short body is discarded; its address counts.
        if (HttpsTransfer::isRedirect(status)) return length;
        if (status != 200) {
            // Nothing but a 200 body is ever wanted.
            self.refusedStatus = status;
            // Any return value other than `length` makes libcurl abort the request, here before
            // the body arrives.
            return 0;
        }
        // Stays -1 when the server announces no length. That passes this check, and onBody() then
        // enforces the limit on the bytes that really arrive.
        curl_off_t announced = -1;
        curl_easy_getinfo(self.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > self.owner.expectedBytes_) {
            self.tooLarge = true;
            return 0;
        }
        return length;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<Transfer*>(context);
        const std::size_t length = size * count;
        if (self.token.stop_requested()) {
            self.cancelled = true;
            return CURL_WRITEFUNC_ERROR;
        }
        // Only redirects get here with another status, because onHeader() has stopped the rest.
        // Their bytes are counted but never written to the file.
        if (self.headerStatus != 200) {
            self.discarded += static_cast<std::int64_t>(length);
            if (self.discarded <= maximumDiscardedBytes) return length;
            // Recording the status lets download() treat this abort as an answered redirect and
            // not as a transport error. With chunks of 16384 bytes, four reach exactly 65536 and
            // are accepted; the fifth stops the request.
            self.refusedStatus = self.headerStatus; // enough of it: the headers decide
            return CURL_WRITEFUNC_ERROR;
        }
        // Compares with the room left, so a chunk that does not fit is refused whole. With 1000
        // bytes expected and 900 written, 100 more are accepted and 101 are not.
        if (static_cast<std::int64_t>(length) > self.owner.expectedBytes_ - self.written) {
            self.tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        // write() may take fewer bytes than offered or be interrupted by a signal, so the loop
        // continues from `done` until the chunk is complete.
        for (std::size_t done = 0; done < length;) {
            const ssize_t count = ::write(self.file.descriptor(), data + done, length - done);
            if (count < 0) {
                if (errno == EINTR) continue;
                self.writeError = errno;
                return CURL_WRITEFUNC_ERROR;
            }
            done += static_cast<std::size_t>(count);
        }
        self.written += static_cast<std::int64_t>(length);
        return length;
    }

    // libcurl also calls this while no data arrives, so a cancellation is noticed during a stall,
    // when onBody() would not run. A non-zero result aborts the request.
    static int onProgress(void* context, curl_off_t announced, curl_off_t, curl_off_t, curl_off_t) {
        auto& self = *static_cast<Transfer*>(context);
        if (self.token.stop_requested()) {
            self.cancelled = true;
            return 1;
        }
        // The status test keeps a redirect's own body length from being measured against the size
        // of the model file.
        if (self.headerStatus == 200 && announced > self.owner.expectedBytes_) {
            self.tooLarge = true;
            return 1;
        }
        if (self.written != self.reported) {
            self.reported = self.written;
            if (self.owner.report_) self.owner.report_(self.written);
        }
        return 0;
    }
};

SpeechDownloadProgress::SpeechDownloadProgress(std::int64_t expectedBytes,
                                               std::function<void(std::int64_t)> report)
    : expectedBytes_(expectedBytes), report_(std::move(report)) {}

std::optional<SpeechDownloadProgress::Address> SpeechDownloadProgress::parseAddress(const std::string& url) {
    auto parsed = HttpsTransfer::parseAddress(url);
    if (!parsed) return std::nullopt;
    return Address{std::move(parsed->scheme), std::move(parsed->host)};
}

// The hub's names are compared as they stand, so they have to be in lower case.
bool SpeechDownloadProgress::isApprovedModelHost(std::optional<std::string_view> host) {
    if (!host) return false;
    constexpr ModelHubConfiguration hub = ModelHubConfiguration::builtIn();
    const std::string lower = lowerCased(*host);
    return isHostOrSubdomain(lower, hub.hubHost) || isHostOrSubdomain(lower, hub.shortHost);
}

bool SpeechDownloadProgress::isApprovedAddress(const std::string& url) {
    const auto address = parseAddress(url);
    return address && lowerCased(address->scheme) == "https" && isApprovedModelHost(address->host);
}

// Returns a response for any final status, not just 200; the caller must check it. A 200 body
// shorter than `expectedBytes_` is also returned, since only the upper limit is enforced here.
SpeechDownloadProgress::Response
SpeechDownloadProgress::download(const std::string& url, const SpeechDownloadConfiguration& configuration,
                                 std::stop_token token) {
    if (token.stop_requested()) throw CancellationError();
    fs::path folder;
    if (configuration.temporaryFolder) {
        folder = *configuration.temporaryFolder;
        TemporaryDownloadFile::preparePrivateFolder(folder);
    } else {
        folder = TemporaryDownloadFile::defaultFolder();
    }
    TemporaryDownloadFile file = TemporaryDownloadFile::create(folder);

    HttpsSettings settings;
    settings.connectTimeout = configuration.requestTimeout;
    settings.resolveEntries = configuration.resolveEntries;
    settings.certificateAuthorityFile = configuration.certificateAuthorityFile;
    const auto request = HttpsTransfer::open(settings);
    if (!request) throw DownloadTransportError(CURLE_FAILED_INIT, HttpsTransfer::describe(CURLE_FAILED_INIT));

    // Refers to `file`, which may therefore be moved away only after the last request.
    Transfer transfer{*this, request->handle(), file, token};
    CURL* h = request->handle();
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // libcurl leaves the progress callback off by default; without this line it would never run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    // One deadline for all hops: with 1800 seconds in total and 5 spent on a redirect, the next
    // request gets at most 1795.
    const auto deadline = std::chrono::steady_clock::now() + configuration.resourceTimeout;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        if (token.stop_requested()) throw CancellationError();
        transfer.reset();
        file.truncate();
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // libcurl takes a time-out of 0 as no limit, so a spent deadline must end here and not be
        // passed on.
        if (remaining.count() <= 0)
            throw DownloadTransportError(CURLE_OPERATION_TIMEDOUT,
                                         HttpsTransfer::describe(CURLE_OPERATION_TIMEDOUT));
        const CURLcode result = request->perform(current, remaining);
        // The flags come before `result`, because a request stopped by a callback also yields an
        // error code and would otherwise look like a network failure.
        if (transfer.tooLarge) throw PinnedModelError::transferTooLarge();
        if (transfer.cancelled) throw CancellationError();
        if (transfer.writeError != 0)
            throw fs::filesystem_error("download model file", file.path(),
                                       std::error_code(transfer.writeError, std::generic_category()));
        if (result != CURLE_OK && transfer.refusedStatus == 0)
            throw DownloadTransportError(result, request->errorText(result));

        long status = transfer.refusedStatus;
        if (status == 0) status = request->status();
        if (HttpsTransfer::isRedirect(status)) {
            const auto location = request->redirectLocation();
            if (location && isApprovedAddress(*location)) {
                // `hop` counts from 0, so the tenth redirect (hop 9) is followed and the eleventh
                // (hop 10) throws.
                if (hop + 1 > maximumRedirects)
                    throw DownloadTransportError(CURLE_TOO_MANY_REDIRECTS,
                                                 HttpsTransfer::describe(CURLE_TOO_MANY_REDIRECTS));
                current = *location;
                continue;
            }
        }
        // The last progress call may come before the last bytes; this reports the final count if
        // it is still outstanding.
        if (status == 200 && report_ && transfer.written != transfer.reported) report_(transfer.written);
        return Response{std::move(file), status, current};
    }
}

} // namespace vell
