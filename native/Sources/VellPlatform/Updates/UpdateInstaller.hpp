#pragma once

#include "VellPlatform/Updates/UpdateFeed.hpp"
#include "VellPlatform/Updates/UpdateTransfer.hpp"

#include <filesystem>
#include <span>
#include <stop_token>

namespace vell {

// Puts a verified update in place of an application folder ("Quendle/", holding bin/VellNative).
// The archive is downloaded into a private folder, its signature checked, unpacked into a
// staging folder beside the application folder, and then the two folders swap places in one
// rename, so the application folder is always a whole copy. Blocking; one cycle at a time.
class UpdateInstaller {
  public:
    UpdateInstaller(std::filesystem::path applicationFolder, std::vector<std::uint8_t> publicKey,
                    UpdateTransferOptions transfer);

    // Download, verify and unpack `item`, then exchange the folders. Afterwards the application
    // folder holds the new copy and the old copy sits in a staging folder that
    // removeLeftovers() deletes. Throws UpdateError (nothing installed unless the exchange
    // succeeded) or CancellationError.
    void install(const UpdateItem& item, std::stop_token token);

    // The two halves of install(). prepare() downloads, verifies and unpacks on a worker thread
    // and answers the staging folder holding the new copy; exchange() swaps it with the
    // application folder (one rename), or removes it and throws UpdateError installFailed.
    std::filesystem::path prepare(const UpdateItem& item, std::stop_token token);
    void exchange(const std::filesystem::path& stagingFolder);

    // Old copies and unfinished staging folders beside the application folder; the relaunched
    // copy removes them. Never throws.
    void removeLeftovers() const noexcept;

    // The staging folders' name prefix: ".<application folder name>.update-".
    std::string stagingPrefix() const;

    // Steps, public for tests.
    static void checkArchive(const std::filesystem::path& archive, std::span<const std::uint8_t> publicKey,
                             const UpdateItem& item);
    // Unpacks into the empty folder `stagingFolder`, which must then hold an executable
    // bin/VellNative; members with absolute names, "..", links that lead outside or special files
    // are refused; set-user-ID and set-group-ID bits are dropped. Throws UpdateError archiveUnsafe.
    static void unpack(const std::filesystem::path& archive, const std::filesystem::path& stagingFolder);
    // A private 0700 folder for one download under $XDG_CACHE_HOME/com.vell.app/updates.
    static std::filesystem::path makeDownloadFolder();

  private:
    std::filesystem::path applicationFolder_;
    std::vector<std::uint8_t> publicKey_;
    UpdateTransferOptions transfer_;
};

} // namespace vell
