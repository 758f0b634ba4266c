#pragma once

#include "Base/FileError.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vell {

// Whole-file writes that readers never see half done, and whole-file reads.
namespace AtomicFile {

// Replaces `path` with `bytes`: a temporary file in the same folder is created exclusively with
// exactly `mode` (whatever the umask), written, flushed to disk and renamed over the target, and
// then the folder is flushed. On failure the target is untouched and the temporary file removed.
// Throws FileError carrying errno and the target path.
void write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The whole content of a regular file, read with read(2) (a mapping would fault if another
// process truncated the file). Throws FileError: ENOENT when missing, EFBIG when larger than
// `maxBytes`, EINVAL when not a regular file. `spareCapacity` bytes are left allocated past the
// content where the file did not grow while it was read (a parser's padding, see parseJsonDocument).
std::string read(const std::filesystem::path& path, std::size_t maxBytes, std::size_t spareCapacity = 0);
// read() of a file that must not be reached through a symbolic link: a link at `path` itself is
// refused with ELOOP and never followed.
std::string readWithoutFollowing(const std::filesystem::path& path, std::size_t maxBytes,
                                 std::size_t spareCapacity = 0);

} // namespace AtomicFile

} // namespace vell
