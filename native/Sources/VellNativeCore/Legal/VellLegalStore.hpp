#pragma once

#include "Legal/VellLegalCopy.hpp"
#include "Legal/VellLegalManifest.hpp"
#include "Legal/VellLegalRecord.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The one gateway to the shipped legal documents and to the user's acceptance log.
// An immutable pair of folders; nothing is cached, every call reads the files again, so a
// failure leaves no state behind. Failures are VellLegalError unless stated otherwise.
//
// `resources` holds "manifest.json" and the document files (read only); `directory` holds
// "records.json". The application is the only writer of the log and calls `record` one call at a
// time; other processes only read it, and the atomic replacement means they never see a partial
// log.
class VellLegalStore {
  public:
    struct Entry {
        VellLegalRecord::Event event;
        std::vector<std::string> ids;
    };

    VellLegalStore(std::filesystem::path resources, std::filesystem::path directory)
        : resources_(std::move(resources)), directory_(std::move(directory)) {}

    // The application folder's share/Legal and the data folder's "legal". Computed anew on each
    // call; creates, reads and checks nothing.
    static VellLegalStore bundled();

    const std::filesystem::path& resources() const noexcept { return resources_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }

    // The documents of the writing-cleanup agreement, in this order.
    static constexpr std::array<std::string_view, 3> cleanupIDs = {"gemma-terms", "gemma-prohibited-use",
                                                                   "vell-cleanup"};
    static constexpr std::string_view termsID = "vell-terms";
    static constexpr std::string_view privacyID = "vell-privacy";
    static constexpr std::string_view cleanupNoticeID = "gemma-notice";
    // File name of the cleanup model's notice inside the model's folder.
    static constexpr std::string_view cleanupNoticeFilename = "Notice.txt";

    // SHA-256 as 64 lower-case hexadecimal digits; every digest comparison uses it.
    static std::string hash(std::string_view data);

    // The checked manifest (schema version 1, unique ids). Fails with unavailable only.
    VellLegalManifest manifest() const;

    // One verified copy per id, in order (a repeated id gives a repeated copy). Fails with
    // unavailable or invalidDocument for the first id that fails; nothing partial is returned.
    std::vector<VellLegalCopy> copies(const std::vector<std::string>& ids) const;

    // The acceptance log in file order; empty when there is none. Fails with recordUnavailable
    // when it cannot be read, decoded or validated (every stored text must match its digest).
    std::vector<VellLegalRecord> records() const;

    // Whether one record of this event, model id and artifact version holds every requested
    // document in its current version.
    bool isCurrent(VellLegalRecord::Event event, const std::vector<std::string>& ids,
                   const std::optional<std::string>& modelID = std::nullopt,
                   const std::optional<std::string>& artifactVersion = std::nullopt) const;

    // Appends one record per entry, all or nothing, and replaces the log atomically (folder 0700,
    // file 0600). `now` is seconds since 2001-01-01 00:00:00 UTC. Besides VellLegalError, fails
    // with FileError when the folder or the file cannot be written.
    void record(const std::vector<Entry>& entries, const std::string& action, const std::string& appVersion,
                const std::optional<std::string>& modelID, const std::optional<std::string>& artifactVersion,
                double now) const;

    // The Boolean queries count every failure as not accepted.
    bool cleanupAccepted() const noexcept;
    bool onboardingAccepted() const noexcept;

    // Writes the three cleanup documents under their manifest file names and the cleanup model's
    // notice as "Notice.txt" into `folder`, each atomically. Fails with unavailable, and writes
    // nothing, unless the cleanup agreement is current; FileError when a file cannot be written.
    void deliverCleanupDocuments(const std::filesystem::path& folder) const;

  private:
    static std::vector<std::string> cleanupIDList();

    std::filesystem::path recordsFile() const { return directory_ / "records.json"; }
    std::vector<VellLegalRecord> loadLog() const;
    void createRecordsFolder() const;

    std::filesystem::path resources_;
    std::filesystem::path directory_;
};

} // namespace vell
