// The capture worker's processor share while it streams a live source: the worker captures the
// test server's null-sink monitor (44.1 kHz stereo, named by UID) while espeak-ng speech plays
// into the sink in a loop, and the application's side reads every event. The CPU time is the
// reaped worker's (getrusage of children, taken with nothing else reaped in between), over the
// wall time from "start" to its exit. Target for the direct backend: under 1 % of one core.
// The anchor runs beside it over the same time: the sound server's own parecord recording the
// same monitor at 16 kHz mono into /dev/null (anchor_* counters; ratio = worker / anchor).
// Context switches are the worker's, all threads, a second.
// Needs PULSE_SERVER (run under scripts/test-pulseaudio) and espeak-ng, paplay and parecord.
// VELL_BENCH_CAPTURE_SECONDS sets the capture length (default 60); VELL_BENCH_AUDIO_WORKER names
// another worker executable, to hold an earlier build against the same anchor;
// VELL_BENCH_AUDIO_WORKER_BESIDE names one that captures at the same time as the first (beside_*
// counters), so two builds meet the same machine noise, which sways single runs by 2x here.
#include "BriefRun.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"
#include "Base/Uuid.hpp"
#include "Protocols/AudioWorkerCommand.hpp"
#include "Protocols/AudioWorkerEvent.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Support/PulseTestServer.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace vell;

double captureSeconds() {
    const char* value = std::getenv("VELL_BENCH_CAPTURE_SECONDS");
    return value ? std::atof(value) : vell::bench::sized(60.0, 2.0);
}

struct ChildrenUsage {
    double cpuSeconds = 0;
    double contextSwitches = 0;
};

ChildrenUsage childrenUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
            static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// One worker capturing the monitor; its events are read on the caller's thread, so two workers
// can capture at once from two threads.
class CaptureWorker {
  public:
    CaptureWorker(const std::string& executable, bool direct)
        : process_({executable,
                    {direct ? "--direct-core-audio" : "--av-audio-engine"},
                    std::nullopt,
                    true,
                    true,
                    {}}),
          reader_(process_.standardOutput()) {
        WorkerPipeIO::configure(process_.standardInput());
        WorkerPipeIO::configure(process_.standardOutput());
    }

    // Starts a capture, reads its events until `until`, stops it and reads up to "stopped".
    // Returns the failure, if any.
    std::optional<std::string> capture(double until) {
        try {
            send("start");
            while (uptimeNow() < until) {
                const auto event = AudioWorkerEvent::decode(reader_.readLine(
                    until + 5, static_cast<std::int64_t>(AudioWorkerEvent::maximumLineBytes)));
                if (event.kind == AudioWorkerEvent::kindAudio) ++chunks;
                if (event.kind == AudioWorkerEvent::kindFailed) return "capture failed";
            }
            send("stop");
            while (AudioWorkerEvent::decode(reader_.readLine(uptimeNow() + 5, 262'144)).kind !=
                   AudioWorkerEvent::kindStopped) {
            }
        } catch (const std::exception& error) {
            return error.what();
        }
        return std::nullopt;
    }

    void shutdown() {
        send("shutdown");
        process_.waitForExit(uptimeNow() + 10);
    }

    std::uint64_t chunks = 0;

  private:
    void send(const std::string& action) {
        WorkerPipeIO::write(
            AudioWorkerCommand(action, session_, std::nullopt, "vell_test_sink.monitor", epoch_).encode() +
                "\n",
            process_.standardInput(), uptimeNow() + 5);
    }

    ChildProcess process_;
    WorkerLineReader reader_;
    Uuid epoch_ = Uuid::random(), session_ = Uuid::random();
};

void CaptureMonitor(benchmark::State& state) {
    if (test::sharedServer().empty()) return state.SkipWithError(test::missingServerMessage);
    const bool direct = state.range(0) == 0;
    state.SetLabel(direct ? "direct" : "engine");
    test::TemporaryFolder folder;
    const std::string speech = (folder.path() / "speech.wav").string();
    if (test::runProgram(
            "/usr/bin/espeak-ng",
            {"-w", speech, "Every dictated sentence travels through the capture worker as audio."})
            .status != 0)
        return state.SkipWithError("espeak-ng failed");
    const char* otherWorker = std::getenv("VELL_BENCH_AUDIO_WORKER");
    const char* besideWorker = std::getenv("VELL_BENCH_AUDIO_WORKER_BESIDE");

    for (auto _ : state) {
        const double anchorStarted = uptimeNow();
        ChildProcess anchor({"/usr/bin/parecord",
                             {"--device=vell_test_sink.monitor", "--rate=16000", "--channels=1",
                              "--format=s16le", "--raw", "/dev/null"},
                             std::nullopt,
                             false,
                             false,
                             {}});
        std::atomic<bool> playing = true;
        std::thread player([&] {
            while (playing)
                test::runProgram("/usr/bin/paplay", {"-d", "vell_test_sink", speech});
        });
        CaptureWorker worker(otherWorker ? std::string(otherWorker)
                                         : std::string(VELL_APP_DIR) + "/bin/VellNativeAudioWorker",
                             direct);
        std::optional<CaptureWorker> beside;
        if (besideWorker) beside.emplace(besideWorker, direct);
        const double started = uptimeNow();
        const double until = started + captureSeconds();
        std::optional<std::string> besideFailure;
        std::thread besideCapture;
        if (beside) besideCapture = std::thread([&] { besideFailure = beside->capture(until); });
        std::optional<std::string> failure = worker.capture(until);
        if (besideCapture.joinable()) besideCapture.join();
        playing = false;
        player.join();
        if (failure || besideFailure)
            return state.SkipWithError((failure ? *failure : *besideFailure).c_str());
        // Each child's usage is what reaping it adds; nothing else is reaped in between.
        const ChildrenUsage before = childrenUsage();
        worker.shutdown();
        const ChildrenUsage workerEnd = childrenUsage();
        const double wall = uptimeNow() - started;
        ChildrenUsage besideEnd = workerEnd;
        double besideWall = 0;
        if (beside) {
            beside->shutdown();
            besideEnd = childrenUsage();
            besideWall = uptimeNow() - started;
        }
        anchor.kill();
        anchor.waitForExit(uptimeNow() + 10);
        const ChildrenUsage anchorEnd = childrenUsage();
        const double anchorWall = uptimeNow() - anchorStarted;
        const double cpu = workerEnd.cpuSeconds - before.cpuSeconds;
        const double anchorCPU = anchorEnd.cpuSeconds - besideEnd.cpuSeconds;
        const double anchorShare = anchorCPU / anchorWall;
        state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
        state.counters["cpu_seconds"] = cpu;
        state.counters["switches_per_second"] = (workerEnd.contextSwitches - before.contextSwitches) / wall;
        state.counters["anchor_cpu_share_percent"] = 100.0 * anchorShare;
        state.counters["anchor_switches_per_second"] =
            (anchorEnd.contextSwitches - besideEnd.contextSwitches) / anchorWall;
        state.counters["ratio_to_anchor"] = anchorCPU > 0 ? (cpu / wall) / anchorShare : 0.0;
        state.counters["audio_events"] = static_cast<double>(worker.chunks);
        if (beside) {
            const double besideCPU = besideEnd.cpuSeconds - workerEnd.cpuSeconds;
            state.counters["beside_cpu_share_percent"] = 100.0 * besideCPU / besideWall;
            state.counters["beside_switches_per_second"] =
                (besideEnd.contextSwitches - workerEnd.contextSwitches) / besideWall;
            state.counters["beside_ratio_to_anchor"] =
                anchorCPU > 0 ? (besideCPU / besideWall) / anchorShare : 0.0;
            state.counters["beside_audio_events"] = static_cast<double>(beside->chunks);
        }
    }
}

BENCHMARK(CaptureMonitor)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
