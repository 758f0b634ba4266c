#include "Base/ChildProcess.hpp"

#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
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

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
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

    SpawnSetup setup;
    auto& actions = setup.actions;
    if (inputPipe.read) {
        posix_spawn_file_actions_adddup2(&actions, inputPipe.read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (outputPipe.write) {
        posix_spawn_file_actions_adddup2(&actions, outputPipe.write.get(), STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours reaches the child, close-on-exec or not (descriptors opened by libraries
    // without O_CLOEXEC, or by other threads racing this spawn).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // This process ignores SIGPIPE; the child starts with the default action and nothing blocked.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &emptyMask);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentStrings;
    argumentStrings.reserve(options.arguments.size() + 1);
    argumentStrings.push_back(options.executable);
    argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
    auto argv = pointers(argumentStrings);
    std::vector<char*> envp;
    if (options.environment) envp = pointers(*options.environment);
    char* const* environment = options.environment ? envp.data() : environ;

    pid_t pid = -1;
    const int spawnError =
        posix_spawn(&pid, options.executable.c_str(), &actions, &setup.attributes, argv.data(), environment);
    if (spawnError != 0) throw LaunchError(options.executable, spawnError);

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
