#pragma once

#include <sys/types.h>

namespace vell {

// Ends a worker whose parent has gone. The parent's id is read once at start; a detached thread
// compares it with getppid() first after 1 s and then every second, and ends the process with
// status 0 once it differs (the worker was re-parented). The check never touches worker state.
//
// It ends the process with _exit, not exit: the main thread may be inside a model operation, and
// static destructors run from a second thread would free what that operation still uses.
namespace ParentWatchdog {

// Records getppid() now and starts the checking thread. Call once, before the first read.
void start() noexcept;

// The parent id recorded by start(), or 0 before it.
pid_t recordedParent() noexcept;

} // namespace ParentWatchdog

} // namespace vell
