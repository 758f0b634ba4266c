#pragma once

#include "Base/VellError.hpp"
#include "Cleanup/NativeGrammarModel.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// Transport settings of the writing-model download. Every transfer is ephemeral: no cookie,
// cache or credential is kept, and TLS is always verified.
struct GrammarDownloadConfiguration {
    // Longest wait for a connection or for the next byte.
    std::chrono::seconds idleTimeout{1800};
    // Longest transfer, redirects included.
    std::chrono::seconds resourceTimeout{1800};
    // The cancellable wait between attempts (1 s after the first failure, 2 s after the second);
    // it throws CancellationError when `token` stops it. Empty: a real wait on the uptime clock.
    std::function<void(std::chrono::seconds, std::stop_token)> waitBetweenAttempts;

    // Test hooks. `connectEntries` send connections elsewhere without changing the address the
    // certificate must name ("host:port:connect-host:connect-port", as CURLOPT_CONNECT_TO takes
    // them); `certificateAuthorityFile` replaces the system's trust store.
    std::vector<std::string> connectEntries;
    std::optional<std::filesystem::path> certificateAuthorityFile;
};

// Installs the writing-cleanup model: a resumable download into a partial file, up to three
// attempts, a size and SHA-256 check, an install receipt, and an installation transaction that
// leaves either the old versioned folder or the complete new one. Stateless: what an
// installation has done so far lives in the grammar folder.
//
// Files under the root (the grammar folder unless the caller names another):
//   <id>-<revision>/<filename>               the installed model, with <filename>.receipt.json
//   <filename>                               an earlier flat layout, still accepted
//   <filename>.part                          the download in progress; survives failures
namespace GrammarModelDownload {

enum class DownloadErrorCase { invalidResponse, invalidURL, integrityMismatch, retriesExhausted };

// Why an attempt failed. Only retriesExhausted leaves install; the others decide what happens to
// the partial file.
class DownloadError : public CaseError<DownloadError, DownloadErrorCase> {
  public:
    // `status` is -1 when the answer was not an HTTP response.
    static DownloadError invalidResponse(int status);
    static DownloadError invalidURL();
    static DownloadError integrityMismatch();
    // `cause`: what the last attempt's connection failure was, in plain words, when it was one.
    static DownloadError retriesExhausted(const std::optional<std::string>& cause = std::nullopt);

    // The HTTP status of invalidResponse, 0 otherwise.
    int statusCode() const noexcept { return status_; }

  private:
    DownloadError(DownloadErrorCase c, const std::string& message, int status)
        : CaseError(c, message), status_(status) {}
    int status_;
};

// The record beside an installed model file that says which pinned file it is.
struct InstallReceipt {
    std::string revision;
    std::string filename;
    std::int64_t size = 0;
    std::string sha256;

    friend bool operator==(const InstallReceipt&, const InstallReceipt&) = default;

    // Compact JSON, keys in the order "revision", "filename", "size", "sha256".
    std::string encoded() const;
    // Keys in any order, all four required with their types; absent when anything is wrong.
    static std::optional<InstallReceipt> decode(std::string_view text);

    // <model file>.receipt.json, in the model file's folder.
    static std::filesystem::path location(const std::filesystem::path& modelFile);
};

// What the finished file must be.
struct Manifest {
    std::int64_t byteCount = 0;
    std::string sha256;
};

// Takes the network transfer's place in every attempt: it must leave the complete file at the
// given partial-file path, or throw.
using TransferOverride = std::function<void(const std::filesystem::path& partial, std::stop_token)>;

// Blocking; run it on a pool thread. Installs `model` under `root` (the grammar folder when
// absent), or confirms an installed copy by its hash. `onProgress` gets the downloaded share
// (at most 0.99), 0.0 before each retry and exactly 1.0 once when the model is installed or
// confirmed; `onRetry` gets the number of the next attempt (2, then 3) before the wait. Both
// are called on this thread.
//
// Throws CancellationError when `token` stops it (the partial file stays),
// ModelAssetAccess::Failure::inUse when the model is in use, the file system's error when the
// folders cannot be made or an adopted file's receipt cannot be written, and
// DownloadError::retriesExhausted after three failed attempts.
void install(const NativeGrammarModel& model, const std::optional<std::filesystem::path>& root,
             const TransferOverride& transferOverride, const std::function<void(double)>& onProgress,
             const std::function<void(int)>& onRetry, std::stop_token token,
             const GrammarDownloadConfiguration& configuration = {});

// Whether a valid receipt lies beside `file` (the installed file of the grammar folder when
// absent) and the file has the receipt's size. Never hashes: cheap enough for every check
// before the model is loaded.
bool hasInstallationReceipt(const NativeGrammarModel& model,
                            const std::optional<std::filesystem::path>& file = std::nullopt);

// The share of the model already held by the partial file in the grammar folder, 0...0.99.
double partialProgress(const NativeGrammarModel& model);

// The hub address of the model's file at its pinned revision. Throws DownloadError::invalidURL.
std::string resolveURL(const NativeGrammarModel& model);

inline constexpr std::string_view userAgent = "Quendle/0.1 model installer";
inline constexpr int attemptCount = 3;
inline constexpr std::size_t bufferSize = 65'536;
inline constexpr std::int64_t progressByteStep = 524'288;
inline constexpr double progressInterval = 0.2;
inline constexpr double progressCeiling = 0.99;

namespace detail {
// partialProgress for another grammar folder.
double partialProgress(const std::filesystem::path& grammarDirectory, const NativeGrammarModel& model);
} // namespace detail

} // namespace GrammarModelDownload

} // namespace vell
