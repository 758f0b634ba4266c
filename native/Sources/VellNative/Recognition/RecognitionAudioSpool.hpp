#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace vell {

// One recording on its way to the recognition worker: "recording.pcm" alone in a private folder
// "vell-recognition-<pid>-XXXXXX" (0700, from mkdtemp), the file created 0600 before a byte is
// written. The folder goes to the user's private temporary folder (PrivateTemporaryDirectory),
// never straight into the shared /tmp. Destruction removes the file and the folder.
//
// Threads: an instance belongs to one caller; removeOrphans() may run on any thread.
class RecognitionAudioSpool {
  public:
    static constexpr std::string_view folderPrefix = "vell-recognition-";
    static constexpr std::string_view fileName = "recording.pcm";

    // Writes `pcm` into a new folder inside `parent`. Throws FileError; no folder stays behind a
    // failure.
    explicit RecognitionAudioSpool(std::span<const std::uint8_t> pcm);
    RecognitionAudioSpool(std::span<const std::uint8_t> pcm, const std::filesystem::path& parent);
    ~RecognitionAudioSpool();
    RecognitionAudioSpool(const RecognitionAudioSpool&) = delete;
    RecognitionAudioSpool& operator=(const RecognitionAudioSpool&) = delete;

    const std::filesystem::path& url() const noexcept { return url_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Removes the spool folders of processes that no longer run: a name of exactly four non-empty
    // "-" pieces whose third is a positive 32-bit pid, a directory (never followed through a link)
    // owned by this user, and kill(pid, 0) failing with ESRCH. Only "recording.pcm" and the folder
    // itself are removed, through descriptors opened without following links. Everything else is
    // left; nothing is reported.
    static void removeOrphans();
    static void removeOrphans(const std::filesystem::path& parent);

  private:
    std::filesystem::path directory_;
    std::filesystem::path url_;
};

} // namespace vell
