/*
 * Builds the names, folders and short system texts that exports and diagnostic reports use. The
 * folder choosers and operatingSystem come in pairs: the overload without arguments gathers values
 * from GLib, the home folder or the system and passes them to the overload with arguments, which
 * makes the decision. createUniqueFile expects its folder to exist already, and createFolders is
 * the function that makes one. Both report failure as a FileError with the errno and the path
 * concerned, and downloadsFolder catches that error from createFolders to move on to its next
 * choice.
 */
#include "Page/NativeExportFiles.hpp"

#include "Base/FileError.hpp"
#include "Base/PrivateTemporaryDirectory.hpp"
#include "Base/UserDirectories.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vell::NativeExportFiles {

namespace fs = std::filesystem;

std::optional<HistoryExportFormat> historyFormat(std::string_view word) {
    if (word == "json") return HistoryExportFormat::json;
    if (word == "csv") return HistoryExportFormat::csv;
    if (word == "md") return HistoryExportFormat::markdown;
    if (word == "txt") return HistoryExportFormat::text;
    return std::nullopt;
}

std::string isoTimestamp(double wallSeconds) {
    // floor goes down where a bare cast would cut toward zero: -0.5 becomes -1, the last second of
    // 1969, and not 0.
    const std::time_t seconds = static_cast<std::time_t>(std::floor(wallSeconds));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // A four-digit year takes 20 characters and the terminator, so 32 bytes leave some room.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string historyFileName(double wallSeconds, std::string_view word) {
    std::string stamp = isoTimestamp(wallSeconds);
    for (char& c : stamp)
        if (c == ':') c = '-';
    return "vell-history-" + stamp + "." + std::string(word);
}

fs::path createUniqueFile(const fs::path& folder, const std::string& name) {
    const fs::path plain(name);
    // stem() and extension() split at the last dot, so a second "a.tar.gz" becomes "a.tar-2.gz".
    const std::string stem = plain.stem().string();
    const std::string extension = plain.extension().string();
    constexpr int kAttempts = 10'000;
    for (int number = 1; number <= kAttempts; ++number) {
        const fs::path candidate =
            folder / (number == 1 ? name : stem + "-" + std::to_string(number) + extension);
        // O_EXCL makes the test and the creation one step, so two processes cannot claim the same
        // name. It also refuses a name held by a symbolic link, even a dangling one.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            // The empty file stays behind to hold the name; the caller opens it again by path to
            // fill it.
            return candidate;
        }
        // Only a taken name is worth another number. A missing folder or a full disk would fail
        // the same way for each candidate, so it ends the search at once.
        if (errno != EEXIST) throw FileError(errno, candidate, "create");
    }
    throw FileError(EEXIST, folder / name, "create");
}

std::string reportFileName(double wallSeconds) {
    return "vell-diagnostics-" + std::to_string(static_cast<long long>(std::floor(wallSeconds))) + ".txt";
}

fs::path downloadsFolder(const std::optional<fs::path>& userDownloads, const std::optional<fs::path>& home) {
    // A relative path would depend on the current directory, so it counts as not set.
    if (userDownloads && userDownloads->is_absolute()) {
        try {
            createFolders(*userDownloads);
            // createFolders also succeeds for a folder that exists but is read-only; making a file
            // in it needs both write and search permission.
            if (::access(userDownloads->c_str(), W_OK | X_OK) == 0) return *userDownloads;
        } catch (const FileError&) {
            // A file in its place, or a parent we may not write to: the home folder still serves.
        }
    }
    if (home && home->is_absolute()) return *home;
    return PrivateTemporaryDirectory::location();
}

fs::path downloadsFolder() {
    // GLib reads user-dirs.dirs once; a NULL answer means none is set up.
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // An empty string is treated like NULL, as no folder set.
    return downloadsFolder(special && *special ? std::optional<fs::path>(special) : std::nullopt,
                           UserDirectories::home());
}

std::optional<fs::path> savingFolder(const std::optional<fs::path>& userDocuments,
                                     const std::optional<fs::path>& home) {
    std::error_code error;
    // Unlike downloadsFolder, this creates nothing. The error_code overload turns a path that
    // cannot be examined into false instead of an exception, so the next choice is tried.
    if (userDocuments && userDocuments->is_absolute() && fs::is_directory(*userDocuments, error))
        return *userDocuments;
    if (home && home->is_absolute() && fs::is_directory(*home, error)) return *home;
    return std::nullopt;
}

std::optional<fs::path> savingFolder() {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    return savingFolder(special && *special ? std::optional<fs::path>(special) : std::nullopt,
                        UserDirectories::home());
}

void createFolders(const fs::path& folder) {
    fs::path built;
    // lexically_normal resolves "." and ".." by text alone. "/a/../b/" yields the pieces "/", "b"
    // and an empty one for the trailing slash; the root and the empty piece need no mkdir.
    for (const fs::path& piece : folder.lexically_normal()) {
        built /= piece;
        if (piece == built.root_path() || piece.empty()) continue;
        // mkdir never follows a link; an existing piece is used only when it is a folder.
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        // Saved first, because the stat below may overwrite errno.
        const int error = errno;
        struct stat attributes {};
        // stat follows links, so a link that leads to a folder counts as a folder here.
        if (error == EEXIST && ::stat(built.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode))
            continue;
        // EEXIST at this point means something other than a folder is in the way, which ENOTDIR
        // describes better.
        throw FileError(error == EEXIST ? ENOTDIR : error, built, "create the folder");
    }
}

std::string percentText(double value) {
    char buffer[512]; // room for the largest double in fixed form
    // Never "-0.0%": a share is not negative, and one too small to show reads as none.
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value > 0 ? value : 0.0, std::chars_format::fixed, 1);
    // to_chars writes no terminator, so the end comes from written.ptr. NaN fails the comparison
    // above too and reads as "0.0%".
    return std::string(buffer, written.ptr) + "%";
}

namespace {

// A shell-style value as os-release writes it: quoted or bare, with backslash escapes.
std::string unquoted(std::string_view value) {
    // Quotes are removed only as a matching pair; the size test keeps a lone quote from serving as
    // both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The backslash is dropped and the next character kept as it is, so \$ becomes $. A
        // backslash at the very end has nothing to escape and stays.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
    }
    return text;
}

std::string readText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, which is what operatingSystem tests to try its
    // second path.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string operatingSystem(std::string_view osRelease, std::string_view kernelRelease) {
    std::string name = "Linux";
    std::istringstream lines{std::string(osRelease)};
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view key = "PRETTY_NAME=";
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = unquoted(std::string_view(line).substr(key.size()));
        // The loop runs on, so the last line with a non-empty name wins; an empty value leaves the
        // earlier name in place.
        if (!value.empty()) name = std::move(value);
    }
    return kernelRelease.empty() ? name : name + ", Linux " + std::string(kernelRelease);
}

std::string operatingSystem() {
    std::string release = readText("/etc/os-release");
    if (release.empty()) release = readText("/usr/lib/os-release");
    utsname system{};
    // If uname fails, the empty release drops the ", Linux ..." ending.
    return operatingSystem(release, ::uname(&system) == 0 ? system.release : "");
}

std::string architecture() {
    utsname system{};
    if (::uname(&system) != 0 || !*system.machine) return "unknown";
    return system.machine;
}

} // namespace vell::NativeExportFiles
