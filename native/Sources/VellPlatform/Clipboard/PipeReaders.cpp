#include "Clipboard/PipeReaders.hpp"

#include "Base/ProcessStart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

namespace {

// Up to 4 KiB of the file at `path` under the folder `folder`; empty when it cannot be read.
std::string readSmallFile(int folder, const char* path) {
    const int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(4096, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = ::read(fd, text.data() + length, text.size() - length);
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(length);
    return text;
}

// Whether descriptor `name` of the process, open on the pipe, is open for reading.
bool readsThrough(int processFolder, const char* name) {
    const std::string info = readSmallFile(processFolder, ("fdinfo/" + std::string(name)).c_str());
    const std::size_t at = info.find("flags:");
    if (at == std::string::npos) return false;
    const char* begin = info.data() + at + 6;
    const char* end = info.data() + info.size();
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    unsigned int flags = 0;
    if (std::from_chars(begin, end, flags, 8).ec != std::errc()) return false;
    return (flags & O_ACCMODE) != O_WRONLY;
}

} // namespace

std::optional<RunningProcess> runningSince(RunningProcess process, double time) {
    // A line of parents is short; the bound only guards against a loop of reused ids.
    for (int step = 0; step < 64 && process.started > time; ++step) {
        const std::optional<pid_t> parent = parentProcess(process.pid);
        if (!parent || *parent == 0) return std::nullopt;
        const std::optional<double> started = processStartTime(*parent);
        if (!started) return std::nullopt;
        process = {*parent, *started};
    }
    if (process.started > time) return std::nullopt;
    return process;
}

namespace {

// "pipe:[<inode>]", as a descriptor open on the pipe whose end is `fd` reads in /proc; empty
// when `fd` is not a pipe.
std::string pipeLinkOf(int fd) {
    struct stat pipe {};
    if (::fstat(fd, &pipe) != 0 || !S_ISFIFO(pipe.st_mode)) return {};
    return "pipe:[" + std::to_string(pipe.st_ino) + "]";
}

// Whether a call failed because the process's descriptors are closed to us: another user's, or a
// process with privileges we lack (a terminal started outside the compositor's user namespace).
bool closedToUs() {
    return errno == EACCES || errno == EPERM;
}

// The descriptors of the process whose /proc folder is `folder`, highest first: a reader makes its
// pipe just before it asks, so the pipe's end is mostly among its newest descriptors, and a program
// may hold thousands. None where they are closed to us; -1 in `listing` where it cannot be listed.
struct Descriptors {
    int folder = -1; // the process's "fd" folder
    std::vector<int> numbers;
    Descriptors() = default;
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() {
        if (folder >= 0) ::close(folder);
    }
};
std::optional<bool> listDescriptors(int processFolder, Descriptors& listed) {
    listed.folder = ::openat(processFolder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed.folder < 0) return closedToUs() ? std::nullopt : std::optional<bool>(false);
    const int copy = ::dup(listed.folder);
    DIR* descriptors = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (descriptors == nullptr) {
        if (copy >= 0) ::close(copy);
        return false;
    }
    while (const dirent* descriptor = ::readdir(descriptors)) {
        const std::string_view name = descriptor->d_name;
        int number = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), number).ptr == name.data() + name.size())
            listed.numbers.push_back(number);
    }
    ::closedir(descriptors);
    std::sort(listed.numbers.begin(), listed.numbers.end(), std::greater<>());
    return true;
}

// Whether one of the listed descriptors from `first` up to `end` (in the listing's order) is open
// for reading on the pipe that `target` names; none where their links are closed to us.
std::optional<bool> readsAmong(int processFolder, const Descriptors& listed, const std::string& target,
                               std::size_t first, std::size_t end) {
    char link[64];
    end = std::min(end, listed.numbers.size());
    for (std::size_t at = first; at < end; ++at) {
        const std::string name = std::to_string(listed.numbers[at]);
        const ssize_t length = ::readlinkat(listed.folder, name.c_str(), link, sizeof link);
        // The folder may be listed where its links cannot be read: then none of them can.
        if (length < 0 && closedToUs()) return std::nullopt;
        if (length != static_cast<ssize_t>(target.size()) || std::memcmp(link, target.data(), target.size()) != 0)
            continue;
        if (readsThrough(processFolder, name.c_str())) return true;
    }
    return false;
}

// Whether the process whose /proc folder is `folder` holds a descriptor open for reading on the
// pipe that `target` names; none where its descriptors are closed to us.
std::optional<bool> holdsReadingEnd(int folder, const std::string& target) {
    Descriptors listed;
    const std::optional<bool> listing = listDescriptors(folder, listed);
    if (listing != true) return listing;
    return readsAmong(folder, listed, target, 0, listed.numbers.size());
}

// The /proc folder of `process` while it is that process (not an id used again); -1 otherwise.
int openProcessFolder(const RunningProcess& process) {
    const int folder = ::open(("/proc/" + std::to_string(process.pid)).c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    if (processStartTime(process.pid) != std::optional<double>(process.started)) {
        ::close(folder);
        return -1;
    }
    return folder;
}

// One look through every process's descriptors.
std::vector<RunningProcess> lookForPipeReaders(int fd) {
    const std::string target = pipeLinkOf(fd);
    if (target.empty()) return {};
    std::vector<RunningProcess> readers;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return readers;
    const uid_t user = ::getuid();
    while (const dirent* process = ::readdir(processes)) {
        pid_t pid = 0;
        const std::string_view name = process->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size())
            continue;
        const int folder = ::openat(::dirfd(processes), process->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) continue;
        struct stat owner {};
        // Another user's descriptors are closed to us unless we are root; no need to try.
        if (user != 0 && (::fstat(folder, &owner) != 0 || owner.st_uid != user)) {
            ::close(folder);
            continue;
        }
        if (holdsReadingEnd(folder, target) == true)
            if (const std::optional<double> started = processStartTime(pid)) readers.push_back({pid, *started});
        ::close(folder);
    }
    ::closedir(processes);
    return readers;
}

} // namespace

pid_t lastProcessId() {
    // "load1 load5 load15 running/total last": the id most recently handed out.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    const std::string line = readSmallFile(proc, "loadavg");
    ::close(proc);
    const std::size_t at = line.find_last_of(' ');
    pid_t last = 0;
    if (at == std::string::npos) return 0;
    std::from_chars(line.data() + at + 1, line.data() + line.size(), last);
    return last;
}

std::vector<RunningProcess> processesStartedSince(pid_t last, double since) {
    static const double perSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Ids grow until they wrap: only greater ones are new, unless the ids wrapped meanwhile.
    const bool wrapped = last <= 0 || lastProcessId() < last;
    std::vector<RunningProcess> started;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return started;
    while (const dirent* process = ::readdir(processes)) {
        pid_t pid = 0;
        const std::string_view name = process->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size())
            continue;
        if (!wrapped && pid <= last) continue;
        const std::string line = readSmallFile(::dirfd(processes), (std::string(name) + "/stat").c_str());
        const std::optional<unsigned long long> ticks = procStatField(line, 22);
        if (!ticks) continue;
        const double at = static_cast<double>(*ticks) / perSecond;
        if (at >= since) started.push_back({pid, at});
    }
    ::closedir(processes);
    return started;
}

std::string pipeOf(int fd) {
    return pipeLinkOf(fd);
}

std::vector<RunningProcess> pipeReadersAmong(const std::string& pipe, const std::vector<RunningProcess>& processes) {
    std::vector<RunningProcess> readers;
    if (pipe.empty()) return readers;
    for (const RunningProcess& process : processes) {
        if (std::find(readers.begin(), readers.end(), process) != readers.end()) continue;
        const int folder = openProcessFolder(process);
        if (folder < 0) continue;
        if (holdsReadingEnd(folder, pipe) == true) readers.push_back(process);
        ::close(folder);
    }
    return readers;
}

std::vector<RunningProcess> pipeReadersAmong(int fd, const std::vector<RunningProcess>& processes) {
    return pipeReadersAmong(pipeLinkOf(fd), processes);
}

namespace {

// A process's descriptors as far as we may look at them: `seen` is true where they are listed,
// false where the process is gone (or its id is another's now), none where they are closed to us.
struct Looked {
    int folder = -1; // its /proc folder
    Descriptors listed;
    std::optional<bool> seen = false;
    bool helper = false; // started since the write by the program whose read is judged

    explicit Looked(const RunningProcess& process) {
        folder = ::open(("/proc/" + std::to_string(process.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            seen = closedToUs() ? std::nullopt : std::optional<bool>(false);
        else if (processStartTime(process.pid) == std::optional<double>(process.started))
            seen = listDescriptors(folder, listed);
    }
    Looked(const Looked&) = delete;
    Looked& operator=(const Looked&) = delete;
    ~Looked() {
        if (folder >= 0) ::close(folder);
    }

    // Whether it holds the reading end of `pipe` among its descriptors from `first` up to `end`
    // (in the listing's order); none where they are closed to us.
    std::optional<bool> holds(const std::string& pipe, std::size_t first = 0, std::size_t end = SIZE_MAX) const {
        if (seen != true) return seen;
        return readsAmong(folder, listed, pipe, first, end);
    }
};
using LookedAt = std::vector<std::unique_ptr<Looked>>;

// The processes started since the id `last` and the time `since`, each marked where `program` (as
// the ancestor that ran before) started it.
LookedAt lookAtStarted(const RunningProcess& program, pid_t last, double since) {
    LookedAt started;
    for (const RunningProcess& process : processesStartedSince(last, since)) {
        started.push_back(std::make_unique<Looked>(process));
        started.back()->helper = runningSince(process, since) == program;
    }
    return started;
}

std::size_t descriptorsOf(const LookedAt& processes) {
    std::size_t descriptors = 0;
    for (const auto& looked : processes)
        descriptors += looked->listed.numbers.size();
    return descriptors;
}

// A started process that holds the reading end is the reader: the program's helper, or another
// program's, for a pipe's end goes only to the children of the process that made it (a poller's
// new wl-paste is not the program's). None where none is seen holding it. `helpersOnly` where the
// program is known not to hold it: another's read would only say what is known.
std::optional<bool> startedReader(const LookedAt& started, const std::string& pipe, bool helpersOnly) {
    for (const auto& looked : started)
        if ((looked->helper || !helpersOnly) && looked->holds(pipe) == true) return looked->helper;
    return std::nullopt;
}

// A helper whose descriptors are closed to us may be the reader unseen.
bool helperClosedToUs(const LookedAt& started, const std::string& pipe) {
    return std::any_of(started.begin(), started.end(),
                       [&](const auto& looked) { return looked->helper && !looked->holds(pipe); });
}

} // namespace

std::optional<bool> readByProgram(int fd, RunningProcess program, pid_t last, double since) {
    const std::string pipe = pipeLinkOf(fd);
    if (pipe.empty()) return false;
    const Looked destination(program);
    // The program holding the reading end reads: its newest descriptors first, where the pipe it
    // made to read through mostly is.
    constexpr std::size_t newest = 8;
    std::optional<bool> programHolds = destination.holds(pipe, 0, newest);
    if (programHolds == true) return true;
    // Then the rest of its descriptors and the processes started since the write, the fewer
    // descriptors first: a program that polls with a new process at each read is told apart
    // without a look through the thousands of descriptors a destination may hold.
    const LookedAt started = lookAtStarted(program, last, since);
    const bool programFirst = descriptorsOf(started) >= destination.listed.numbers.size();
    if (programFirst && programHolds.has_value()) {
        programHolds = destination.holds(pipe, newest);
        if (programHolds == true) return true;
    }
    // A program whose descriptors are closed to us is not known not to hold it: a read by another's
    // started process is then the answer.
    if (const std::optional<bool> reader = startedReader(started, pipe, programFirst && programHolds == false))
        return *reader;
    if (!programFirst && programHolds.has_value()) {
        programHolds = destination.holds(pipe, newest);
        if (programHolds == true) return true;
    }
    // Nobody seen reading: unknown where the program or a helper of its may hold it unseen.
    if (!programHolds.has_value() || helperClosedToUs(started, pipe)) return std::nullopt;
    return false;
}

std::vector<RunningProcess> pipeReaders(int fd) {
    // The reader holds its end until it has read everything, but a process that hands it to a
    // helper it starts (a fork, then an exec) is not seen holding it for a moment: look again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<RunningProcess> readers = lookForPipeReaders(fd);
        if (!readers.empty()) return readers;
        ::usleep(1000);
    }
    return {};
}

} // namespace vell
