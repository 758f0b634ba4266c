#pragma once

#include <cstdint>
#include <string>

namespace vell {

// Reads lines in blocks of 8,192 bytes (64 KiB once a line is longer than a block) and keeps
// whatever follows a newline for the next call.
// One reader at a time; the descriptor stays owned (and closed) by the caller.
class WorkerLineReader {
  public:
    static constexpr std::size_t kBlockSize = 8192;

    explicit WorkerLineReader(int handle) noexcept : handle_(handle) {}

    // The next line without its newline, at most `maximumBytes` long. A line already buffered is
    // returned without a system call, even after the deadline. Throws WorkerPipeIO::Failure; bytes
    // read so far stay in pending() across failures.
    std::string readLine(double deadline, std::int64_t maximumBytes);

    int handle() const noexcept { return handle_; }
    const std::string& pending() const noexcept { return pending_; }

  private:
    int handle_;
    std::string pending_;
};

} // namespace vell
