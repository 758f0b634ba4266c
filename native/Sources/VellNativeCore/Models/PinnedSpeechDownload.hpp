#pragma once

#include "Models/PinnedModelFile.hpp"
#include "Models/SpeechDownloadConfiguration.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vell {

// Downloads a pinned catalog into a model folder, one file after another in catalog order.
// A file is accepted only when it came over HTTPS from an approved hub host with status 200,
// no larger than its pinned size, and then verifies in place. Nothing is resumed.
namespace PinnedSpeechDownload {

// Blocking form, for a worker thread; `token` cancels it with CancellationError. (The
// coroutine form for the main thread wraps this one.)
//
// `baseURL` serves the files without their own address (base + "/" + path). `progress`
// receives the fraction of the catalog's bytes done, never above 0.99 (the caller reports
// completion); `recordDestination` receives the host that finally served each file. Both
// are called on the calling thread. Returns `destination`.
//
// Throws PinnedModelError (invalidResponse, transferTooLarge, invalidFile), CancellationError,
// DownloadTransportError, or the file system's error (filesystem_error; EEXIST when an item
// is already at a file's place). Files placed before a failure stay; the temporary file of
// the failing transfer never does.
std::filesystem::path install(const std::vector<PinnedModelFile>& files,
                              const std::optional<std::string>& baseURL,
                              const std::filesystem::path& destination,
                              const std::function<void(double)>& progress,
                              const std::function<void(const std::string&)>& recordDestination,
                              std::stop_token token, const SpeechDownloadConfiguration& configuration = {});

inline constexpr double progressCeiling = 0.99;

} // namespace PinnedSpeechDownload

} // namespace vell
