// One snapshot of a text clipboard through the snapshot client and the real worker, from the
// worker's start to the decoded snapshot (target: median under 20 ms). This process owns the text
// and answers the worker from the same main loop that drives the call, as the application does.
// Needs DISPLAY (scripts/test-x11 provides one).
#include "BriefRun.hpp"
#include "Base/Async/MainExecutor.hpp"
#include "Base/Signals.hpp"
#include "Delivery/NativeClipboardSnapshotClient.hpp"
#include "Clipboard/PasteboardWriter.hpp"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <string>
#include <unistd.h>

namespace {

void TextSnapshot(benchmark::State& state) {
    std::unique_ptr<vell::PasteboardWriter> pasteboard;
    const std::string selection = "VELL_BENCH_SNAPSHOT_" + std::to_string(getpid());
    try {
        pasteboard = vell::PasteboardWriter::open(selection);
    } catch (const std::exception&) {
        return state.SkipWithError("no X display (is DISPLAY set?)");
    }
    if (!pasteboard->writeText("A dictated sentence of ordinary length, ready to paste.")) {
        return state.SkipWithError("the selection could not be taken");
    }
    GMainContext* context = g_main_context_new();
    pasteboard->attach(context);
    {
        vell::MainExecutor executor(context);
        const vell::NativeClipboardSnapshotClient client(std::string(VELL_APP_DIR) +
                                                         "/bin/VellNativeClipboardWorker");
        for (auto _ : state) {
            auto call = client.snapshot(selection);
            spawn(executor, call);
            while (!call.isDone())
                g_main_context_iteration(context, TRUE);
            const auto snapshot = call.result();
            if (!snapshot || snapshot->items.size() != 1) return state.SkipWithError("no snapshot");
        }
    }
    pasteboard.reset();
    g_main_context_unref(context);
}

BENCHMARK(TextSnapshot)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vell::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
