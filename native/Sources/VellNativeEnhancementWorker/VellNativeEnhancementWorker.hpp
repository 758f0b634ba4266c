#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vell {

class NativeGrammarRuntime;

// The writing-cleanup worker: reads one cleanup request per line from its input, answers each
// with one response line, and keeps its model loaded between requests. One process serves one
// session of the application's cleanup client.
//
// Everything runs on the main thread, one request at a time: the next line is read only after
// the previous answer is written. Faults are reported by exit status alone, with nothing written.
class VellNativeEnhancementWorker {
  public:
    VellNativeEnhancementWorker() = delete;

    static constexpr std::int64_t protocolVersion = 2;
    // A line of exactly this many bytes is accepted.
    static constexpr std::int64_t maximumRequestBytes = 65'536;
    // Of JSON, the newline not counted.
    static constexpr std::size_t maximumResponseBytes = 262'144;
    // From the start of each read.
    static constexpr double readAllowanceSeconds = 2'100;
    static constexpr double writeAllowanceSeconds = 2;

    enum ExitStatus : int {
        shutdown = 0,          // a shutdown request with the cleanup documents accepted; the parent is gone
        protocolMismatch = 72, // another version, or another session than the first request's
        ioFault = 75,          // read, decode, encode, size or write fault
    };

    // The request loop over `input` and `output` (non-blocking descriptors, owned by the caller).
    // `cleanupAccepted` is asked anew for every request, after the version and session checks.
    // Returns the exit status once the process must end.
    static int run(int input, int output, double readAllowance, NativeGrammarRuntime& runtime,
                   const std::function<bool()>& cleanupAccepted);

    // The program: moves the protocol output off descriptor 1 (which then points at standard
    // error, so stray library output never reaches the stream), arms the parent watchdog, runs
    // the loop with the bundled legal records and the application folder's lib, and ends the
    // process with _exit and the loop's status.
    [[noreturn]] static void main();
};

} // namespace vell
