#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace vell {

// One model file fixed by its place in the model folder, exact size and SHA-256 digest.
// Nothing is loaded on trust of a file name: callers verify before every load.
struct PinnedModelFile {
    std::string path;   // relative to the model's root, "/"-separated
    std::int64_t size;  // exact size in bytes
    std::string sha256; // 64 lower-case hexadecimal digits
    std::optional<std::string> downloadURL;

    // The file's location inside `root` with symbolic links resolved. Refuses, with
    // PinnedModelError::invalidFile(path), every path that is empty, absolute, holds a
    // backslash, an empty, "." or ".." component, or resolves outside `root` or to it.
    std::filesystem::path destination(const std::filesystem::path& root) const;

    // Checks that the file inside `root` is a regular file of exactly `size` bytes whose
    // digest is `sha256`. `checkCancellation` runs first and before every chunk is hashed;
    // its error passes unchanged. A missing or unreadable file gives the file system's error
    // (std::filesystem::filesystem_error); any mismatch gives invalidFile(path). Never
    // changes the file.
    void verify(const std::filesystem::path& root, const std::function<void()>& checkCancellation) const;

    // As above, cancelled through `token` with CancellationError.
    void verify(const std::filesystem::path& root, std::stop_token token = {}) const;

    // Bytes read per chunk while hashing.
    static constexpr std::size_t chunkSize = 1'048'576;
};

} // namespace vell
