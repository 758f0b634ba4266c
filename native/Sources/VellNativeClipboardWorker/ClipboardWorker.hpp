#pragma once

#include <optional>
#include <string_view>

namespace vell {

// The clipboard snapshot worker: copies one named pasteboard, within the snapshot budget, into a
// single ClipboardSnapshot line on its output, so that the application can put the user's
// clipboard back after pasting over it. It only reads the pasteboard. Every failure is an exit
// status with nothing written, so the reader gets one whole snapshot line or none.
class ClipboardWorker {
  public:
    ClipboardWorker() = delete;

    enum ExitStatus : int {
        written = 0,
        usage = 64,      // not exactly one argument
        overBudget = 65, // a snapshot limit is passed, or a listed type gives no data
        changed = 66,    // the pasteboard changed while it was read
        notWritten = 67, // the snapshot could not be encoded or written within 1 s
        noDisplay = 69,  // no pasteboard service (no X display), or the connection to it broke
    };

    // The whole program: checks the arguments before anything else, starts the parent watchdog
    // and takes the snapshot onto descriptor 1. Returns the exit status; the caller ends the
    // process with _exit (the watchdog thread may still run).
    static int main(int argc, char** argv);

    // The pasteboard's name from the command line: exactly one argument, else none (usage).
    static std::optional<std::string_view> selectionName(int argc, char** argv);

    // Reads the pasteboard called `name` once and writes its snapshot line to `output`.
    static int snapshot(std::string_view name, int output);
};

} // namespace vell
