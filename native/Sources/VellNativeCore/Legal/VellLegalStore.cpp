#include "Legal/VellLegalStore.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/FileError.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Base/Sha256.hpp"
#include "Base/Utf8.hpp"
#include "Legal/VellLegalError.hpp"
#include "Store/VellDataDirectory.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {

namespace fs = std::filesystem;

namespace {

// Limits on what is read into memory. The documents are short texts; the log keeps the full text
// of every accepted document once per record and is never pruned, so it gets the most room.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxLogBytes = 256 * 1024 * 1024;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kLogMode = 0600;
// What a file written with the usual umask gets; the delivered copies are not private.
constexpr mode_t kDeliveredFileMode = 0644;

bool isBareFilename(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

VellLegalStore VellLegalStore::bundled() {
    fs::path resources;
    try {
        resources = ApplicationFolder::shareDirectory() / "Legal";
    } catch (const FileError&) {
        // No /proc: left empty, so every manifest read is unavailable rather than a guess.
    }
    return VellLegalStore(std::move(resources), VellDataDirectory::defaultDirectory() / "legal");
}

std::string VellLegalStore::hash(std::string_view data) {
    return Sha256::hex(data);
}

std::vector<std::string> VellLegalStore::cleanupIDList() {
    return std::vector<std::string>(cleanupIDs.begin(), cleanupIDs.end());
}

VellLegalManifest VellLegalStore::manifest() const {
    // Without a location there is nothing to read; a relative path would read from wherever the
    // process happens to run.
    if (resources_.empty()) throw VellLegalError::unavailable();
    VellLegalManifest manifest;
    try {
        manifest =
            VellLegalManifest::decode(AtomicFile::read(resources_ / "manifest.json", kMaxManifestBytes));
    } catch (const VellError&) {
        throw VellLegalError::unavailable();
    }
    if (manifest.schemaVersion != 1) throw VellLegalError::unavailable();
    std::set<std::string_view> ids;
    for (const VellLegalDocument& document : manifest.documents)
        ids.insert(document.id);
    if (ids.size() != manifest.documents.size()) throw VellLegalError::unavailable();
    return manifest;
}

std::vector<VellLegalCopy> VellLegalStore::copies(const std::vector<std::string>& ids) const {
    const VellLegalManifest current = manifest();
    std::vector<VellLegalCopy> result;
    result.reserve(ids.size());
    for (const std::string& id : ids) {
        const auto found = std::find_if(current.documents.begin(), current.documents.end(),
                                        [&](const VellLegalDocument& document) { return document.id == id; });
        if (found == current.documents.end()) throw VellLegalError::unavailable();
        const VellLegalDocument& document = *found;
        if (!document.approved || document.version.empty() || document.effectiveDate.empty())
            throw VellLegalError::unavailable();
        if (!isBareFilename(document.filename)) throw VellLegalError::invalidDocument();

        std::string bytes;
        try {
            bytes = AtomicFile::read(resources_ / document.filename, kMaxDocumentBytes);
        } catch (const FileError&) {
            throw VellLegalError::invalidDocument();
        }
        if (hash(bytes) != document.sha256) throw VellLegalError::invalidDocument();
        if (bytes.empty() || !isValidUtf8(bytes)) throw VellLegalError::invalidDocument();
        result.push_back(VellLegalCopy{document, std::move(bytes)});
    }
    return result;
}

std::vector<VellLegalRecord> VellLegalStore::loadLog() const {
    std::string text;
    try {
        text = AtomicFile::read(recordsFile(), kMaxLogBytes);
    } catch (const FileError& error) {
        if (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR) return {};
        throw VellLegalError::recordUnavailable();
    }
    std::vector<VellLegalRecord> log;
    try {
        log = VellLegalRecord::decodeLog(text);
    } catch (const JsonDecodingError&) {
        throw VellLegalError::recordUnavailable();
    }
    for (const VellLegalRecord& record : log) {
        if (record.schemaVersion != 1 || record.documents.empty()) throw VellLegalError::recordUnavailable();
        for (const VellLegalCopy& copy : record.documents) {
            if (hash(copy.text) != copy.document.sha256) throw VellLegalError::recordUnavailable();
        }
    }
    return log;
}

std::vector<VellLegalRecord> VellLegalStore::records() const {
    return loadLog();
}

bool VellLegalStore::isCurrent(VellLegalRecord::Event event, const std::vector<std::string>& ids,
                               const std::optional<std::string>& modelID,
                               const std::optional<std::string>& artifactVersion) const {
    const std::vector<VellLegalCopy> current = copies(ids);
    const std::vector<VellLegalRecord> log = loadLog();
    for (const VellLegalRecord& record : log) {
        if (record.event != event || record.modelID != modelID || record.artifactVersion != artifactVersion)
            continue;
        // Only id and version count: a corrected text under the same version stays accepted.
        const bool coversAll = std::all_of(current.begin(), current.end(), [&](const VellLegalCopy& wanted) {
            return std::any_of(record.documents.begin(), record.documents.end(),
                               [&](const VellLegalCopy& stored) {
                                   return stored.document.id == wanted.document.id &&
                                          stored.document.version == wanted.document.version;
                               });
        });
        if (coversAll) return true;
    }
    return false;
}

void VellLegalStore::createRecordsFolder() const {
    fs::path target = fs::absolute(directory_);
    if (!target.has_filename() && target.has_parent_path()) target = target.parent_path(); // "legal/"
    std::vector<fs::path> missing;
    for (fs::path folder = target;; folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) throw FileError(ENOTDIR, folder, "create");
            break;
        }
        if (errno != ENOENT) throw FileError(errno, folder, "create");
        missing.push_back(folder);
        if (folder == folder.parent_path()) break;
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (::mkdir(folder->c_str(), kFolderMode) != 0) {
            if (errno != EEXIST) throw FileError(errno, *folder, "create");
            continue; // made meanwhile by someone else: checked below like any existing folder
        }
        // mkdir applied the umask; the folder is private whatever it was.
        if (::chmod(folder->c_str(), kFolderMode) != 0) throw FileError(errno, *folder, "create");
    }

    // With no home folder the data folder lies in a shared temporary folder, where another account
    // could have made the folder first and could later swap what is inside. A folder that sits
    // directly in a sticky, world-writable folder must therefore be our own, and not a link.
    const uid_t self = ::getuid();
    for (fs::path folder = target; folder != folder.parent_path(); folder = folder.parent_path()) {
        struct stat parent {};
        if (::stat(folder.parent_path().c_str(), &parent) != 0) throw FileError(errno, folder, "create");
        if ((parent.st_mode & S_ISVTX) == 0 || (parent.st_mode & S_IWOTH) == 0) continue;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) throw FileError(errno, folder, "create");
        if (!S_ISDIR(info.st_mode) || info.st_uid != self) throw FileError(EACCES, folder, "use");
    }
}

void VellLegalStore::record(const std::vector<Entry>& entries, const std::string& action,
                            const std::string& appVersion, const std::optional<std::string>& modelID,
                            const std::optional<std::string>& artifactVersion, double now) const {
    std::vector<VellLegalRecord> log = loadLog();
    std::vector<VellLegalRecord> added;
    added.reserve(entries.size());
    for (const Entry& entry : entries) {
        if (entry.ids.empty()) throw VellLegalError::invalidDocument();
        VellLegalRecord record;
        record.schemaVersion = 1;
        record.event = entry.event;
        record.documents = copies(entry.ids);
        record.appVersion = appVersion;
        record.modelID = modelID;
        record.artifactVersion = artifactVersion;
        record.recordedAt = now;
        record.action = action;
        added.push_back(std::move(record));
    }
    log.insert(log.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));

    createRecordsFolder();
    // Created 0600 before a byte is written, then renamed over the old log.
    AtomicFile::write(recordsFile(), VellLegalRecord::encodeLog(log), kLogMode);
}

bool VellLegalStore::cleanupAccepted() const noexcept {
    try {
        return isCurrent(VellLegalRecord::Event::cleanupAccepted, cleanupIDList());
    } catch (...) {
        return false;
    }
}

bool VellLegalStore::onboardingAccepted() const noexcept {
    try {
        return isCurrent(VellLegalRecord::Event::termsAccepted, {std::string(termsID)}) &&
               isCurrent(VellLegalRecord::Event::privacyAcknowledged, {std::string(privacyID)});
    } catch (...) {
        return false;
    }
}

void VellLegalStore::deliverCleanupDocuments(const fs::path& folder) const {
    if (!cleanupAccepted()) throw VellLegalError::unavailable();
    std::vector<std::string> ids = cleanupIDList();
    ids.emplace_back(cleanupNoticeID);
    const std::vector<VellLegalCopy> delivered = copies(ids);

    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw FileError(error.value(), folder, "create");
    for (const VellLegalCopy& copy : delivered) {
        const std::string name =
            copy.document.id == cleanupNoticeID ? std::string(cleanupNoticeFilename) : copy.document.filename;
        AtomicFile::write(folder / name, copy.text, kDeliveredFileMode);
    }
}

} // namespace vell
