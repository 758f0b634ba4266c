#pragma once

#include "Store/HistoryExportFormat.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the history export and the diagnostic report go, what they are called, the small texts
// of the report that come from the system, and where a saved copy of a document starts.
namespace vell::NativeExportFiles {

// "json", "csv", "md" and "txt", compared exactly; anything else is none.
std::optional<HistoryExportFormat> historyFormat(std::string_view word);

// "vell-history-2026-12-14T09-27-27Z.<word>": UTC, whole seconds, no colon.
std::string historyFileName(double wallSeconds, std::string_view word);
// Claims the first free one of `name`, "<stem>-2<extension>", "<stem>-3<extension>" ... in
// `folder` by creating it empty (0600, exclusively, so a file already there is never replaced)
// and answers its path. Throws FileError.
std::filesystem::path createUniqueFile(const std::filesystem::path& folder, const std::string& name);
// "vell-diagnostics-<whole seconds since 1970>.txt".
std::string reportFileName(double wallSeconds);
// "2026-12-14T09:27:27Z".
std::string isoTimestamp(double wallSeconds);

// Where exports and reports go: the user's XDG download folder (`userDownloads`), made when
// missing; the home folder when none is set, or when it cannot be made or written to; with no
// home either, the user's private temporary folder (never the shared /tmp: an export holds every
// dictation). Throws FileError when the private folder cannot be had.
std::filesystem::path downloadsFolder(const std::optional<std::filesystem::path>& userDownloads,
                                      const std::optional<std::filesystem::path>& home);
// The same from this process's XDG user folders and home.
std::filesystem::path downloadsFolder();

// Where a save dialog starts: the user's XDG documents folder when it is an existing folder, else
// the home folder; none when neither exists.
std::optional<std::filesystem::path> savingFolder(const std::optional<std::filesystem::path>& userDocuments,
                                                  const std::optional<std::filesystem::path>& home);
// The same from this process's XDG user folders and home.
std::optional<std::filesystem::path> savingFolder();

// Creates the missing folders of `folder`, each 0700, never following a link into place. Throws
// FileError, naming the piece that failed.
void createFolders(const std::filesystem::path& folder);

// A processor share as a person reads it: rounded to one decimal place, with "%" ("5.2%").
std::string percentText(double value);

// "<PRETTY_NAME>, Linux <kernel release>" from the text of an os-release file ("Linux" when it
// names none).
std::string operatingSystem(std::string_view osRelease, std::string_view kernelRelease);
// The same for this machine: /etc/os-release (else /usr/lib/os-release) and uname.
std::string operatingSystem();
// uname's machine ("x86_64", "aarch64"); "unknown" when it cannot be read.
std::string architecture();

} // namespace vell::NativeExportFiles
