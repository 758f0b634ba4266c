#include "Base/ChildProcess.hpp"

#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace vell {

namespace {

// How long the destructor waits for a killed child before leaving it to a detached reaper.
constexpr double kDestroyReapSeconds = 5.0;

// Pipe ends must not land on 0, 1 or 2 (possible when this process runs with them closed), or the
// child's dup2 steps would clobber each other.
int aboveStandardDescriptors(int fd) {
    if (fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// glibc 2.36 declares the pidfd wrappers without C linkage for C++; call the system calls directly.
int openPidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int sendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Pipe makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    Pipe pipe;
    pipe.read.reset(aboveStandardDescriptors(fds[0]));
    pipe.write.reset(aboveStandardDescriptors(fds[1]));
    return pipe;
}

// What the child does between fork and exec, prepared in the parent: the child only reads it and
// makes system calls (it shares our memory until it execs, so it must not allocate, lock or run a
// library function a sanitizer wraps).
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int input;  // becomes standard input
    int output; // becomes standard output
    int error;  // becomes standard error
    pid_t parent;
    long descriptorLimit; // for closing descriptors where close_range is missing
};

// The kernel's struct sigaction, as rt_sigaction takes it (not glibc's, which is larger).
#if defined(__x86_64__) || defined(__aarch64__)
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
#else
#error "KernelSigaction: check the kernel's struct sigaction on this architecture"
#endif
constexpr unsigned long kKernelSignalSetSize = sizeof(unsigned long);
constexpr int kHighestSignal = 64;

[[noreturn]] void failChild(int report, int error) noexcept {
    syscall(SYS_write, report, &error, sizeof error);
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

void closeRange(unsigned first, unsigned last, const ChildPlan& plan) noexcept {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    const long end = std::min(static_cast<long>(last) + 1, plan.descriptorLimit);
    for (long fd = first; fd < end; ++fd)
        syscall(SYS_close, fd);
}

// Runs in the child, on the spawning thread's stack, until exec. `report` is the write end of a
// close-on-exec pipe: exec closes it, a failure writes its errno there.
[[noreturn]] void runChild(const ChildPlan& plan, int report) noexcept {
    // Until exec the child would run our handlers on our memory: caught signals go back to their
    // default, and SIGPIPE (this process ignores it) too. Every signal stays blocked until exec.
    for (int sig = 1; sig <= kHighestSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction current{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &current, kKernelSignalSetSize) != 0) continue;
        if (sig != SIGPIPE && (current.handler == SIG_DFL || current.handler == SIG_IGN)) continue;
        KernelSigaction defaults{};
        defaults.handler = SIG_DFL;
        syscall(SYS_rt_sigaction, sig, &defaults, nullptr, kKernelSignalSetSize);
    }
    // The child goes with us, however we end (SIGKILL included). The death signal is set now, so a
    // parent that died before this is seen by comparing the parent's id.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (syscall(SYS_getppid) != plan.parent) syscall(SYS_exit_group, 127);

    const int streams[3] = {plan.input, plan.output, plan.error};
    for (int target = 0; target < 3; ++target)
        if (syscall(SYS_dup3, streams[target], target, 0) < 0) failChild(report, errno);
    // Nothing else of ours reaches the child, close-on-exec or not (descriptors opened by libraries
    // without O_CLOEXEC, or by other threads racing this spawn).
    const auto kept = static_cast<unsigned>(report);
    closeRange(3, kept - 1, plan);
    closeRange(kept + 1, ~0U, plan);

    const unsigned long empty = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, kKernelSignalSetSize);
    syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    failChild(report, errno);
}

// vfork: the child borrows our memory and this thread waits until it execs, so a large process
// starts children as cheaply as posix_spawn does. Alone in its function: nothing here is live
// across the two returns.
[[gnu::noinline]] pid_t forkChild(const ChildPlan& plan, int report) noexcept {
    const pid_t pid = ::vfork();
    if (pid == 0) runChild(plan, report);
    return pid;
}

// Starts every child from one thread that lives as long as the process: a child's death signal
// follows the thread that started it, not the process, and the callers include pool threads and
// threads of a single operation. The thread blocks every signal, so the children start with all of
// them blocked until they are back at their defaults.
class Spawner {
  public:
    // Starts the child; answers its pid, or -1 with `error` set.
    static pid_t spawn(const ChildPlan& plan, int& error) {
        Spawner& spawner = current();
        Request request{&plan};
        std::unique_lock lock(spawner.mutex_);
        spawner.queue_.push_back(&request);
        spawner.changed_.notify_all();
        spawner.changed_.wait(lock, [&] { return request.done; });
        error = request.error;
        return request.pid;
    }

  private:
    struct Request {
        const ChildPlan* plan;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    // The spawner of this process, started on first use. Never destroyed: its thread runs until
    // the process ends. A child made by fork() (not exec) gets its own.
    static Spawner& current() {
        static std::mutex starting;
        static Spawner* spawner = nullptr;
        std::lock_guard lock(starting);
        if (spawner == nullptr || spawner->owner_ != ::getpid()) {
            auto* fresh = new Spawner();
            sigset_t all;
            sigfillset(&all);
            sigset_t previous;
            pthread_sigmask(SIG_SETMASK, &all, &previous);
            try {
                std::thread([fresh] { fresh->run(); }).detach();
            } catch (...) {
                pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                delete fresh;
                throw;
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            spawner = fresh;
        }
        return *spawner;
    }

    [[noreturn]] void run() {
        for (;;) {
            Request* request = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !queue_.empty(); });
                request = queue_.front();
                queue_.pop_front();
            }
            int error = 0;
            const pid_t pid = launch(*request->plan, error);
            std::lock_guard lock(mutex_);
            request->pid = pid;
            request->error = error;
            request->done = true;
            changed_.notify_all();
        }
    }

    static pid_t launch(const ChildPlan& plan, int& error) {
        Pipe report = makePipe();
        if (!report.read || !report.write) {
            error = errno;
            return -1;
        }
        const pid_t pid = forkChild(plan, report.write.get());
        if (pid < 0) {
            error = errno;
            return -1;
        }
        report.write.reset();
        int childError = 0;
        ssize_t count;
        do {
            count = ::read(report.read.get(), &childError, sizeof childError);
        } while (count < 0 && errno == EINTR);
        if (count <= 0) return pid; // exec closed the pipe
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        error = count == sizeof childError ? childError : EIO;
        return -1;
    }

    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request*> queue_;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

ChildProcess::LaunchError::LaunchError(const std::string& executable, int error)
    : VellError("Could not start " + executable + ": " + std::strerror(error)), error_(error) {}

struct ChildProcess::State {
    pid_t pid = -1;
    FileDescriptor pidfd;
    FileDescriptor wakeup; // eventfd that tells the watcher to stop
    mutable std::mutex mutex;
    std::optional<Termination> termination;
    TerminationHandler handler;
    bool destroying = false;
    // Set once the constructor has stored the watcher thread, so a handler that destroys the
    // ChildProcess finds it complete.
    bool published = false;
    std::condition_variable publishedChanged;
    std::thread::id watcherId;

    // Reaps the child if it has exited, without blocking. Caller holds `mutex`.
    bool tryReapLocked() {
        if (termination) return true;
        siginfo_t info{};
        int result;
        do {
            result = waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            // ECHILD: reaped by someone else (SIGCHLD ignored); the child is gone either way.
            if (errno == ECHILD) termination = Termination{Termination::Reason::exit, -1};
            return termination.has_value();
        }
        if (info.si_pid == 0) return false;
        record(info);
        return true;
    }

    void record(const siginfo_t& info) {
        if (info.si_code == CLD_EXITED) {
            termination = Termination{Termination::Reason::exit, info.si_status};
        } else {
            termination = Termination{Termination::Reason::uncaughtSignal, info.si_status};
        }
    }

    void killLocked() const noexcept {
        if (!termination) sendSignal(pidfd.get(), SIGKILL);
    }

    static void watch(const std::shared_ptr<State>& state) {
        {
            std::unique_lock lock(state->mutex);
            state->watcherId = std::this_thread::get_id();
            state->publishedChanged.wait(lock, [&] { return state->published; });
        }
        pollfd fds[2] = {{state->pidfd.get(), POLLIN, 0}, {state->wakeup.get(), POLLIN, 0}};
        for (;;) {
            fds[0].revents = fds[1].revents = 0;
            const int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;

            TerminationHandler handler;
            Termination termination{};
            bool reaped = false;
            {
                std::lock_guard lock(state->mutex);
                reaped = state->tryReapLocked();
                if (reaped) {
                    if (state->destroying) return;
                    handler = std::move(state->handler);
                    state->handler = nullptr;
                    termination = *state->termination;
                }
            }
            if (!reaped) {
                // Readable but not yet reapable: should not happen; avoid spinning.
                poll(nullptr, 0, 10);
                continue;
            }
            if (!handler) return;
            try {
                handler(termination);
            } catch (...) {
                // A handler has no one to report to on this thread.
            }
            return;
        }
    }
};

ChildProcess::ChildProcess(Options options) : state_(std::make_shared<State>()) {
    Pipe inputPipe;
    Pipe outputPipe;
    if (options.pipeStandardInput) {
        inputPipe = makePipe();
        if (!inputPipe.read || !inputPipe.write) throw LaunchError(options.executable, errno);
    }
    if (options.pipeStandardOutput) {
        outputPipe = makePipe();
        if (!outputPipe.read || !outputPipe.write) throw LaunchError(options.executable, errno);
    }

    // One descriptor on the null device serves every stream that is not piped.
    FileDescriptor nullDevice(aboveStandardDescriptors(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!nullDevice) throw LaunchError(options.executable, errno);

    std::vector<std::string> argumentStrings;
    argumentStrings.reserve(options.arguments.size() + 1);
    argumentStrings.push_back(options.executable);
    argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
    auto argv = pointers(argumentStrings);
    std::vector<char*> envp;
    if (options.environment) envp = pointers(*options.environment);

    ChildPlan plan{};
    plan.path = options.executable.c_str();
    plan.argv = argv.data();
    plan.envp = options.environment ? envp.data() : environ;
    plan.input = inputPipe.read ? inputPipe.read.get() : nullDevice.get();
    plan.output = outputPipe.write ? outputPipe.write.get() : nullDevice.get();
    plan.error = nullDevice.get();
    plan.parent = ::getpid();
    rlimit descriptors{};
    plan.descriptorLimit =
        getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
            ? static_cast<long>(descriptors.rlim_cur)
            : 65536;

    int spawnError = 0;
    pid_t pid = -1;
    try {
        pid = Spawner::spawn(plan, spawnError);
    } catch (const std::system_error& error) {
        throw LaunchError(options.executable, error.code().value());
    }
    if (pid < 0) throw LaunchError(options.executable, spawnError);

    // The child is unreaped until we reap it, so its pid cannot have been reused yet.
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw LaunchError(options.executable, error);
    }
    state_->pid = pid;
    state_->pidfd.reset(pidfd);
    stdin_ = std::move(inputPipe.write);
    stdout_ = std::move(outputPipe.read);
    // The child's ends close here, so end of file reaches us when the child exits.

    if (options.onTermination) {
        state_->handler = std::move(options.onTermination);
        state_->wakeup.reset(eventfd(0, EFD_CLOEXEC));
        if (!state_->wakeup) {
            const int error = errno;
            state_->killLocked();
            waitForExit(uptimeNow() + kDestroyReapSeconds);
            throw LaunchError(options.executable, error);
        }
        try {
            watcher_ = std::thread([state = state_] { State::watch(state); });
        } catch (const std::system_error& error) {
            state_->killLocked();
            waitForExit(uptimeNow() + kDestroyReapSeconds);
            throw LaunchError(options.executable, error.code().value());
        }
        std::lock_guard lock(state_->mutex);
        state_->published = true;
        state_->publishedChanged.notify_all();
    }
}

ChildProcess::~ChildProcess() {
    bool onWatcher = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->destroying = true;
        onWatcher = state_->watcherId == std::this_thread::get_id();
    }
    if (watcher_.joinable()) {
        if (onWatcher) {
            // The termination handler is destroying us: the child is already reaped, and the
            // watcher thread ends on its own once the handler returns.
            watcher_.detach();
        } else {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(state_->wakeup.get(), &one, sizeof one);
            watcher_.join();
        }
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->termination) return;
        state_->killLocked();
    }
    if (waitForExit(uptimeNow() + kDestroyReapSeconds)) return;
    // Stuck in the kernel (uninterruptible sleep): reap it whenever it finally goes.
    std::thread([state = state_] {
        siginfo_t info{};
        while (waitid(P_PIDFD, static_cast<id_t>(state->pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
        }
    }).detach();
}

pid_t ChildProcess::pid() const noexcept {
    return state_->pid;
}

int ChildProcess::pidfd() const noexcept {
    return state_->pidfd.get();
}

bool ChildProcess::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->tryReapLocked();
}

void ChildProcess::kill() const noexcept {
    std::lock_guard lock(state_->mutex);
    state_->killLocked();
}

std::optional<ChildProcess::Termination> ChildProcess::waitForExit(double deadline,
                                                                   std::stop_token stop) const {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->tryReapLocked()) return state_->termination;
        }
        if (stop.stop_requested()) throw CancellationError();
        const double remaining = deadline - uptimeNow();
        if (remaining <= 0) return std::nullopt;
        // Slices of at most 100 ms so a stop request is noticed promptly.
        const int timeout = static_cast<int>(std::min(remaining * 1000.0 + 1.0, 100.0));
        pollfd fd{state_->pidfd.get(), POLLIN, 0};
        poll(&fd, 1, timeout);
    }
}

std::optional<ChildProcess::Termination> ChildProcess::termination() const {
    std::lock_guard lock(state_->mutex);
    return state_->termination;
}

} // namespace vell
