#pragma once

#include <chrono>

namespace vell {

// Ends a worker whose parent has gone, so that no worker outlives the application that started
// it (a worker blocked on a pipe or on another program would otherwise run on as an orphan).
// Every worker starts it once, early in main.
class ParentWatchdog {
  public:
    ParentWatchdog() = delete;

    // Records getppid() now and starts a detached thread that checks it again after `interval` and
    // then every `interval`; once it differs (the parent exited and the process was handed to
    // another), the thread ends the process with _exit(0). It never returns to the caller's code,
    // takes no lock and touches no state of the program.
    static void start(std::chrono::milliseconds interval = std::chrono::seconds(1));
};

} // namespace vell
