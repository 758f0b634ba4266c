#pragma once

#include <filesystem>
#include <optional>

namespace vell {

// What the store did with a history file it could not use, kept until the user has been told.
struct HistoryRecoveryNotice {
    enum class Kind {
        // "history.json" could not be decoded and was replaced by its backup, which may lack the
        // last ordinary write (an added dictation or an edit).
        restoredFromBackup,
        // "history.json" could not be decoded and had no usable backup: the history is empty now.
        startedEmpty,
        // The journal of an unfinished shrinking change could not be decoded: that change was
        // dropped, so entries it would have removed are still there.
        pruningDropped,
    };

    Kind kind;
    // The file that could not be used, and where its byte copy is now.
    std::filesystem::path damagedFile;
    std::filesystem::path keptAs;
    // startedEmpty: the damaged backup's copy, when there was a backup.
    std::optional<std::filesystem::path> backupKeptAs;

    bool operator==(const HistoryRecoveryNotice&) const = default;
};

} // namespace vell
