#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace vell {

// One pinned cleanup model file: where it is published and exactly which bytes it must hold.
struct NativeGrammarModel {
    std::string id;         // stable identifier; also the name of the install folder
    std::string repository; // owner/name on the model hub
    std::string revision;   // pinned commit, 40 lower-case hexadecimal digits
    std::string filename;   // the file's name in the repository and on disk
    std::string label;      // shown to the user
    std::int64_t sizeMB;    // approximate size for display, in millions of bytes
    std::int64_t sizeBytes; // exact size
    std::string sha256;     // 64 lower-case hexadecimal digits

    friend bool operator==(const NativeGrammarModel&, const NativeGrammarModel&) = default;

    // Checks the model file at `file` before it is loaded or recorded as installed. A file under
    // any other name than `filename` is refused with PinnedModelError::invalidFile(filename) before
    // it is read; otherwise it must be a regular file of exactly `sizeBytes` bytes whose SHA-256 is
    // `sha256`, checked as every pinned model file is (PinnedModelFile::verify). The errors of that
    // check and of `checkCancellation` pass unchanged.
    void verifyFile(const std::filesystem::path& file, const std::function<void()>& checkCancellation) const;
    // As above, cancelled through `token` with CancellationError.
    void verifyFile(const std::filesystem::path& file, std::stop_token token = {}) const;
};

} // namespace vell
