#pragma once

#include "Base/VellError.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vell {

class ChildProcess;

// The byte layer under every worker pipe: one line per message, ended by a single 0x0A that is
// never part of the line. Deadlines are absolute seconds on uptimeNow(). No operation keeps state,
// retries after a failure, or closes a descriptor. File handles are plain descriptors here; their
// owner closes them.
class WorkerPipeIO {
  public:
    WorkerPipeIO() = delete;

    enum class FailureCase { timedOut, closed, oversized };

    // The one error of every operation here; callers map the case to their own failures.
    class Failure : public CaseError<Failure, FailureCase> {
      public:
        using Case = FailureCase;
        explicit Failure(Case c) : CaseError(c, word(c)) {}

      private:
        static const char* word(Case c) noexcept;
    };

    // Makes the descriptor non-blocking. Linux has no per-descriptor switch against SIGPIPE, so the
    // process-wide ignoreSigpipe() stands in for it (called here too, and by every executable at
    // start): a write to a pipe whose reader has gone fails with EPIPE (-> closed) instead of
    // ending the process.
    static void configure(int fd) noexcept;

    // Writes every byte in order before the deadline. Adds nothing (the caller appends the
    // newline). An empty buffer returns at once. Bytes written before a failure stay written.
    static void write(std::string_view bytes, int fd, double deadline);

    // Reads one byte per system read and never consumes a byte after the newline. The line, without
    // its newline, may hold at most `maximumBytes` bytes. A partial line at end of file is dropped.
    static std::string readLine(int fd, double deadline, std::int64_t maximumBytes);

    // SIGKILL if the child still runs; no waiting, and reaping stays with the owner.
    static void terminate(const ChildProcess& child) noexcept;

    // Blocks until `fd` is ready for `events` (POLLIN or POLLOUT) or the deadline passes, polling in
    // slices of at most 100 ms. Any positive poll result counts as ready.
    static void wait(int fd, short events, double deadline);
};

} // namespace vell
