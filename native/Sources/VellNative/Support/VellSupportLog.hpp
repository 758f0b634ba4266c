#pragma once

#include "Base/Async/SerialQueue.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vell {

// The application's diagnostic log for support: JSON lines in the user's log folder
// ("vell.log", rotated at 5 MiB into vell.log.1 to vell.log.4). Only allow-listed field keys are
// written and every value is flattened to one line and cut to 128 characters, so no dictated
// text reaches the file.
//
// record() may be called from any thread and only posts a job: all file work (moving the former
// folder over, creating the folder, rotating, appending) happens on the log's own SerialQueue,
// one job at a time, so records are written whole and in the order they reached the queue. No
// file stays open between records. ensureDirectory() and clear() wait for the queue and must
// not be called from it. Jobs hold the log weakly, so it lives in a shared_ptr (see create()).
class VellSupportLog : public std::enable_shared_from_this<VellSupportLog> {
  public:
    static constexpr std::uintmax_t rotationBytes = 5'242'880;
    static constexpr int keptRotations = 4;
    static constexpr std::size_t maximumValueCharacters = 128;

    // The one log of the process, in the default folders; made on first use and never destroyed.
    static const std::shared_ptr<VellSupportLog>& shared();

    struct Folders {
        std::filesystem::path directory;
        // None when the former folder cannot be told apart from the application's data folder.
        std::optional<std::filesystem::path> legacyDirectory;
    };
    // "$XDG_STATE_HOME/Quendle" (default "~/.local/state/Quendle") and its former sibling
    // "com.vell.app"; computed from the environment, nothing is touched.
    static Folders defaultFolders();

    // A log in `directory`; `legacyDirectory` defaults to the sibling "com.vell.app".
    static std::shared_ptr<VellSupportLog> create(std::filesystem::path directory,
                                                  std::optional<std::filesystem::path> legacyDirectory = {});
    ~VellSupportLog();
    VellSupportLog(const VellSupportLog&) = delete;
    VellSupportLog& operator=(const VellSupportLog&) = delete;

    // Posts one record and returns at once; never waits for the disk and never throws. A record
    // that cannot be written is lost on its own. Field keys outside the allow-list ("backend",
    // "model", "duration_ms", "error_kind" and the like) are dropped.
    void record(std::string event, std::string level,
                std::map<std::string, std::string> fields = {}) noexcept;

    // Moves the former folder over, creates the folder and makes it 0700, and returns once done
    // (after every record posted before it). Failures are ignored.
    void ensureDirectory();

    // Removes "vell.log" and every entry whose name begins with "vell.log."; leaves other files.
    // Throws FileError for a folder that cannot be listed or the first entry that cannot be
    // removed (the rest then stay).
    void clear();

    const std::filesystem::path& directory() const noexcept { return directory_; }

  private:
    static const std::set<std::string>& allowedKeys();
    // A field value as it is written: line feeds, then carriage returns, become spaces, then the
    // first 128 user-perceived characters are kept.
    static std::string sanitizedValue(std::string value);

    VellSupportLog(std::filesystem::path directory, std::filesystem::path legacyDirectory, bool migrates);

    // Queue-only steps.
    void write(const std::string& event, const std::string& level,
               const std::map<std::string, std::string>& fields);
    void prepare();
    void migrateLegacyDirectoryIfNeeded();
    void rotateIfNeeded();
    void append(const std::string& bytes);
    void clearOnQueue();

    const std::filesystem::path directory_;
    const std::filesystem::path legacyDirectory_;
    const bool migrates_;
    const std::filesystem::path currentFile_;
    // Last, so that it is drained and joined before the paths go.
    SerialQueue queue_;
};

} // namespace vell
