// Who reads a paste: the processes holding a pipe's reading end, with real processes and pipes.

#include "Clipboard/PipeReaders.hpp"

#include "Base/Clock.hpp"
#include "Base/ProcessStart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace vell {
namespace {

// A child process that runs until the case ends, holding the reading end `readEnd` or not, and
// not dumpable where asked (then only a process with every privilege it has reads its
// descriptors, as for a program started with more privilege than ours).
class PipeHolder {
  public:
    PipeHolder(int readEnd, bool holds, bool dumpable) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!holds) ::close(readEnd);
            if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
            const char byte = 'x';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        if (pid_ > 0 && ::read(ready[0], &byte, 1) != 1) pid_ = -1;
        ::close(ready[0]);
    }
    ~PipeHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PipeHolder(const PipeHolder&) = delete;
    PipeHolder& operator=(const PipeHolder&) = delete;

    std::optional<RunningProcess> process() const {
        if (pid_ <= 0) return std::nullopt;
        const auto started = processStartTime(pid_);
        if (!started) return std::nullopt;
        return RunningProcess{pid_, *started};
    }

  private:
    pid_t pid_ = -1;
};

// Who looks at the descriptors: this test as it runs, a process of the same user without any
// privilege (root without its capabilities, as the application inside a compositor's user
// namespace is), or another user.
enum class Looker { asWeAre, withoutPrivileges, asAnotherUser };

// What readByProgram says of `program` and the pipe whose writing end is `fd`, asked in a child
// process that first becomes `looker`. 'y', 'n', or 'u' where it cannot be told.
char readByProgramAs(Looker looker, int fd, RunningProcess program) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return '?';
    const pid_t child = ::fork();
    if (child == 0) {
        if (looker == Looker::withoutPrivileges) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[2]{};
            if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
        }
        if (looker == Looker::asAnotherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // No helper: only processes with ids above the last one count as started since.
        const std::optional<bool> read = readByProgram(fd, program, lastProcessId(), continuousNow());
        const char verdict = !read ? 'u' : *read ? 'y' : 'n';
        ::_exit(::write(answer[1], &verdict, 1) == 1 ? 0 : 4);
    }
    ::close(answer[1]);
    char verdict = '?';
    if (child < 0 || ::read(answer[0], &verdict, 1) != 1) verdict = '?';
    ::close(answer[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return verdict;
}

// A program whose descriptors are closed to us may read the pipe or not: that cannot be told, and
// is never taken for "not read".
TEST(PipeReaders, AProgramWhoseDescriptorsAreClosedToUsIsUnknownNotUnread) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        Looker looker;
        bool holds;
        bool dumpable;
        char expected;
        bool rootOnly;
    };
    const std::vector<Case> cases{
        {"it reads", Looker::asWeAre, true, true, 'y', false},
        {"it does not read", Looker::asWeAre, false, true, 'n', false},
        {"not dumpable, reading", Looker::withoutPrivileges, true, false, 'u', false},
        {"not dumpable, not reading", Looker::withoutPrivileges, false, false, 'u', false},
        // The same user with privileges the looker lacks: /proc lists its descriptors, but none
        // of their links can be read.
        {"root with its capabilities, reading", Looker::withoutPrivileges, true, true, 'u', true},
        {"another user's, reading", Looker::asAnotherUser, true, true, 'u', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && !root) continue;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const PipeHolder holder(fds[0], c.holds, c.dumpable);
        ::close(fds[0]);
        const auto program = holder.process();
        ASSERT_TRUE(program);
        EXPECT_EQ(readByProgramAs(c.looker, fds[1], *program), c.expected);
        ::close(fds[1]);
    }
}

} // namespace
} // namespace vell
