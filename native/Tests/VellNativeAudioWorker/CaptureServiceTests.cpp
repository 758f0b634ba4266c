// The capture service as the application meets it: the real worker executable over pipes, on
// pipe sources of the shared test server, every capture event also held against the
// application's own acceptance rule.

#include "Capture/ContinuousPCMResampler.hpp"
#include "Protocols/AudioWorkerCommand.hpp"
#include "Protocols/AudioWorkerEvent.hpp"
#include "Protocols/AudioWorkerEventGuard.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Support/PulseTestServer.hpp"
#include "VellAudioRing/VellHALCapture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <thread>

namespace vell {
namespace {

using namespace vell::test;
using Stage = AudioCaptureDiagnostic::Stage;
using Guard = AudioWorkerEventGuard;

const std::string kWorker = std::string(VELL_APP_DIR) + "/bin/VellNativeAudioWorker";

enum class Backend { direct, engine };

std::string backendName(Backend backend) {
    return backend == Backend::direct ? "direct" : "engine";
}

// A pipe source of the test's own on the shared server, fed through its FIFO.
class TestSource {
  public:
    explicit TestSource(const TemporaryFolder& folder, int rate = 48000, int channels = 1,
                        const std::string& prefix = "service")
        : name(uniqueName(prefix)), fifo((folder.path() / (name + ".fifo")).string()),
          module_(std::make_unique<LoadedModule>(
              "module-pipe-source",
              pipeSourceArguments(name, "device.description=Service", folder.path(), rate, channels))),
          deviceID(*sourceIndex(name) + 1) {}

    void write(const std::vector<float>& samples) const {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << fifo;
        const char* bytes = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(float);
        while (left > 0) {
            const ssize_t n = ::write(fd, bytes, left);
            ASSERT_GT(n, 0);
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    // Feeds the samples while `stop` is unset; answers how many bytes the server took. Once the
    // capture that reads the source has ended, the server may stop draining the FIFO, and a
    // blocking write would then wait for ever.
    std::size_t writeUntil(const std::vector<float>& samples, const std::atomic<bool>& stop) const {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return 0;
        const char* bytes = reinterpret_cast<const char*>(samples.data());
        const std::size_t total = samples.size() * sizeof(float);
        std::size_t written = 0;
        while (written < total && !stop) {
            const ssize_t n = ::write(fd, bytes + written, total - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, 50);
            } else {
                break;
            }
        }
        ::close(fd);
        return written;
    }

    void unload() { module_.reset(); }

    const std::string name;
    const std::string fifo;

  private:
    std::unique_ptr<LoadedModule> module_;

  public:
    const std::uint32_t deviceID;
};

// Record streams the server has open on a source: the worker's hold on that device.
int sourceOutputsOn(std::uint32_t deviceID) {
    std::istringstream lines(pactl({"list", "source-outputs", "short"}));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint32_t output, source;
        if (fields >> output >> source && source + 1 == deviceID) ++count;
    }
    return count;
}

// Waits until a stream records from the source, so what the test writes next is captured: a pipe
// source drops what it reads while nobody records.
void waitUntilRecording(const std::string& source) {
    const double deadline = uptimeNow() + 15;
    while (uptimeNow() < deadline) {
        std::istringstream lines(pactl({"list", "sources", "short"}));
        for (std::string line; std::getline(lines, line);) {
            // index, name, driver, sample spec, state; tab-separated, the spec holds spaces.
            std::vector<std::string> fields;
            std::istringstream columns(line);
            for (std::string field; std::getline(columns, field, '\t');)
                fields.push_back(field);
            if (fields.size() >= 5 && fields[1] == source && fields[4] == "RUNNING") return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(source + " never started recording");
}

// One worker process in capture mode and the application's end of its pipes.
class Worker {
  public:
    explicit Worker(Backend backend)
        : child_({kWorker,
                  {backend == Backend::direct ? "--direct-core-audio" : "--av-audio-engine"},
                  std::nullopt,
                  true,
                  true,
                  {}}),
          reader_(child_.standardOutput()) {
        WorkerPipeIO::configure(child_.standardInput());
        WorkerPipeIO::configure(child_.standardOutput());
    }

    const Uuid epoch = Uuid::random();

    AudioWorkerCommand command(std::string action, Uuid session,
                               std::optional<std::uint32_t> deviceID = std::nullopt,
                               std::optional<std::string> deviceUID = std::nullopt) const {
        return AudioWorkerCommand(std::move(action), session, deviceID, std::move(deviceUID), epoch);
    }

    void send(const AudioWorkerCommand& command) { sendLine(command.encode()); }
    void sendLine(const std::string& line) {
        WorkerPipeIO::write(line + "\n", child_.standardInput(), uptimeNow() + 5);
    }
    void closeInput() { child_.takeStandardInput(); }

    // The next event; nothing once the output ended or nothing came within `seconds`.
    std::optional<AudioWorkerEvent> next(double seconds = 15) {
        std::string line;
        try {
            line = reader_.readLine(uptimeNow() + seconds, AudioWorkerEvent::maximumLineBytes);
        } catch (const WorkerPipeIO::Failure&) {
            return std::nullopt;
        }
        return AudioWorkerEvent::decode(line);
    }

    // Every remaining event's kind, then the exit status (-1: no exit within the time).
    std::pair<std::vector<std::string>, int> finish(double seconds = 15) {
        std::vector<std::string> kinds;
        while (const auto event = next(seconds))
            kinds.push_back(event->kind);
        const auto end = child_.waitForExit(uptimeNow() + seconds);
        const int status = end && end->reason == ChildProcess::Termination::Reason::exit ? end->status : -1;
        return {kinds, status};
    }

  private:
    ChildProcess child_;
    WorkerLineReader reader_;
};

// One capture as the recorder follows it: every event is checked against the application's rule
// and the expectation moves on as the recorder's would.
class Capture {
  public:
    Capture(Worker& worker, Uuid session, std::optional<std::uint32_t> deviceID,
            std::optional<std::string> deviceUID)
        : worker_(worker), expectation_{worker.epoch, session, deviceID, deviceUID} {}

    // The next event, already held against the guard; failures are recorded.
    std::optional<AudioWorkerEvent> next(double seconds = 15) {
        auto event = worker_.next(seconds);
        if (!event) return event;
        const Guard::Verdict verdict = Guard::check(*event, expectation_, {});
        if (event->kind == AudioWorkerEvent::kindReady) {
            EXPECT_EQ(verdict.outcome, Guard::Outcome::confirmRoute);
            ready = event;
            expectation_.routeVerified = true;
        } else if (event->kind == AudioWorkerEvent::kindAudio) {
            EXPECT_EQ(verdict.outcome, Guard::Outcome::acceptChunk) << "chunk " << chunks.size() + 1;
            EXPECT_FALSE(event->route || event->reusedPreparation || event->failureKind || event->diagnostic);
            expectation_.acceptedChunks += 1;
            expectation_.recordedBytes += event->samples->size();
            pcm.insert(pcm.end(), event->samples->begin(), event->samples->end());
            chunks.push_back(*event);
        } else if (event->kind == AudioWorkerEvent::kindStopped) {
            EXPECT_EQ(verdict.outcome, Guard::Outcome::complete);
        } else if (event->kind == AudioWorkerEvent::kindFailed) {
            EXPECT_EQ(verdict.outcome, Guard::Outcome::fail);
        }
        EXPECT_FALSE(event->message);
        return event;
    }

    // Reads audio until `bytes` of PCM arrived (or 20 s passed).
    void collect(std::size_t bytes) {
        const double deadline = uptimeNow() + 20;
        while (pcm.size() < bytes && uptimeNow() < deadline) {
            const auto event = next(deadline - uptimeNow());
            ASSERT_TRUE(event) << "the output ended after " << pcm.size() << " bytes";
            ASSERT_TRUE(event->kind == AudioWorkerEvent::kindReady ||
                        event->kind == AudioWorkerEvent::kindAudio)
                << event->kind;
        }
    }

    // Sends "stop" and reads through "stopped"; returns it.
    AudioWorkerEvent stop() {
        worker_.send(worker_.command("stop", expectation_.session));
        for (;;) {
            auto event = next();
            if (!event) throw std::runtime_error("no \"stopped\"");
            if (event->kind == AudioWorkerEvent::kindStopped) return *event;
            if (event->kind != AudioWorkerEvent::kindReady && event->kind != AudioWorkerEvent::kindAudio)
                throw std::runtime_error("unexpected " + event->kind);
        }
    }

    std::optional<AudioWorkerEvent> ready;
    std::vector<AudioWorkerEvent> chunks;
    std::vector<std::uint8_t> pcm;

  private:
    Worker& worker_;
    Guard::Expectation expectation_;
};

// Starts a capture; unless told otherwise waits until the worker records.
Capture start(Worker& worker, const TestSource& source, bool byUID = true, bool waitForRecording = true) {
    const Uuid session = Uuid::random();
    std::optional<std::uint32_t> id;
    std::optional<std::string> uid;
    if (byUID)
        uid = source.name;
    else
        id = source.deviceID;
    worker.send(worker.command("start", session, id, uid));
    if (waitForRecording) waitUntilRecording(source.name);
    return Capture(worker, session, id, uid);
}

std::vector<float> ramp(std::size_t count, float amplitude = 0.8f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(static_cast<double>(i) * 0.0131) *
                                                    std::cos(static_cast<double>(i) * 0.00071));
    return samples;
}

std::vector<std::uint8_t> resampled(const std::vector<float>& samples, double rate) {
    ContinuousPCMResampler resampler(rate, 16000);
    return resampler.append(samples);
}

class CaptureServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(sharedServer().empty()) << missingServerMessage; }
    TemporaryFolder folder_;
};

class CaptureServiceBackendTest : public CaptureServiceTest, public ::testing::WithParamInterface<Backend> {};

INSTANTIATE_TEST_SUITE_P(Backends, CaptureServiceBackendTest,
                         ::testing::Values(Backend::direct, Backend::engine),
                         [](const auto& info) { return backendName(info.param); });

// Commands the worker must refuse by status alone, and the endings of its input.
TEST_F(CaptureServiceTest, ProtocolFaultsAndInputEndingsGiveTheirStatusAndNothingElse) {
    const TestSource source(folder_);
    const Uuid first = Uuid::random(), second = Uuid::random();
    // A command padded with spaces to `length` bytes.
    const auto padded = [](const AudioWorkerCommand& command, std::size_t length) {
        std::string line = command.encode();
        line.insert(line.size() - 1, length - line.size(), ' ');
        return line;
    };
    struct Row {
        std::string name;
        std::function<void(Worker&)> script;
        std::vector<std::string> events;
        int status;
    };
    const std::vector<Row> rows = {
        {"idle shutdown", [&](Worker& w) { w.send(w.command("shutdown", first)); }, {}, 0},
        {"second start",
         [&](Worker& w) {
             w.send(w.command("start", first, std::nullopt, source.name));
             w.send(w.command("start", second, std::nullopt, source.name));
         },
         {},
         2},
        {"stop of another session",
         [&](Worker& w) {
             w.send(w.command("start", first, std::nullopt, source.name));
             w.send(w.command("stop", second));
         },
         {},
         2},
        {"shutdown during a capture",
         [&](Worker& w) {
             w.send(w.command("start", first, std::nullopt, source.name));
             w.send(w.command("shutdown", first));
         },
         {},
         2},
        {"stop after invalidate",
         [&](Worker& w) {
             w.send(w.command("prepare", first, std::nullopt, source.name));
             w.send(w.command("invalidate", second));
             w.send(w.command("stop", second));
         },
         {"prepared"},
         2},
        {"another epoch",
         [&](Worker& w) {
             w.send(w.command("invalidate", first));
             auto foreign = w.command("shutdown", first);
             foreign.epoch = Uuid::random();
             w.send(foreign);
         },
         {},
         2},
        {"unknown action", [&](Worker& w) { w.send(w.command("pause", first)); }, {}, 2},
        {"protocol version 1",
         [&](Worker& w) {
             auto old = w.command("shutdown", first);
             old.protocolVersion = 1;
             w.send(old);
         },
         {},
         2},
        // Read and decoded: the unknown action, not the length, ends the worker.
        {"line of 4,096 bytes",
         [&](Worker& w) { w.sendLine(padded(w.command("pause", first), 4096)); },
         {},
         2},
        {"line of 4,097 bytes",
         [&](Worker& w) { w.sendLine(padded(w.command("pause", first), 4097)); },
         {},
         0},
        {"undecodable line",
         [&](Worker& w) { w.sendLine(R"({"protocolVersion":2,"action":"start"})"); },
         {},
         0},
        {"closed input during a capture",
         [&](Worker& w) {
             w.send(w.command("start", first, std::nullopt, source.name));
             w.closeInput();
         },
         {},
         0},
    };
    for (const Row& row : rows) {
        Worker worker(Backend::direct);
        row.script(worker);
        const auto [events, status] = worker.finish();
        EXPECT_EQ(events, row.events) << row.name;
        EXPECT_EQ(status, row.status) << row.name;
    }
}

TEST_P(CaptureServiceBackendTest, PreparedAndStoppedInputsAreReusedAndAnotherDeviceReplacesThem) {
    const TestSource first(folder_), second(folder_);
    Worker worker(GetParam());
    worker.send(worker.command("prepare", Uuid::random(), std::nullopt, first.name));
    const auto prepared = worker.next();
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->kind, "prepared");
    ASSERT_TRUE(prepared->route);
    EXPECT_EQ(*prepared->route, AudioCaptureRoute(first.deviceID, first.name, 48000, 1));
    EXPECT_FALSE(prepared->sequence || prepared->reusedPreparation || prepared->samples);

    // By identifier: the same device, so the prepared input serves.
    Capture capture = start(worker, first, false);
    first.write(ramp(4800));
    capture.collect(1);
    ASSERT_TRUE(capture.ready);
    EXPECT_EQ(capture.ready->reusedPreparation, true);
    EXPECT_EQ(capture.ready->route, prepared->route);
    capture.stop();
    EXPECT_EQ(sourceOutputsOn(first.deviceID), 1) << "the stopped input stays open";

    Capture again = start(worker, first);
    first.write(ramp(4800));
    again.collect(1);
    EXPECT_EQ(again.ready->reusedPreparation, true);
    again.stop();

    Capture other = start(worker, second);
    second.write(ramp(4800));
    other.collect(1);
    EXPECT_EQ(other.ready->reusedPreparation, false);
    EXPECT_EQ(other.ready->route, AudioCaptureRoute(second.deviceID, second.name, 48000, 1));
    EXPECT_EQ(sourceOutputsOn(first.deviceID), 0) << "the old input was released";
    other.stop();
    worker.send(worker.command("shutdown", Uuid::random()));
    EXPECT_EQ(worker.finish().second, 0);
    EXPECT_EQ(sourceOutputsOn(second.deviceID), 0);
}

TEST_P(CaptureServiceBackendTest, AudioComesBackAsOneResamplingOfEverythingWrittenThenStopped) {
    const TestSource source(folder_);
    Worker worker(GetParam());
    Capture capture = start(worker, source);
    const std::vector<float> samples = ramp(48000 * 3);
    source.write(samples);
    const std::vector<std::uint8_t> expected = resampled(samples, 48000);
    capture.collect(expected.size());
    const AudioWorkerEvent stopped = capture.stop();
    EXPECT_EQ(stopped.sequence, capture.chunks.size());
    EXPECT_TRUE(capture.pcm == expected) << capture.pcm.size() << " of " << expected.size() << " bytes";
    ASSERT_FALSE(capture.chunks.empty());
    EXPECT_TRUE(capture.chunks.front().level) << "the first chunk carries a level";
    // The direct stream hands over the FIFO's three seconds at once, in far fewer ticks than
    // chunks, so most chunks go without a level. (The engine's tap paces itself one period at a
    // time, and a loaded machine may give each period a tick of its own.)
    const auto levelled = std::count_if(capture.chunks.begin(), capture.chunks.end(),
                                        [](const AudioWorkerEvent& e) { return e.level.has_value(); });
    if (GetParam() == Backend::direct) {
        EXPECT_LT(levelled, static_cast<long>(capture.chunks.size()));
    }
    for (const auto& chunk : capture.chunks)
        EXPECT_LE(chunk.samples->size(), 1366u * 2);

    // A stop before any audio: "stopped" counts nothing.
    Capture quiet = start(worker, source);
    EXPECT_EQ(quiet.stop().sequence, 0u);
    EXPECT_FALSE(quiet.ready);
}

TEST_F(CaptureServiceTest, LevelsFollowTheSignalOnA48dBScale) {
    const TestSource source(folder_);
    Worker worker(Backend::direct);
    struct Row {
        std::string name;
        float value;
        bool alternate;
        double level;
    };
    const std::vector<Row> rows = {
        {"digital silence", 0.0f, false, 0.0},
        {"full-scale square wave", 1.0f, true, 1.0},
        {"steady rms 0.01 (-40 dBFS)", 0.01f, true, 20.0 / 48.0},
    };
    for (const Row& row : rows) {
        Capture capture = start(worker, source);
        std::vector<float> samples(9600);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = row.alternate && i % 2 ? -row.value : row.value;
        source.write(samples);
        capture.collect(1);
        capture.stop();
        ASSERT_FALSE(capture.chunks.empty()) << row.name;
        ASSERT_TRUE(capture.chunks.front().level) << row.name;
        EXPECT_NEAR(*capture.chunks.front().level, row.level, 1e-6) << row.name;
    }
}

// At 8 kHz a full pop of 4,096 floats becomes exactly the wire's largest chunk.
TEST_P(CaptureServiceBackendTest, EightKilohertzGivesFullChunksOfTheWiresLimitAndLowerRatesAreRefused) {
    const TestSource source(folder_, 8000);
    Worker worker(GetParam());
    Capture capture = start(worker, source);
    const std::vector<float> samples = ramp(8000 * 6);
    source.write(samples);
    const std::vector<std::uint8_t> expected = resampled(samples, 8000);
    capture.collect(expected.size());
    capture.stop();
    EXPECT_TRUE(capture.pcm == expected);
    std::size_t largest = 0;
    for (const auto& chunk : capture.chunks)
        largest = std::max(largest, chunk.samples->size());
    // The engine's tap hands over one 2,048-frame period at a time, so whether its ring ever holds
    // a full pop at a tick is up to timing; the direct stream delivers the FIFO's blocks at once.
    if (GetParam() == Backend::direct) {
        EXPECT_EQ(largest, AudioWorkerEvent::maximumSampleBytes);
    }

    const TestSource slow(folder_, 7999);
    Worker refused(GetParam());
    Capture failed = start(refused, slow, true, false);
    const auto event = failed.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, "failed");
    EXPECT_EQ(event->failureKind, "input_unavailable");
    EXPECT_EQ(event->diagnostic, GetParam() == Backend::direct
                                     ? AudioCaptureDiagnostic(Stage::directPrepare, VELL_CAPTURE_UNSUPPORTED)
                                     : AudioCaptureDiagnostic(Stage::engineFormat, std::nullopt));
    EXPECT_EQ(refused.finish().second, 1);
}

TEST_P(CaptureServiceBackendTest, ADeviceGoneBeforeStartIsUnavailable) {
    TestSource source(folder_);
    const std::uint32_t id = source.deviceID;
    const std::string uid = source.name;
    source.unload();
    for (const bool byUID : {true, false}) {
        Worker worker(GetParam());
        const Uuid session = Uuid::random();
        worker.send(worker.command("start", session, byUID ? std::nullopt : std::optional(id),
                                   byUID ? std::optional(uid) : std::nullopt));
        const auto event = worker.next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, "failed");
        EXPECT_EQ(event->session, session);
        EXPECT_EQ(event->failureKind, "input_unavailable");
        EXPECT_EQ(event->diagnostic, AudioCaptureDiagnostic(Stage::resolveDevice, std::nullopt));
        EXPECT_EQ(worker.finish(), (std::pair<std::vector<std::string>, int>({}, 1)));
    }
}

TEST_P(CaptureServiceBackendTest, ADeviceUnloadedWhileCapturingEndsTheCaptureAsRouteChanged) {
    TestSource source(folder_);
    Worker worker(GetParam());
    Capture capture = start(worker, source);
    // A write that lands before the stream flows is lost on a busy machine: speak until a chunk
    // arrives, so the unload below surely meets a running capture.
    for (const double deadline = uptimeNow() + 20; capture.pcm.empty() && uptimeNow() < deadline;) {
        source.write(ramp(4800));
        if (const auto event = capture.next(1)) {
            ASSERT_TRUE(event->kind == AudioWorkerEvent::kindReady ||
                        event->kind == AudioWorkerEvent::kindAudio)
                << event->kind;
        }
    }
    ASSERT_FALSE(capture.pcm.empty()) << "no audio arrived";
    source.unload();
    std::optional<AudioWorkerEvent> event;
    while ((event = capture.next()) && event->kind == AudioWorkerEvent::kindAudio) {
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, "failed");
    EXPECT_EQ(event->failureKind, "route_changed");
    EXPECT_EQ(event->diagnostic, AudioCaptureDiagnostic(GetParam() == Backend::direct ? Stage::directValidate
                                                                                      : Stage::engineValidate,
                                                        std::nullopt));
    EXPECT_EQ(worker.finish().second, 1);
}

TEST_F(CaptureServiceTest, ASourceSuspendedWhileCapturingEndsTheCaptureAsRouteChanged) {
    const TestSource source(folder_);
    Worker worker(Backend::direct);
    Capture capture = start(worker, source);
    source.write(ramp(4800));
    capture.collect(1);
    pactl({"suspend-source", source.name, "1"});
    std::optional<AudioWorkerEvent> event;
    while ((event = capture.next()) && event->kind == AudioWorkerEvent::kindAudio) {
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->failureKind, "route_changed");
    EXPECT_EQ(event->diagnostic, AudioCaptureDiagnostic(Stage::directValidate, VELL_CAPTURE_CHANGED));
    EXPECT_EQ(worker.finish().second, 1);
}

// A reader slow enough that the drain falls behind the source, fast enough that every write keeps
// within its deadline: the ring fills and refuses a push. The tick in progress still sends what it
// popped (up to 96 chunks) before the next one finds the overflow.
// On a loaded machine this reader itself can be held off the processor past the worker's write
// deadline; the worker then rightly ends as a protocol fault. Such a run shows nothing about the ring,
// so it is tried again; a protocol fault without that stall fails.
TEST_F(CaptureServiceTest, ASlowReaderOverflowsTheRing) {
    for (int attempt = 1;; ++attempt) {
        const TestSource source(folder_);
        Worker worker(Backend::direct);
        Capture capture = start(worker, source);
        // Twenty seconds of audio arrive while this reader takes one event a tenth of a second.
        const std::vector<float> audio(48000 * 20, 0.25f);
        std::atomic<bool> stop{false};
        std::thread feeder([&] { source.writeUntil(audio, stop); });
        std::optional<AudioWorkerEvent> event;
        double longestGap = 0;
        double last = uptimeNow();
        const double deadline = last + 90;
        while ((event = capture.next()) && event->kind != AudioWorkerEvent::kindFailed &&
               uptimeNow() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double now = uptimeNow();
            longestGap = std::max(longestGap, now - last);
            last = now;
        }
        stop = true;
        feeder.join();
        if (!event && attempt < 3 && longestGap > AudioWorkerEvent::writeTimeoutSeconds * 0.8 &&
            worker.finish().second == 2)
            continue;
        ASSERT_TRUE(event) << "the output ended; the reader's longest gap was " << longestGap << " s";
        EXPECT_EQ(event->kind, "failed");
        EXPECT_EQ(event->failureKind, "overflow");
        EXPECT_FALSE(event->diagnostic);
        EXPECT_EQ(worker.finish().second, 1);
        return;
    }
}

TEST_F(CaptureServiceTest, AReaderThatStopsEndsTheWorkerAsAProtocolFault) {
    const TestSource source(folder_);
    Worker worker(Backend::direct);
    start(worker, source);
    source.write(ramp(48000 * 5));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Whatever reached the pipe before it filled, then the end: status 2.
    EXPECT_EQ(worker.finish().second, 2);
}

} // namespace
} // namespace vell
