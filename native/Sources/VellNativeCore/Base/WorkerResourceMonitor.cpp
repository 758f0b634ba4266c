/*
 * Samples a child's memory on a detached thread and reports when it exceeds a limit, with critical
 * memory pressure feeding the same report. The thread and the pressure callback each hold the
 * shared state, so it outlives the monitor when either is still running. Every report passes
 * through one stopped check, and the destructor sets that flag before it wakes the thread and
 * drops the subscription.
 */
#include "Base/WorkerResourceMonitor.hpp"

#include "Base/ChildProcess.hpp"
#include "Base/FileDescriptor.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vell {

// State owned jointly by the monitor, its sampling thread and the pressure callback. The
// constructor fills the first four fields before the thread starts and nothing here changes them
// later, so they are read without the lock; the mutex guards stopped.
struct WorkerResourceMonitor::Shared {
    pid_t pid;
    FileDescriptor pidfd;
    std::uint64_t limit;
    std::function<void()> exceeded;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;

    // Calls `exceeded` unless the monitor is gone.
    void report() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
        }
        // Called with the mutex released: the callback may destroy the monitor, whose destructor
        // takes this same mutex and would deadlock.
        exceeded();
    }
};

namespace {
constexpr auto kFirstSample = std::chrono::milliseconds(250);
constexpr auto kPeriod = std::chrono::milliseconds(250);

// Finds the first line that starts with the key and reads the number after its blanks. "RssAnon:\t
// 2048 kB" gives 2048, since parsing stops at the space before the unit. A missing key, a value
// without digits or one that overflows gives none.
std::optional<std::uint64_t> kilobytesOf(std::string_view status, std::string_view key) {
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        // May pass the end of the text by one after a last line without a newline; the loop
        // condition then ends the search.
        at = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [last, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error != std::errc() || last == line.data()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Signal 0 through the pidfd succeeds until the child is reaped (a zombie still answers).
// glibc 2.36 declares the wrapper without C linkage, so call the system call itself.
bool notReaped(int pidfd) noexcept {
    return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::optional<std::string> readStatus(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives, so that case is retried instead
        // of ending the text early.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

void sample(const std::shared_ptr<WorkerResourceMonitor::Shared>& shared) {
    const auto footprint = WorkerResourceMonitor::sampleFootprint({shared->pid, shared->pidfd.get()});
    // A footprint equal to the limit is still allowed, and a sample that could not be taken
    // reports nothing.
    if (footprint && *footprint > shared->limit) shared->report();
}
} // namespace

std::optional<std::uint64_t> WorkerResourceMonitor::footprintFromStatus(std::string_view status) {
    const auto anonymous = kilobytesOf(status, "RssAnon:");
    if (!anonymous) return std::nullopt;
    // A status without a swap line counts as zero swap, whereas a missing RssAnon line voids the
    // sample.
    const std::uint64_t swapped = kilobytesOf(status, "VmSwap:").value_or(0);
    // The values are in units of 1024 bytes: 1000 resident plus 24 swapped gives 1,048,576 bytes.
    return (*anonymous + swapped) * 1024;
}

std::optional<std::uint64_t> WorkerResourceMonitor::sampleFootprint(Process process) {
    if (!notReaped(process.pidfd)) return std::nullopt;
    const auto status = readStatus(process.pid);
    // Still not reaped after the read: the pid was this child's throughout.
    if (!status || !notReaped(process.pidfd)) return std::nullopt;
    return footprintFromStatus(*status);
}

WorkerResourceMonitor::WorkerResourceMonitor(const ChildProcess& process, std::uint64_t limit,
                                             std::function<void()> exceeded, MemoryPressureSource& pressure)
    : WorkerResourceMonitor(Process{process.pid(), process.pidfd()}, limit, std::move(exceeded), pressure) {}

WorkerResourceMonitor::WorkerResourceMonitor(Process process, std::uint64_t limit,
                                             std::function<void()> exceeded, MemoryPressureSource& pressure)
    : timer_(std::make_shared<Shared>()) {
    timer_->pid = process.pid;
    // The duplicate keeps the sampler's descriptor valid after the caller closes its own. With -1
    // no sample ever succeeds, and only memory pressure can still cause a report.
    timer_->pidfd.reset(process.pidfd >= 0 ? fcntl(process.pidfd, F_DUPFD_CLOEXEC, 0) : -1);
    timer_->limit = limit;
    timer_->exceeded = std::move(exceeded);

    // The sampler owns its state and is never joined: a callback that destroys this monitor
    // must not wait for itself, and destruction must not wait for a callback.
    std::thread([shared = timer_] {
        auto next = std::chrono::steady_clock::now() + kFirstSample;
        std::unique_lock lock(shared->mutex);
        for (;;) {
            // The predicate is tested before waiting as well, so a stop set while the lock was
            // released for sampling is seen without another tick.
            if (shared->changed.wait_until(lock, next, [&] { return shared->stopped; })) return;
            // report() locks this non-recursive mutex itself, so the sample has to run unlocked.
            lock.unlock();
            sample(shared);
            lock.lock();
            // Fixed-rate ticks; a tick missed while sampling is skipped, not made up in a burst.
            const auto now = std::chrono::steady_clock::now();
            // If the tick due at 250 ms finishes at 620 ms, next moves through 500 to 750 ms and
            // the 500 ms tick is dropped.
            while (next <= now)
                next += kPeriod;
        }
    }).detach();

    pressure_ = pressure.onCritical([shared = timer_] { shared->report(); });
}

WorkerResourceMonitor::~WorkerResourceMonitor() {
    {
        std::lock_guard lock(timer_->mutex);
        // Set before the subscription is dropped, so a pressure report that arrives in between
        // finds the flag and returns.
        timer_->stopped = true;
    }
    timer_->changed.notify_all();
    pressure_ = {};
}

} // namespace vell
