#pragma once

#include "Base/FileDescriptor.hpp"
#include "Base/VellError.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vell {

// A child process started from an argument list (never through a shell), by vfork and exec.
// The child gets the chosen pipes as stdin/stdout (else /dev/null), /dev/null as stderr, no other
// descriptor of ours, SIGPIPE at its default action and an empty signal mask. It gets SIGKILL when
// this process ends, however it ends (a crash or SIGKILL too), so no child outlives us; a child
// whose start raced our end sees that we are gone and exits before exec. Every child is started
// from one thread of ours that lives as long as the process (the kernel ties the death signal to
// the thread that started the child).
// Signals go through a pidfd, so a pid that was reaped and reused is never hit. Only this child is
// ever reaped (waitid on its pidfd), never children started elsewhere. The process must not ignore
// SIGCHLD (that makes the kernel reap children behind our back).
class ChildProcess {
  public:
    struct Termination {
        enum class Reason { exit, uncaughtSignal };
        Reason reason;
        // The exit code, or the number of the signal that ended the child. -1 with Reason::exit
        // when the child was reaped by someone else, so its status is unknown.
        int status;
        friend bool operator==(const Termination&, const Termination&) = default;
    };
    // Runs on the watcher thread; may destroy the ChildProcess. It can run as soon as the constructor
    // returns, before the caller has stored the object: an owner that stores it and reads it from
    // the handler does both under one lock. Exceptions are swallowed.
    using TerminationHandler = std::function<void(Termination)>;

    struct Options {
        std::string executable;             // path of the program; PATH is not searched
        std::vector<std::string> arguments; // after argv[0], which is `executable`
        // "NAME=value" entries; absent: the child inherits this process's environment unchanged.
        std::optional<std::vector<std::string>> environment;
        bool pipeStandardInput = false;
        bool pipeStandardOutput = false;
        // Called once, after the child has exited and was reaped, unless destruction began first.
        TerminationHandler onTermination;
    };

    class LaunchError : public VellError {
      public:
        LaunchError(const std::string& executable, int error);
        int error() const noexcept { return error_; } // errno of the failed step
      private:
        int error_;
    };

    // Starts the child; throws LaunchError when it cannot be started (missing program, no rights,
    // out of descriptors).
    explicit ChildProcess(Options options);
    // Kills and reaps a child that still runs. Waits at most a few seconds for the kernel to finish
    // it; a child stuck beyond that is reaped later by a detached thread.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept;
    int pidfd() const noexcept;

    // Our ends of the pipes (write end of the child's stdin, read end of its stdout), or -1 when
    // not piped or taken. They are close-on-exec and still blocking; WorkerPipeIO::configure them.
    int standardInput() const noexcept { return stdin_.get(); }
    int standardOutput() const noexcept { return stdout_.get(); }
    FileDescriptor takeStandardInput() noexcept { return std::move(stdin_); }
    FileDescriptor takeStandardOutput() noexcept { return std::move(stdout_); }

    // False once the child has exited; reaps it then. A /proc/<pid>/... read followed by
    // isRunning() == true was about this child: the pid cannot be reused before we reap it.
    bool isRunning() const;
    // SIGKILL through the pidfd; does nothing once the child has been reaped.
    void kill() const noexcept;
    // Waits until the child exits (and reaps it) or the uptime deadline passes (nullopt).
    // Throws CancellationError when `stop` is requested.
    std::optional<Termination> waitForExit(double deadline, std::stop_token stop = {}) const;
    // How the child ended, once it has been reaped.
    std::optional<Termination> termination() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    FileDescriptor stdin_;
    FileDescriptor stdout_;
    std::thread watcher_;
};

} // namespace vell
