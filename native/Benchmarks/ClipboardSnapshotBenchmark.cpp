// A 2 MiB clipboard in one target, whole and by INCR: the worker from spawn to decoded snapshot
// line, against the floor of what it has to do, a bare in-process Xlib read of the same target
// plus the spawn of a trivial program. Needs DISPLAY (scripts/test-x11 provides one); the owner is
// the tests' scripted selection owner.
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"
#include "Protocols/ClipboardSnapshot.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both benchmarks compare what they received with this one size, and the owner is told to serve
// exactly this much. It is the snapshot's own limit, so a larger payload would no longer fit what
// a snapshot may carry.
constexpr std::size_t kSize = vell::ClipboardSnapshot::maximumBytes;

// The scripted owner serving "blob" on its own selection until the benchmark ends.
struct Owner {
    std::string selection;
    std::unique_ptr<vell::ChildProcess> process;
};

// Index 0 holds the whole-transfer owner and index 1 the INCR one, each started at first use and
// kept for later calls. Process is null if the start failed, so callers must test it before use;
// the next call then tries again.
Owner& owner(bool incremental) {
    static Owner owners[2];
    Owner& owner = owners[incremental ? 1 : 0];
    if (!owner.process) {
        // The process ID keeps two runs on the same display from claiming one selection name.
        owner.selection =
            std::string("VELL_BENCH_") + (incremental ? "INCR_" : "WHOLE_") + std::to_string(getpid());
        vell::ChildProcess::Options options;
        options.executable = std::string(VELL_TEST_BIN_DIR) + "/ScriptedSelectionOwner";
        options.arguments = {owner.selection, incremental ? "blob=incr:" + std::to_string(kSize) + ":262144"
                                                          : "blob=bytes:" + std::to_string(kSize)};
        options.pipeStandardInput = true;
        options.pipeStandardOutput = true;
        owner.process = std::make_unique<vell::ChildProcess>(std::move(options));
        vell::WorkerPipeIO::configure(owner.process->standardOutput());
        vell::WorkerLineReader reader(owner.process->standardOutput());
        // Waiting for the ready line here, before a caller enters its loop, keeps the owner's
        // startup out of the timings. Any other answer drops the process.
        if (reader.readLine(vell::uptimeNow() + 30, 64) != "ready") owner.process.reset();
    }
    return owner;
}

void WorkerSnapshot(benchmark::State& state) {
    const Owner& served = owner(state.range(0) != 0);
    if (!served.process) return state.SkipWithError("no selection owner (is DISPLAY set?)");
    for (auto _ : state) {
        // A fresh worker per iteration puts the spawn, the transfer, the decoding and the exit
        // inside the timed region.
        vell::ChildProcess::Options options;
        options.executable = std::string(VELL_APP_DIR) + "/bin/VellNativeClipboardWorker";
        options.arguments = {served.selection};
        options.pipeStandardOutput = true;
        vell::ChildProcess worker(std::move(options));
        vell::WorkerPipeIO::configure(worker.standardOutput());
        vell::WorkerLineReader reader(worker.standardOutput());
        const auto snapshot = vell::ClipboardSnapshot::decode(
            reader.readLine(vell::uptimeNow() + 10, vell::ClipboardSnapshot::maximumWireBytes));
        // The item count is tested first because items[0] needs an item. SkipWithError does not
        // leave the loop by itself, hence the return.
        if (snapshot.items.size() != 1 || snapshot.items[0].values.at("blob").size() != kSize) {
            return state.SkipWithError("wrong snapshot");
        }
        worker.waitForExit(vell::uptimeNow() + 10);
    }
}

// Converts "blob" and takes its bytes, following INCR; no limits, no change watch, no encoding.
std::size_t bareRead(Display* display, Window window, Atom selection) {
    const Atom target = XInternAtom(display, "blob", False);
    const Atom property = XInternAtom(display, "BENCH_DATA", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    XConvertSelection(display, selection, target, property, window, CurrentTime);
    XEvent event;
    // The owner stores the property before it sends SelectionNotify, so a PropertyNotify may come
    // first and is dropped here.
    do {
        XNextEvent(display, &event);
    } while (event.type != SelectionNotify);
    std::vector<unsigned char> bytes;
    auto take = [&](Atom& type) {
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        // The length counts 32-bit units, so kSize leaves room for four times the payload and one
        // call reads it all. True deletes the property after the read; under INCR that deletion
        // asks the owner for the next chunk.
        XGetWindowProperty(display, window, property, 0, static_cast<long>(kSize), True, AnyPropertyType,
                           &type, &format, &count, &after, &raw);
        // An INCR property announces a transfer and holds no payload, so its content is left out.
        if (type != incr) bytes.insert(bytes.end(), raw, raw + count);
        XFree(raw);
        return count;
    };
    Atom type = None;
    take(type);
    if (type == incr) {
        for (;;) {
            do {
                // Deleting the property raises PropertyNotify too, with state PropertyDelete.
                // Reading on that event would find no data and look like the end of the transfer.
                XNextEvent(display, &event);
            } while (event.type != PropertyNotify || event.xproperty.state != PropertyNewValue);
            // A chunk of length zero marks the end of an INCR transfer.
            if (take(type) == 0) break;
        }
    }
    return bytes.size();
}

void BareReadAndTrivialSpawn(benchmark::State& state) {
    const Owner& served = owner(state.range(0) != 0);
    if (!served.process) return state.SkipWithError("no selection owner (is DISPLAY set?)");
    for (auto _ : state) {
        vell::ChildProcess::Options options;
        options.executable = "/bin/true";
        vell::ChildProcess trivial(std::move(options));
        // The spawn finishes before the read starts, so the measured time is the sum of the two.
        trivial.waitForExit(vell::uptimeNow() + 10);

        Display* display = XOpenDisplay(nullptr);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        // This must come before the conversion: without the mask no PropertyNotify arrives and an
        // INCR read would block in XNextEvent.
        XSelectInput(display, window, PropertyChangeMask);
        const std::size_t size =
            bareRead(display, window, XInternAtom(display, served.selection.c_str(), False));
        // Closing the connection also destroys the window, and doing it before the size check
        // covers the error path.
        XCloseDisplay(display);
        if (size != kSize) return state.SkipWithError("wrong size");
    }
}

// Real time is needed because much of the work happens in other processes, which this process's
// CPU time would miss.
BENCHMARK(WorkerSnapshot)->ArgName("incr")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareReadAndTrivialSpawn)
    ->ArgName("incr")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // A write to a pipe whose reader has exited then fails with an error instead of ending the
    // benchmark.
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
