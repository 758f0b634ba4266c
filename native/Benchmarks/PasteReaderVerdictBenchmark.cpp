// Who read the clipboard after the paste keys, where the compositor named the focused window's
// process: the verdict looks at that process and at the processes started since the text was
// written only, however many descriptors the user's other programs hold. Twenty processes hold 500 descriptors each (10,000 in all); the
// destination reads one pipe, a program that polls another. The look through every process that
// a reader unknown to us takes is measured beside it.
#include "Clipboard/PipeReaders.hpp"

#include "Base/Clock.hpp"
#include "Base/ProcessStart.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// Processes of the benchmark's own that wait until it ends: the desk's other programs, the
// destination and the poller.
class Desk {
  public:
    Desk() {
        if (::pipe2(hold_, O_CLOEXEC) != 0) std::abort();
        for (int program = 0; program < 20; ++program)
            start(-1, 500);
        int destination[2];
        if (::pipe(destination) != 0) std::abort();
        destination_ = start(destination[0], 40);
        ::close(destination[0]);
        destinationWrite_ = destination[1];
        int poller[2];
        if (::pipe(poller) != 0) std::abort();
        start(poller[0], 10);
        ::close(poller[0]);
        pollerWrite_ = poller[1];
    }
    ~Desk() {
        ::close(hold_[1]);
        for (const pid_t child : children_)
            ::waitpid(child, nullptr, 0);
        ::close(hold_[0]);
        ::close(destinationWrite_);
        ::close(pollerWrite_);
    }

    vell::RunningProcess destination() const {
        return {destination_, vell::processStartTime(destination_).value_or(0)};
    }
    int destinationPipe() const { return destinationWrite_; }
    int pollerPipe() const { return pollerWrite_; }

  private:
    // A child that keeps `reading` (where given) and `descriptors` others open until the desk ends.
    pid_t start(int reading, int descriptors) {
        const pid_t child = ::fork();
        if (child < 0) std::abort();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int opened = 0; opened < descriptors; ++opened)
                if (::open("/dev/null", O_RDONLY) < 0) break;
            ::close(hold_[1]);
            char byte;
            while (::read(hold_[0], &byte, 1) > 0) {
            }
            (void)reading;
            ::_exit(0);
        }
        children_.push_back(child);
        return child;
    }

    int hold_[2]{-1, -1};
    std::vector<pid_t> children_;
    pid_t destination_ = 0;
    int destinationWrite_ = -1;
    int pollerWrite_ = -1;
};

Desk& desk() {
    static Desk shared;
    return shared;
}

// The text was written just now: the last process id and the time then. Taken again for each
// verdict, as each read follows its own write closely: on a busy machine the processes started
// since a write long ago would be measured instead.
struct Written {
    pid_t last = vell::lastProcessId();
    double at = vell::continuousNow();
};

void VerdictOnTheDestinationsRead(benchmark::State& state) {
    const vell::RunningProcess destination = desk().destination();
    for (auto _ : state) {
        state.PauseTiming();
        const Written written;
        state.ResumeTiming();
        const bool paste = vell::readByProgram(desk().destinationPipe(), destination, written.last, written.at) == true;
        if (!paste) {
            state.SkipWithError("the destination's read was not found");
            break;
        }
    }
}
BENCHMARK(VerdictOnTheDestinationsRead)->Unit(benchmark::kMicrosecond);

void VerdictOnAPollersRead(benchmark::State& state) {
    const vell::RunningProcess destination = desk().destination();
    for (auto _ : state) {
        state.PauseTiming();
        const Written written;
        state.ResumeTiming();
        const bool paste = vell::readByProgram(desk().pollerPipe(), destination, written.last, written.at) == true;
        if (paste) {
            state.SkipWithError("the poller's read was taken for the paste");
            break;
        }
    }
}
BENCHMARK(VerdictOnAPollersRead)->Unit(benchmark::kMicrosecond);

void LookThroughEveryProcess(benchmark::State& state) {
    for (auto _ : state) {
        const auto readers = vell::pipeReaders(desk().pollerPipe());
        if (readers.empty()) {
            state.SkipWithError("the poller was not found");
            break;
        }
    }
}
BENCHMARK(LookThroughEveryProcess)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
