#pragma once

#include <compare>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace vell {

// A process as it runs now: its id and when it started (seconds of CLOCK_BOOTTIME, to the kernel's
// clock tick), so that an id used again later is another process.
struct RunningProcess {
    pid_t pid = 0;
    double started = 0;
    auto operator<=>(const RunningProcess&) const = default;
};

// `process`, or where it started after `time`, its nearest ancestor that was running then: the
// program that had a helper started to do its work (wl-paste forks a cat to read the pipe). None
// where the line of parents cannot be followed.
std::optional<RunningProcess> runningSince(RunningProcess process, double time);

// The processes started by `ancestor`, by those it started, and so on, as they run now.
std::vector<RunningProcess> descendantsOf(RunningProcess ancestor);

// Those of `processes` that hold the reading end of the pipe whose writing end is `fd`: a look at
// their descriptors only, for where the reader must be one of them.
std::vector<RunningProcess> pipeReadersAmong(int fd, const std::vector<RunningProcess>& processes);

// Whether `process` or a process it started holds the reading end of the pipe whose writing end is
// `fd`: looked for in that order, and only among those.
bool readByOrUnder(int fd, RunningProcess process);

// The processes that hold the reading end of the pipe whose writing end is `fd`: who reads what is
// written into it, ourselves included where we read it. Wayland names no reader of a selection,
// but the reader hands us its own pipe. Empty where nobody can be found: not a pipe, an end
// closed already, or a process whose descriptors this user may not look at.
std::vector<RunningProcess> pipeReaders(int fd);

} // namespace vell
