/*
 * Downloads pinned files one after another into a folder and returns that folder once each has
 * passed its check. A round approves the address, transfers to a temporary file, examines the
 * response, places the file and verifies it in place. Finished files and the running transfer feed
 * one overall progress fraction. A throw part-way leaves the files already placed where they are.
 */
#include "Models/PinnedSpeechDownload.hpp"

#include "Base/CancellationError.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/SpeechDownloadProgress.hpp"

#include <algorithm>
#include <cstdint>

namespace vell::PinnedSpeechDownload {

namespace fs = std::filesystem;

namespace {

// A file's own address wins over the base. A base with or without a trailing "/" gives the same
// result, and having neither address yields nullopt, which the caller refuses.
std::optional<std::string> sourceAddress(const PinnedModelFile& file,
                                         const std::optional<std::string>& baseURL) {
    if (file.downloadURL) return file.downloadURL;
    if (!baseURL) return std::nullopt;
    if (!baseURL->empty() && baseURL->back() == '/') return *baseURL + file.path;
    return *baseURL + "/" + file.path;
}

} // namespace

fs::path install(const std::vector<PinnedModelFile>& files, const std::optional<std::string>& baseURL,
                 const fs::path& destination, const std::function<void(double)>& progress,
                 const std::function<void(const std::string&)>& recordDestination, std::stop_token token,
                 const SpeechDownloadConfiguration& configuration) {
    fs::create_directories(destination);
    std::int64_t total = 0;
    for (const PinnedModelFile& file : files)
        total += file.size;
    // A positive total also protects the division in report.
    if (files.empty() || total <= 0) throw PinnedModelError::invalidResponse();

    const auto report = [&](std::int64_t done) {
        if (progress)
            progress(std::min(static_cast<double>(done) / static_cast<double>(total), progressCeiling));
    };

    std::int64_t completed = 0;
    for (const PinnedModelFile& file : files) {
        if (token.stop_requested()) throw CancellationError();
        // Counting at most file.size keeps surplus bytes out of the total. With files of 100 and
        // 300 bytes, 150 bytes into the second reports 250/400, or 0.625, before the ceiling
        // applies.
        SpeechDownloadProgress transfer(
            file.size, [&](std::int64_t written) { report(completed + std::min(file.size, written)); });
        const auto source = sourceAddress(file, baseURL);
        if (!source || !SpeechDownloadProgress::isApprovedAddress(*source))
            throw PinnedModelError::invalidResponse();

        // The temporary file is removed when `response` goes away, unless it was placed.
        SpeechDownloadProgress::Response response = transfer.download(*source, configuration, token);
        // Redirects can end at another address, so the final one must be approved as well as the
        // first.
        const auto served = SpeechDownloadProgress::parseAddress(response.finalURL);
        if (response.statusCode != 200 || !served ||
            !SpeechDownloadProgress::isApprovedAddress(response.finalURL))
            throw PinnedModelError::invalidResponse();
        // Runs once per file, after approval, so the same host may be passed repeatedly.
        if (recordDestination) recordDestination(served->host);
        if (token.stop_requested()) throw CancellationError();

        const fs::path target = file.destination(destination);
        fs::create_directories(target.parent_path());
        response.file.placeAt(target, token);
        file.verify(destination, token);

        // Advanced only after verification, so a file that fails its check is not counted as
        // completed.
        completed += file.size;
        report(completed);
    }
    return destination;
}

} // namespace vell::PinnedSpeechDownload
