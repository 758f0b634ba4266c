// Who read the clipboard after the paste keys, where the compositor named the focused window's
// process: the verdict looks at that process and at the processes started since the text was
// written only, however many descriptors the user's other programs hold. Twenty processes hold
// 500 descriptors each (10,000 in all). The cases:
// - the destination's own read, where it holds 40 descriptors and where it holds 5,000 (a browser
//   may hold thousands);
// - a read by a program that polls (it ran before the write), beside either destination;
// - a read by a process started since the write that is not the destination's;
// - a read whose reader cannot be found (its end is held by no process we may look at);
// - the destination's read and a poller's with 60 processes started since the write;
// - beside them, the look through every process that a reader unknown to us takes.
#include "Clipboard/PipeReaders.hpp"

#include "Base/Clock.hpp"
#include "Base/ProcessStart.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// The text was written at this moment: the last process id and the time then, less the slack the
// clipboard allows for start times counted in clock ticks.
struct Written {
    pid_t last = vell::lastProcessId();
    double at = vell::continuousNow() - 0.03;
};

// Processes of the benchmark's own that wait until they are let go.
class Processes {
  public:
    Processes() {
        if (::pipe2(hold_, O_CLOEXEC) != 0) std::abort();
    }
    ~Processes() {
        ::close(hold_[1]);
        for (const pid_t child : children_)
            ::waitpid(child, nullptr, 0);
        ::close(hold_[0]);
    }
    Processes(const Processes&) = delete;
    Processes& operator=(const Processes&) = delete;

    // A child that keeps `descriptors` open and then `reading` (where given) until let go, as a
    // program reads through a pipe it makes after its other descriptors: the reading end is its
    // last, the worst case of a look through them. Back once it holds them all.
    vell::RunningProcess start(int reading, int descriptors) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
        const pid_t child = ::fork();
        if (child < 0) std::abort();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            char opened = descriptorsOpened(descriptors) ? 1 : 0;
            if (reading >= 0) {
                const int last = ::fcntl(reading, F_DUPFD, descriptors + 3);
                if (last < 0) opened = 0;
                ::close(reading);
            }
            (void)::write(ready[1], &opened, 1);
            ::close(ready[1]);
            ::close(hold_[1]);
            char byte;
            while (::read(hold_[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char opened = 0;
        if (::read(ready[0], &opened, 1) != 1 || opened != 1) std::abort();
        ::close(ready[0]);
        children_.push_back(child);
        return {child, vell::processStartTime(child).value_or(0)};
    }

  private:
    static bool descriptorsOpened(int descriptors) {
        for (int opened = 0; opened < descriptors; ++opened)
            if (::open("/dev/null", O_RDONLY) < 0) return false;
        return true;
    }

    int hold_[2]{-1, -1};
    std::vector<pid_t> children_;
};

// A pipe whose reading end a process of `processes` holds; the writing end is ours.
struct Read {
    vell::RunningProcess reader;
    int pipe = -1;
};
Read startReading(Processes& processes, int descriptors) {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    Read read;
    read.reader = processes.start(ends[0], descriptors);
    ::close(ends[0]);
    read.pipe = ends[1];
    return read;
}

// The user's desk before the write: the other programs, a destination of 40 descriptors and one
// of 5,000, each reading a pipe, a program that polls, and a pipe that nobody we may look at reads.
class Desk {
  public:
    Desk() {
        for (int program = 0; program < 20; ++program)
            processes_.start(-1, 500);
        small_ = startReading(processes_, 40);
        large_ = startReading(processes_, 5000);
        poller_ = startReading(processes_, 10);
        int ends[2];
        if (::pipe(ends) != 0) std::abort();
        // Its reader has let go already: as where the reader runs as another user.
        ::close(ends[0]);
        unseen_ = ends[1];
    }

    const Read& destination(int descriptors) const { return descriptors > 40 ? large_ : small_; }
    const Read& poller() const { return poller_; }
    int unseenPipe() const { return unseen_; }
    Processes& processes() { return processes_; }

  private:
    Processes processes_;
    Read small_;
    Read large_;
    Read poller_;
    int unseen_ = -1;
};

Desk& desk() {
    static Desk shared;
    return shared;
}

// The verdict of `pipe`'s read after each write just before it: the destination's own read or not.
void verdicts(benchmark::State& state, int pipe, const vell::RunningProcess& destination, bool expected,
              const char* wrong) {
    for (auto _ : state) {
        // Each read follows its own write closely: taken again for each verdict, so that the
        // processes started since a write long ago are not measured instead.
        state.PauseTiming();
        const Written written;
        state.ResumeTiming();
        if (vell::readByProgram(pipe, destination, written.last, written.at) != expected) {
            state.SkipWithError(wrong);
            break;
        }
    }
}

void VerdictOnTheDestinationsRead(benchmark::State& state) {
    const Read& destination = desk().destination(static_cast<int>(state.range(0)));
    verdicts(state, destination.pipe, destination.reader, true, "the destination's read was not found");
}
BENCHMARK(VerdictOnTheDestinationsRead)
    ->ArgName("destination_descriptors")
    ->Arg(40)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);

void VerdictOnAPollersRead(benchmark::State& state) {
    const Read& destination = desk().destination(static_cast<int>(state.range(0)));
    verdicts(state, desk().poller().pipe, destination.reader, false,
             "the poller's read was taken for the paste");
}
BENCHMARK(VerdictOnAPollersRead)
    ->ArgName("destination_descriptors")
    ->Arg(40)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);

void VerdictOnAReaderNotFound(benchmark::State& state) {
    const Read& destination = desk().destination(static_cast<int>(state.range(0)));
    verdicts(state, desk().unseenPipe(), destination.reader, false,
             "a reader nobody holds was taken for the paste");
}
BENCHMARK(VerdictOnAReaderNotFound)
    ->ArgName("destination_descriptors")
    ->Arg(40)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);

// A process started since the write reads, and it is not the destination's: the text was written
// once before it started, and every verdict is on that write.
void VerdictOnANewProcessesRead(benchmark::State& state) {
    const Read& destination = desk().destination(static_cast<int>(state.range(0)));
    Processes late;
    const Written written;
    const Read reader = startReading(late, 10);
    for (auto _ : state) {
        if (vell::readByProgram(reader.pipe, destination.reader, written.last, written.at) != false) {
            state.SkipWithError("a new process's read was taken for the paste");
            break;
        }
    }
    ::close(reader.pipe);
}
BENCHMARK(VerdictOnANewProcessesRead)
    ->ArgName("destination_descriptors")
    ->Arg(40)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);

// 60 processes of 40 descriptors each started since the write (a busy desktop, a build): the
// destination's own read, and a read by a program that polls, which has the verdict look at them.
void VerdictWithProcessesStartedSinceTheWrite(benchmark::State& state) {
    const Read& destination = desk().destination(static_cast<int>(state.range(0)));
    Processes busy;
    const Written written;
    for (int process = 0; process < 60; ++process)
        busy.start(-1, 40);
    const bool polled = state.range(1) != 0;
    const int pipe = polled ? desk().poller().pipe : destination.pipe;
    for (auto _ : state) {
        if (vell::readByProgram(pipe, destination.reader, written.last, written.at) != !polled) {
            state.SkipWithError("the verdict was wrong");
            break;
        }
    }
}
BENCHMARK(VerdictWithProcessesStartedSinceTheWrite)
    ->ArgNames({"destination_descriptors", "poller"})
    ->Args({40, 0})
    ->Args({40, 1})
    ->Args({5000, 1})
    ->Unit(benchmark::kMicrosecond);

void LookThroughEveryProcess(benchmark::State& state) {
    for (auto _ : state) {
        const auto readers = vell::pipeReaders(desk().poller().pipe);
        if (readers.empty()) {
            state.SkipWithError("the poller was not found");
            break;
        }
    }
}
BENCHMARK(LookThroughEveryProcess)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
