#pragma once

#include "Base/MemoryPressureSource.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace vell {

class ChildProcess;

// Watches one child process from the outside and calls `exceeded` when its memory footprint is
// above a byte limit or the machine is under critical memory pressure. It never kills anything:
// the owner decides. Not latched: while the footprint stays above the limit, every tick calls
// `exceeded` again, and so does every critical-pressure report.
//
// Footprint: RssAnon + VmSwap of /proc/<pid>/status, the memory the child itself dirtied, resident
// or swapped out (file-backed pages such as a mapped model are not counted). The first sample comes
// 0.25 s after construction, then every 250 ms. A sample is taken only while the pidfd shows the
// child not yet reaped, checked before and after reading, so a reused pid is never measured.
//
// `exceeded` runs on the monitor's own thread or on the pressure source's thread, possibly both
// at once; it may destroy the monitor (and its owner). Destruction returns at once: no call starts
// afterwards, one already running may finish.
class WorkerResourceMonitor {
  public:
    // What the monitor needs of the child; the pidfd is duplicated, so the caller keeps its own.
    struct Process {
        pid_t pid;
        int pidfd;
    };

    WorkerResourceMonitor(Process process, std::uint64_t limit, std::function<void()> exceeded,
                          MemoryPressureSource& pressure = MemoryPressureSource::system());
    WorkerResourceMonitor(const ChildProcess& process, std::uint64_t limit, std::function<void()> exceeded,
                          MemoryPressureSource& pressure = MemoryPressureSource::system());
    ~WorkerResourceMonitor();
    WorkerResourceMonitor(const WorkerResourceMonitor&) = delete;
    WorkerResourceMonitor& operator=(const WorkerResourceMonitor&) = delete;

    // RssAnon + VmSwap in bytes from a /proc/<pid>/status text; none without an RssAnon line
    // (a zombie or a kernel thread).
    static std::optional<std::uint64_t> footprintFromStatus(std::string_view status);
    // The current footprint of a child that has not been reaped; none otherwise.
    static std::optional<std::uint64_t> sampleFootprint(Process process);

    struct Shared;

  private:
    std::shared_ptr<Shared> timer_;
    MemoryPressureSource::Subscription pressure_;
};

} // namespace vell
