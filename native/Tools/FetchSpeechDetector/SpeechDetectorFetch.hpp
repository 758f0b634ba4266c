#pragma once

#include "Models/PinnedModelFile.hpp"
#include "Models/SpeechDownloadConfiguration.hpp"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace vell {

// Brings the pinned voice-activity detector files into a detector folder (an application
// folder's share/SpeechDetection) from the model hub. Every file comes over HTTPS from an
// approved hub host into a private staging folder beside the destination and is checked against
// its pinned size and digest there; only when all of them pass does the staging folder replace the
// destination, so a failed or cut-short fetch leaves the destination as it was.
namespace SpeechDetectorFetch {

enum class Outcome { alreadyPresent, fetched };

// Where the hub publishes the detector at its pinned revision.
std::string hubAddress();

// Does nothing when `destination` already holds every file as pinned. Otherwise fetches `files`
// from `baseURL` (base + "/" + path) as above. `progress` receives the fraction done (at most
// 0.99) on the calling thread. Throws what PinnedSpeechDownload::install throws
// (DownloadTransportError when the hub cannot be reached, PinnedModelError for a file that does
// not match its pin, CancellationError) or the file system's error.
Outcome fetch(const std::filesystem::path& destination, const std::vector<PinnedModelFile>& files,
              const std::string& baseURL, const std::function<void(double)>& progress,
              SpeechDownloadConfiguration configuration = {}, std::stop_token token = {});

} // namespace SpeechDetectorFetch

} // namespace vell
