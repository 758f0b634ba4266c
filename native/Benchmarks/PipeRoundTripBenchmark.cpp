// One request/response line round trip to a child process over its pipes, through the same
// framing the worker clients use. The peer is the echo mode of the test pipe peer.
#include "BriefRun.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Launches the peer and configures both pipe ends before the loop, so process start stays out of
// the timing. One reader serves all rounds, and each round writes the same line and waits for its
// echo before the next begins.
void PipeRoundTrip(benchmark::State& state) {
    vell::ChildProcess::Options options;
    options.executable = std::string(VELL_TEST_BIN_DIR) + "/VellPipePeer";
    options.arguments = {"echo"};
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    vell::ChildProcess peer(std::move(options));
    vell::WorkerPipeIO::configure(peer.standardInput());
    vell::WorkerPipeIO::configure(peer.standardOutput());
    vell::WorkerLineReader reader(peer.standardOutput());

    const std::string request =
        R"({"type":"ping","version":1,"session":"0F6C1C7E-3C43-4C36-9D6B-2B8E3F0C9A11"})";
    // The newline ends the line on the pipe only. The echo is compared with request, which lacks
    // it.
    const std::string line = request + "\n";
    for (auto _ : state) {
        // A fresh deadline each round gives the write and the read two seconds between them,
        // however long the whole run lasts.
        const double deadline = vell::uptimeNow() + 2.0;
        vell::WorkerPipeIO::write(line, peer.standardInput(), deadline);
        auto response = reader.readLine(deadline, 262'144);
        benchmark::DoNotOptimize(response);
        if (response != request) {
            state.SkipWithError("echo mismatch");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            break;
        }
    }
}
BENCHMARK(PipeRoundTrip)
    ->Repetitions(vell::bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
