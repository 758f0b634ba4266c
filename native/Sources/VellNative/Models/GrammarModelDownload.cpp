/*
 * Brings a pinned writing model onto disk and answers cheaply whether it is already there. The
 * install function first tries to confirm or adopt an existing file, and only then downloads into
 * a partial file, which is checked for size and hash, synced, moved into a staging folder together
 * with a receipt and committed. Transfer is the link to libcurl: its static callbacks judge each
 * response at the end of its headers, buffer the body and park exceptions, which the transfer
 * function rethrows once libcurl has returned. The partial file is the only state carried from one
 * attempt to the next; its size alone decides where a download resumes.
 */
#include "Models/GrammarModelDownload.hpp"

#include "Base/Async/CancellableWait.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/HttpsTransfer.hpp"
#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Models/ModelInstallationTransaction.hpp"
#include "Models/ModelPath.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Models/PinnedModelFile.hpp"
#include "Models/SpeechDownloadProgress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace vell::GrammarModelDownload {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

DownloadError DownloadError::invalidResponse(int status) {
    return DownloadError(DownloadErrorCase::invalidResponse,
                         "Quendle received an unavailable writing-model download response (HTTP " +
                             std::to_string(status) + ").",
                         status);
}

DownloadError DownloadError::invalidURL() {
    return DownloadError(DownloadErrorCase::invalidURL, "This writing-model download URL is invalid.", 0);
}

DownloadError DownloadError::integrityMismatch() {
    return DownloadError(DownloadErrorCase::integrityMismatch,
                         "The writing model did not pass verification and was not installed.", 0);
}

// A cause goes on a line of its own below the general sentence; without one the message ends after
// that sentence.
DownloadError DownloadError::retriesExhausted(const std::optional<std::string>& cause) {
    return DownloadError(DownloadErrorCase::retriesExhausted,
                         std::string("The download could not be completed after three attempts. Check your "
                                     "connection and try again.") +
                             (cause ? "\n" + *cause : std::string()),
                         0);
}

std::string InstallReceipt::encoded() const {
    JsonObjectWriter writer;
    writer.put("revision", revision).put("filename", filename).put("size", size).put("sha256", sha256);
    return writeJson(writer.value());
}

// The values are filled in by position, so their order here must stay that of the struct's fields;
// revision, filename and sha256 are all strings, and a swap would compile. A missing key, a wrong
// type or broken JSON arrives as an exception and becomes an absent receipt.
std::optional<InstallReceipt> InstallReceipt::decode(std::string_view text) {
    try {
        const nlohmann::json value = parseJsonObject(text, "receipt");
        const JsonObjectReader reader(value, "receipt");
        return InstallReceipt{reader.requiredString("revision"), reader.requiredString("filename"),
                              reader.requiredInt<std::int64_t>("size"), reader.requiredString("sha256")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path InstallReceipt::location(const fs::path& modelFile) {
    fs::path receipt = modelFile;
    // Appends to the whole name instead of replacing the extension: "a.bin" gives
    // "a.bin.receipt.json", so two models that differ only in extension keep separate receipts.
    receipt += ".receipt.json";
    return receipt;
}

namespace {

// A regular file's size; 0 when it is missing, unreadable or not a regular file.
std::int64_t fileSize(const fs::path& path) {
    struct stat item {};
    // stat follows symbolic links, so a link to a regular file reports its target's size. An empty
    // file and a missing one both give 0, which the resume logic treats alike: there is nothing to
    // continue.
    if (::stat(path.c_str(), &item) != 0 || !S_ISREG(item.st_mode)) return 0;
    return static_cast<std::int64_t>(item.st_size);
}

void removeQuietly(const fs::path& path) noexcept {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void throwIfStopped(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

// Size and digest of `file`, checked under its own name (the partial file's ".part" included).
// Only a cancellation is an error; every other failure is a mismatch.
bool verifyFile(const NativeGrammarModel& model, const fs::path& file, std::stop_token token) {
    const PinnedModelFile pinned{file.filename().string(), model.sizeBytes, model.sha256, std::nullopt};
    try {
        pinned.verify(file.parent_path(), token);
        return true;
    } catch (const CancellationError&) {
        // A stop is passed on instead of becoming false, because callers read false as wrong
        // content.
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

void writeReceipt(const NativeGrammarModel& model, const Manifest& manifest, const fs::path& destination) {
    // Size and hash come from the manifest, which install fills from the same model, so the
    // receipt matches what hasInstallationReceipt later compares field by field.
    const InstallReceipt receipt{model.revision, model.filename, manifest.byteCount, manifest.sha256};
    AtomicFile::write(InstallReceipt::location(destination), receipt.encoded());
}

// The characters a URL path keeps as they are.
bool isPathCharacter(unsigned char c) {
    // The slash stays, so a filename with folders keeps its path segments. The percent sign, "?"
    // and "#" are absent and get encoded; otherwise they could start an escape, a query or a
    // fragment in the middle of a name.
    static constexpr std::string_view allowed = "!$&'()*+,-./:=@_~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space (0x20) has
// the high half 2 and the low half 0 and gives "%20". The bytes must be unsigned: a negative char
// would index outside the hex table.
std::string percentEncodedPath(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    for (const unsigned char c : text) {
        if (isPathCharacter(c)) {
            result.push_back(static_cast<char>(c));
        } else {
            result.push_back('%');
            result.push_back(hex[c >> 4]);
            result.push_back(hex[c & 15]);
        }
    }
    return result;
}

// Folds ASCII letters only and ignores the locale, which is enough for HTTP header names.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// A redirect's body is read and dropped, up to this much.
constexpr std::int64_t maximumDiscardedBytes = 65'536;

// One request's worth of state, shared with libcurl's callbacks. Failures inside a callback
// are kept in `failure` and stop the transfer; the caller rethrows them.
struct Transfer {
    // The manifest, the path and the progress callback are borrowed, so they must outlive the
    // transfer.
    const Manifest& manifest;
    const fs::path& partial;
    // The partial file's size when the request was made. It has to equal the offset in the Range
    // header, since accept checks the answer against it.
    const std::int64_t existing;
    const std::function<void(double)>& onProgress;
    std::stop_token token;
    CURL* handle = nullptr;

    // The response being read.
    std::string contentRange;
    bool redirect = false;
    bool accepted = false; // a success whose body goes into the partial file
    std::int64_t discarded = 0;

    FileDescriptor file;
    std::vector<char> buffer;
    // Bytes in the partial file, those of earlier attempts included; what still waits in the
    // buffer is not counted.
    std::int64_t written = 0;
    std::int64_t lastReported = 0;
    std::optional<Clock::time_point> lastReportTime; // none: the distant past

    std::exception_ptr failure;
    // Kept apart from the failure because libcurl reports a stop from a callback as an ordinary
    // transfer error.
    bool cancelled = false;

    // Runs for every status line and before every hop, so a Content-Range or redirect mark from an
    // interim or redirecting answer cannot be taken for part of the final one.
    void beginResponse() {
        contentRange.clear();
        redirect = false;
        discarded = 0;
    }

    // The status rules of a final response, then the partial file opened for its body.
    void accept(long status) {
        if (status == 416) {
            // The server cannot serve the requested range. With the partial file gone, the next
            // attempt sends no Range header and starts from the first byte.
            removeQuietly(partial);
            throw DownloadError::invalidResponse(416);
        }
        if (status < 200 || status > 299) throw DownloadError::invalidResponse(static_cast<int>(status));
        // Only a 206 to a resumed request may append. With 1000 bytes held, the range must begin
        // with "bytes 1000-"; the dash keeps "bytes 10000-" from matching. A 200 means the server
        // ignored the range and sends the whole file, so it takes the other branch.
        if (existing >= 1 && status == 206) {
            // Exact, letter case included: anything else may be another part of the file.
            if (!contentRange.starts_with("bytes " + std::to_string(existing) + "-")) {
                removeQuietly(partial);
                throw DownloadError::invalidResponse(206);
            }
            // Neither created nor truncated: the beginning already held must survive. O_NOFOLLOW
            // makes the open fail when the path is a symbolic link.
            file.reset(::open(partial.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!file)
                throw fs::filesystem_error("open", partial, std::error_code(errno, std::generic_category()));
            if (::lseek(file.get(), 0, SEEK_END) < 0) {
                // Saved first, because closing the descriptor in reset may overwrite errno.
                const int error = errno;
                file.reset();
                throw fs::filesystem_error("seek", partial, std::error_code(error, std::generic_category()));
            }
            written = existing;
        } else {
            // Not a continuation: start again from the first byte.
            removeQuietly(partial);
            file.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!file)
                throw fs::filesystem_error("create", partial,
                                           std::error_code(errno, std::generic_category()));
            written = 0;
        }
        // Resumed bytes do not count towards the next progress step, and the cleared time makes
        // the first full buffer report at once.
        lastReported = written;
        lastReportTime.reset();
        buffer.clear();
        // onBody never lets the buffer grow beyond this size, so one reservation serves the whole
        // body.
        buffer.reserve(bufferSize);
        accepted = true;
    }

    void flush(bool report) {
        // Checked before writing, so the partial file never grows past the expected size. With
        // 100,000 bytes expected and 65,536 written, a second full buffer would make 131,072 and
        // is refused as a mismatch, which leads install to delete the partial file.
        if (written + static_cast<std::int64_t>(buffer.size()) > manifest.byteCount)
            throw DownloadError::integrityMismatch();
        // write may take fewer bytes than offered, so the loop continues from where it stopped; an
        // interrupted call is simply repeated.
        for (std::size_t done = 0; done < buffer.size();) {
            const ssize_t count = ::write(file.get(), buffer.data() + done, buffer.size() - done);
            if (count < 0) {
                if (errno == EINTR) continue;
                throw fs::filesystem_error("write", partial, std::error_code(errno, std::generic_category()));
            }
            done += static_cast<std::size_t>(count);
        }
        written += static_cast<std::int64_t>(buffer.size());
        buffer.clear();
        if (!report) return;
        const auto now = Clock::now();
        // Limits how often the callback runs: after 524,288 new bytes, which is eight full
        // buffers, or once 0.2 seconds have passed since the last report, whichever comes first.
        if (written - lastReported >= progressByteStep || !lastReportTime ||
            now - *lastReportTime >= std::chrono::duration<double>(progressInterval)) {
            // The ceiling keeps 1.0 for install, which reports it only after verification. The
            // division cannot be by zero: reports are requested only for a full buffer, and the
            // check above has shown that it fits into the expected size.
            if (onProgress)
                onProgress(std::min(static_cast<double>(written) / static_cast<double>(manifest.byteCount),
                                    progressCeiling));
            lastReportTime = now;
            lastReported = written;
        }
    }

    // libcurl hands over one complete header line per call, not null-terminated. Returning its
    // full length continues the transfer, any other number aborts it. The empty line that closes a
    // header block is where the status is judged, before the first body byte arrives.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<Transfer*>(context);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            self.beginResponse();
            return length;
        }
        if (!line.empty()) {
            if (startsWithIgnoringCase(line, "content-range:")) {
                // 14 is the length of "content-range:"; the optional blanks after the colon are
                // dropped so that accept can compare the value from its first character.
                line.remove_prefix(14);
                while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                    line.remove_prefix(1);
                self.contentRange = std::string(line);
            }
            return length;
        }
        long status = 0;
        curl_easy_getinfo(self.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return length; // an interim answer; the real one follows
        if (HttpsTransfer::isRedirect(status)) {
            self.redirect = true; // decided once the hop's address is known
            return length;
        }
        try {
            self.accept(status);
        } catch (...) {
            // Exceptions must not unwind through libcurl's C code, so this one is stored and 0
            // returned, which aborts the transfer.
            self.failure = std::current_exception();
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
        // Without an accepted response there is no open partial file, so the bytes are only
        // counted. Exactly 65,536 pass; one more ends the transfer with a write error.
        if (!self.accepted) {
            self.discarded += static_cast<std::int64_t>(length);
            return self.discarded <= maximumDiscardedBytes ? length : CURL_WRITEFUNC_ERROR;
        }
        try {
            // Splits the data at buffer boundaries. With 60,000 bytes buffered and 10,000
            // arriving, 5,536 fill the buffer, it is flushed, and 4,464 remain. As a full buffer
            // is emptied straight away, there is room at the start of each round and the loop
            // advances.
            for (std::size_t done = 0; done < length;) {
                const std::size_t piece = std::min(length - done, bufferSize - self.buffer.size());
                self.buffer.insert(self.buffer.end(), data + done, data + done + piece);
                done += piece;
                if (self.buffer.size() == bufferSize) self.flush(true);
            }
        } catch (...) {
            self.failure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }

    // libcurl also calls this while no data arrives, so a stop is noticed during a stalled
    // connection, where onBody would not run. A nonzero result aborts.
    static int onTransferInfo(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& self = *static_cast<Transfer*>(context);
        if (self.token.stop_requested()) {
            self.cancelled = true;
            return 1;
        }
        return 0;
    }
};

// One request that brings the partial file to the expected size, resuming it when it holds a
// beginning. Redirects are followed here, one hop at a time, only to HTTPS on the hub's hosts.
void transfer(const NativeGrammarModel& model, const Manifest& manifest, const fs::path& partial,
              const std::function<void(double)>& onProgress, std::stop_token token,
              const GrammarDownloadConfiguration& configuration) {
    std::int64_t existing = fileSize(partial);
    // A complete partial file needs no request; install still verifies it. A larger one cannot be
    // a beginning of the model and is discarded.
    if (existing == manifest.byteCount) return;
    if (existing > manifest.byteCount) {
        fs::remove(partial);
        existing = 0;
    }
    const std::string url = resolveURL(model);

    HttpsSettings settings;
    settings.connectTimeout = configuration.idleTimeout;
    settings.connectEntries = configuration.connectEntries;
    settings.certificateAuthorityFile = configuration.certificateAuthorityFile;
    settings.headers.push_back("User-Agent: " + std::string(userAgent));
    // Open-ended: with 1000 bytes held, "bytes=1000-" asks for everything from the byte with
    // offset 1000 onwards.
    if (existing >= 1) settings.headers.push_back("Range: bytes=" + std::to_string(existing) + "-");
    const auto request = HttpsTransfer::open(settings);
    if (!request) throw DownloadTransportError(CURLE_FAILED_INIT, HttpsTransfer::describe(CURLE_FAILED_INIT));

    Transfer state{manifest, partial, existing, onProgress, token};
    state.handle = request->handle();
    CURL* h = request->handle();
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); // a proxy's answer is not the hub's
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(bufferSize));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    // libcurl calls the transfer-info function only when NOPROGRESS is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onTransferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);

    // One deadline covers all hops, and each request gets what is left: if a redirect used 10 of
    // 1800 seconds, the next hop has 1790.
    const auto deadline = Clock::now() + configuration.resourceTimeout;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        throwIfStopped(token);
        state.beginResponse();
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            throw DownloadTransportError(CURLE_OPERATION_TIMEDOUT,
                                         HttpsTransfer::describe(CURLE_OPERATION_TIMEDOUT));
        const CURLcode result = request->perform(current, remaining);
        // Both marks are tested before the result code, since a callback that stops the transfer
        // also makes libcurl return an error. In the other order a cancellation would look like a
        // lost connection and a mismatch would lose its meaning.
        if (state.cancelled) throw CancellationError();
        if (state.failure) std::rethrow_exception(state.failure);
        // Bytes received before a lost connection stay in the partial file for the next attempt.
        if (result != CURLE_OK) throw DownloadTransportError(result, request->errorText(result));

        const long status = request->status();
        if (state.redirect) {
            // The hop count starts at 0, so exactly maximumRedirects redirects are followed. A
            // missing location, an address that is not approved or one redirect too many ends the
            // attempt with the redirect's own status.
            const auto location = request->redirectLocation();
            if (location && SpeechDownloadProgress::isApprovedAddress(*location) &&
                hop < SpeechDownloadProgress::maximumRedirects) {
                current = *location;
                continue;
            }
            throw DownloadError::invalidResponse(static_cast<int>(status));
        }
        if (!state.accepted) throw DownloadError::invalidResponse(static_cast<int>(status));
        // Writes the last, partly filled buffer. The error paths above skip this, so there the
        // file ends at its last full flush; the next attempt measures the file and asks for the
        // rest from that point.
        state.flush(false);
        // Closed before install hashes, syncs and renames the file under its path.
        state.file.reset();
        return;
    }
}

void syncFile(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file || ::fsync(file.get()) != 0)
        throw fs::filesystem_error("sync", path, std::error_code(errno, std::generic_category()));
}

bool isIntegrityMismatch(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DownloadError& error) {
        return error.errorCase() == DownloadErrorCase::integrityMismatch;
    } catch (...) {
        return false;
    }
}

} // namespace

std::string resolveURL(const NativeGrammarModel& model) {
    constexpr ModelHubConfiguration hub = ModelHubConfiguration::builtIn();
    // Only the filename is percent-encoded; repository and revision enter as they stand, which is
    // why the finished address is checked as a whole.
    const std::string url = "https://" + std::string(hub.hubHost) + "/" + model.repository + "/resolve/" +
                            model.revision + "/" + percentEncodedPath(model.filename);
    // Refused before any request: an address that does not parse, or that a catalog value
    // turned towards another host.
    if (!SpeechDownloadProgress::isApprovedAddress(url)) throw DownloadError::invalidURL();
    return url;
}

bool hasInstallationReceipt(const NativeGrammarModel& model, const std::optional<fs::path>& file) {
    const fs::path modelFile = file ? *file : NativeModelLocation::grammarModelURL(model);
    std::optional<InstallReceipt> receipt;
    try {
        receipt = InstallReceipt::decode(AtomicFile::read(InstallReceipt::location(modelFile), 65'536));
    } catch (const std::exception&) {
        return false;
    }
    // All four fields must match, so a receipt written for an earlier revision does not vouch for
    // the current one. The size check that follows catches a truncated file; a change that keeps
    // the size is found only by the hash in install.
    if (!receipt || receipt->revision != model.revision || receipt->filename != model.filename ||
        receipt->size != model.sizeBytes || receipt->sha256 != model.sha256)
        return false;
    return fileSize(modelFile) == receipt->size;
}

double partialProgress(const NativeGrammarModel& model) {
    return detail::partialProgress(NativeModelLocation::grammarDirectory(), model);
}

double detail::partialProgress(const fs::path& grammarDirectory, const NativeGrammarModel& model) {
    if (model.sizeBytes <= 0) return 0.0;
    const double share = static_cast<double>(fileSize(grammarDirectory / (model.filename + ".part"))) /
                         static_cast<double>(model.sizeBytes);
    // Examples: 250 of 1000 bytes give 0.25, a missing file gives 0, and a complete or oversized
    // one is held at 0.99 because nothing has been verified yet.
    return std::clamp(share, 0.0, progressCeiling);
}

void install(const NativeGrammarModel& model, const std::optional<fs::path>& root,
             const TransferOverride& transferOverride, const std::function<void(double)>& onProgress,
             const std::function<void(int)>& onRetry, std::stop_token token,
             const GrammarDownloadConfiguration& configuration) {
    const auto report = [&](double fraction) {
        if (onProgress) onProgress(fraction);
    };
    throwIfStopped(token);
    const fs::path folder = root ? *root : NativeModelLocation::grammarDirectory();
    const fs::path versionedFolder = folder / (model.id + "-" + model.revision);
    const fs::path versionedFile = versionedFolder / model.filename;
    std::error_code ignored;
    // Prefers the versioned file and otherwise names the flat one, which need not exist; the later
    // steps test for it.
    const fs::path installedFile =
        fs::exists(versionedFile, ignored) ? versionedFile : folder / model.filename;

    // An installed file with its receipt is confirmed by its hash; it may be in use meanwhile.
    const bool receiptValid = hasInstallationReceipt(model, installedFile);
    if (receiptValid) {
        auto lease = ModelAssetAccess::shared().acquire(installedFile, false);
        if (verifyFile(model, installedFile, token)) {
            report(1.0);
            return;
        }
        // Let go before the transaction and the lease below are requested for the same model.
        lease->release();
        throwIfStopped(token);
    }

    // Declared in this order so that the extra lease goes before the transaction.
    ModelInstallationTransaction transaction(versionedFolder, ModelAssetAccess::shared());
    std::shared_ptr<ModelAssetAccess::Lease> flatLease;
    // The transaction is given only the versioned folder, so a flat file outside it needs a lease
    // of its own. For a file inside the folder the pointer stays null.
    if (!ModelPath::isSameOrInside(ModelPath::standardized(installedFile).native(),
                                   ModelPath::standardized(versionedFolder).native()))
        flatLease = ModelAssetAccess::shared().acquire(installedFile, true);

    const fs::path partial = folder / (model.filename + ".part");
    fs::create_directories(folder);
    const Manifest manifest{model.sizeBytes, model.sha256};

    // A file placed by hand or left by the earlier layout needs only its receipt.
    if (!receiptValid && fs::exists(installedFile, ignored)) {
        // A file that fails here is left in place and the download goes on. One whose receipt was
        // valid but whose hash already failed never gets here, which saves hashing it twice.
        if (verifyFile(model, installedFile, token) && fileSize(installedFile) == model.sizeBytes) {
            writeReceipt(model, manifest, installedFile);
            report(1.0);
            return;
        }
    }

    const fs::path staged = transaction.staging() / model.filename;
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            // The override replaces only the network; its file passes the same size check, hash,
            // sync and commit.
            if (transferOverride)
                transferOverride(partial, token);
            else
                transfer(model, manifest, partial, onProgress, token, configuration);
            // The size is compared first because it costs one stat call, while the hash reads the
            // whole file.
            if (fileSize(partial) != model.sizeBytes) throw DownloadError::integrityMismatch();
            if (!verifyFile(model, partial, token)) throw DownloadError::integrityMismatch();
            throwIfStopped(token);
            // The order matters: data reaches the disk before the file moves, and the receipt is
            // written beside it in staging before the commit, so model and receipt are installed
            // together.
            syncFile(partial);
            fs::rename(partial, staged);
            writeReceipt(model, manifest, staged);
            transaction.commit();
            report(1.0);
            return;
        } catch (...) {
            failure = std::current_exception();
        }

        // A verified download whose receipt or commit failed goes back to be found complete,
        // even when the attempt was also cancelled: the staging folder is about to go.
        if (fs::exists(staged, ignored) && !fs::exists(partial, ignored)) {
            // A failed rename is ignored; the next attempt then downloads again. The receipt in
            // staging goes too, since its model is no longer there.
            fs::rename(staged, partial, ignored);
            removeQuietly(InstallReceipt::location(staged));
        }
        // A stop outranks whatever else went wrong and leaves before the deletion below, so the
        // partial file stays for a later resume.
        if (isCancellation(failure) || token.stop_requested()) throw CancellationError();
        // Wrong content must go: a partial file of full size with a bad hash would be taken as
        // complete by transfer, and every further attempt would fail the same way. After other
        // failures it stays and is resumed.
        if (isIntegrityMismatch(failure)) removeQuietly(partial);
        if (attempt >= attemptCount) {
            std::optional<std::string> cause;
            try {
                // Rethrown only to reach its type; a failure that is not a transport error leaves
                // the cause empty.
                std::rethrow_exception(failure);
            } catch (const DownloadTransportError& transport) {
                cause = transport.cause();
            } catch (...) {
            }
            throw DownloadError::retriesExhausted(cause);
        }

        report(0.0);
        if (onRetry) onRetry(attempt + 1);
        // The wait in seconds equals the number of the failed attempt: 1, then 2. The third
        // failure has already thrown above.
        const std::chrono::seconds wait(attempt);
        if (configuration.waitBetweenAttempts)
            configuration.waitBetweenAttempts(wait, token);
        else
            sleepFor(wait, token);
    }
}

} // namespace vell::GrammarModelDownload
