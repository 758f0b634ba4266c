#pragma once

#include <filesystem>
#include <stop_token>

namespace vell {

// One fresh temporary file for one transfer: created with O_EXCL and mode 0600 under a
// random name ("vell-model-download-" and six random characters) in a private folder, and
// removed when the object goes away unless it was placed.
class TemporaryDownloadFile {
  public:
    static TemporaryDownloadFile create(const std::filesystem::path& folder);

    TemporaryDownloadFile(TemporaryDownloadFile&& other) noexcept;
    TemporaryDownloadFile& operator=(TemporaryDownloadFile&&) = delete;
    TemporaryDownloadFile(const TemporaryDownloadFile&) = delete;
    TemporaryDownloadFile& operator=(const TemporaryDownloadFile&) = delete;
    ~TemporaryDownloadFile();

    int descriptor() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Empties the file for a new response body.
    void truncate();

    // Moves the file to `target` without ever replacing an existing item (EEXIST), copying
    // when `target` lies on another file system. Afterwards nothing is left to remove.
    void placeAt(const std::filesystem::path& target, std::stop_token token);

    // The folder used when the configuration names none: created 0700 on first use under
    // $XDG_CACHE_HOME (or ~/.cache), "com.vell.app/model-downloads".
    static std::filesystem::path defaultFolder();

    // Creates `folder` (mode 0700) when missing and checks that it is a real directory owned
    // by this user that nobody else can enter; throws filesystem_error otherwise.
    static void preparePrivateFolder(const std::filesystem::path& folder);

    static constexpr const char* namePrefix = "vell-model-download-";

  private:
    TemporaryDownloadFile(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
    void discard() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace vell
