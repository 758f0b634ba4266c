#include "SpeechDetectorFetch.hpp"

#include "Base/ModelHubConfiguration.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "Models/PinnedSpeechDownload.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace vell::SpeechDetectorFetch {

namespace fs = std::filesystem;

namespace {

// A fresh 0700 folder beside `destination`, on its file system, so the finished fetch is renamed
// into place.
fs::path privateFolderBeside(const fs::path& destination, const std::string& purpose) {
    std::string pattern =
        (destination.parent_path() / ("." + destination.filename().native() + "-" + purpose + "-XXXXXX"))
            .native();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw fs::filesystem_error("cannot create a folder beside the destination", destination,
                                   std::error_code(errno, std::generic_category()));
    return pattern;
}

bool holdsEveryFile(const fs::path& root, const std::vector<PinnedModelFile>& files, std::stop_token token) {
    try {
        for (const PinnedModelFile& file : files)
            file.verify(root, token);
        return true;
    } catch (const fs::filesystem_error&) {
        return false;
    } catch (const PinnedModelError&) {
        return false;
    }
}

} // namespace

std::string hubAddress() {
    constexpr ModelHubConfiguration hub = ModelHubConfiguration::builtIn();
    return "https://" + std::string(hub.hubHost) + "/" + std::string(hub.parakeetAccount) +
           "/silero-vad-coreml/resolve/" + std::string(PinnedSpeechDetector::revision);
}

Outcome fetch(const fs::path& destination, const std::vector<PinnedModelFile>& files,
              const std::string& baseURL, const std::function<void(double)>& progress,
              SpeechDownloadConfiguration configuration, std::stop_token token) {
    if (holdsEveryFile(destination, files, token)) return Outcome::alreadyPresent;

    fs::create_directories(destination.parent_path());
    const fs::path staging = privateFolderBeside(destination, "staging");
    std::optional<fs::path> downloads;
    auto cleanUp = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        if (downloads) fs::remove_all(*downloads, ignored);
    };
    try {
        if (!configuration.temporaryFolder) {
            downloads = privateFolderBeside(destination, "download");
            configuration.temporaryFolder = downloads;
        }
        PinnedSpeechDownload::install(files, baseURL, staging, progress, {}, token, configuration);
        // Each file was checked as it arrived; check the whole set once more before it is placed.
        for (const PinnedModelFile& file : files)
            file.verify(staging, token);
        fs::remove_all(destination);
        fs::rename(staging, destination);
        fs::permissions(destination, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
    return Outcome::fetched;
}

} // namespace vell::SpeechDetectorFetch
