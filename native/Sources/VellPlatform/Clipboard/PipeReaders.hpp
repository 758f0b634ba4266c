#pragma once

#include <compare>
#include <optional>
#include <string>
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

// The last process id the kernel handed out; 0 where it cannot be read. Ids grow until they wrap.
pid_t lastProcessId();

// The processes started after the id `last` was handed out and no earlier than `since`: a look at
// the few processes with greater ids only, unless the ids wrapped meanwhile.
std::vector<RunningProcess> processesStartedSince(pid_t last, double since);

// "pipe:[<inode>]", as /proc names a descriptor open on the pipe whose end is `fd`; empty when it
// is not a pipe. It names the pipe for as long as any end of it is open.
std::string pipeOf(int fd);

// Those of `processes` that hold the reading end of the pipe whose writing end is `fd` (or that
// `pipe` names): a look at their descriptors only, for where the reader must be one of them.
std::vector<RunningProcess> pipeReadersAmong(int fd, const std::vector<RunningProcess>& processes);
std::vector<RunningProcess> pipeReadersAmong(const std::string& pipe, const std::vector<RunningProcess>& processes);

// Whether `program` reads the pipe whose writing end is `fd`: it holds the reading end, or a helper
// it started does (a process started since the id `last` and the time `since` whose nearest
// ancestor that ran before is `program`). Not where another process started since holds it (a
// poller's new wl-paste), even where the descriptors of `program` are closed to us. Looks at those
// processes only. None where it cannot be told: the descriptors of `program` or of such a helper
// are closed to us (another user's, or a process with privileges we lack) and none of the others
// reads.
std::optional<bool> readByProgram(int fd, RunningProcess program, pid_t last, double since);

// The processes that hold the reading end of the pipe whose writing end is `fd`: who reads what is
// written into it, ourselves included where we read it. Wayland names no reader of a selection,
// but the reader hands us its own pipe. Empty where nobody can be found: not a pipe, an end
// closed already, or a process whose descriptors this user may not look at.
std::vector<RunningProcess> pipeReaders(int fd);

} // namespace vell
