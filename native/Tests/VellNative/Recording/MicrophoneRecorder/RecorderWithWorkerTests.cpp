// The recorder with the real audio worker, capturing espeak-ng speech from a pipe source of the
// shared test server.

#include "Capture/ContinuousPCMResampler.hpp"
#include "Support/PulseTestServer.hpp"
#include "VellNative/Recording/MicrophoneRecorderScripted/RecorderTestSupport.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace vell {
namespace {

using namespace vell::test;
using Recorder = NativeMicrophoneRecorder;

const std::string kWorker = std::string(VELL_APP_DIR) + "/bin/VellNativeAudioWorker";

// Live audio workers started by this test process.
std::set<pid_t> workerProcesses() {
    std::set<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = readText(entry.path() / "stat");
        } catch (const std::exception&) {
            continue; // gone meanwhile
        }
        // The name lies between the first opening and the last closing parenthesis, so one that
        // contains parentheses itself is still cut out whole.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // Linux keeps only 15 characters of a process name, so "VellNativeAudioWorker" shows up as
        // "VellNativeAudio". Zombies are left out because they no longer serve anything.
        if (stat.substr(open + 1, close - open - 1).starts_with("VellNativeAudio") && parent == ::getpid() &&
            state != 'Z')
            pids.insert(std::stoi(stat.substr(0, open)));
    }
    return pids;
}

// Spoken words as float samples at 48 kHz, made with espeak-ng and sox.
std::vector<float> speech(const std::filesystem::path& folder) {
    const auto wav = folder / "speech.wav", raw = folder / "speech.raw";
    // A failure of either program throws, so a missing tool ends the test here instead of as a
    // puzzling lack of audio later.
    if (runProgram("/usr/bin/espeak-ng", {"-w", wav.string(), "Testing the microphone recorder."}).status !=
            0 ||
        runProgram("/usr/bin/sox", {wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-r",
                                    "48000", "-c", "1", raw.string()})
                .status != 0)
        throw std::runtime_error("no speech could be made");
    const std::string bytes = readText(raw);
    // The raw file has no header, so its size alone gives the sample count: 192000 bytes are 48000
    // samples, one second. Copying the bytes avoids reading floats through a char pointer.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Polls the tab-separated short list of sources, where the second column is the name and the fifth
// the state. It does not run the recorder's tasks, so the start must already have got as far as
// its worker when this is called.
void waitUntilRecording(const std::string& source) {
    const double deadline = uptimeNow() + 15;
    while (uptimeNow() < deadline) {
        std::istringstream lines(pactl({"list", "sources", "short"}));
        for (std::string line; std::getline(lines, line);) {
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

// Speaks into the pipe source at the pace of a microphone: the worker samples levels on its own
// clock, so a burst written at once could carry the whole phrase between two level readings.
void writeFifo(const std::string& path, const std::vector<float>& samples) {
    // Opening a FIFO for writing blocks until some process has it open for reading.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    constexpr std::size_t block = 960; // 20 ms at 48 kHz
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < samples.size(); at += block) {
        // Each block is due at a time counted from the beginning, so late wake-ups do not add up:
        // the block at sample 4800 is the sixth and is due at 100 ms.
        std::this_thread::sleep_until(began + std::chrono::milliseconds(20 * (at / block)));
        const char* bytes = reinterpret_cast<const char*>(samples.data() + at);
        // The last block may be short: of 1000 samples the second block holds 40, or 160 bytes.
        std::size_t left = std::min(block, samples.size() - at) * sizeof(float);
        // A pipe may take only part of a block, so the rest is offered again from where the write
        // stopped.
        while (left > 0) {
            const ssize_t n = ::write(fd, bytes, left);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

class RecorderWithWorkerTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // server.
    void SetUp() override { ASSERT_FALSE(sharedServer().empty()) << missingServerMessage; }

    TemporaryFolder folder_;
    TaskDriver driver_;
};

// Runs two captures in turn, first naming the source by its uid and then by its number, and
// follows the worker's pid through both. The second capture must be served by the process the
// first one left parked.
TEST_F(RecorderWithWorkerTest, CapturesSpeechByUIDAndByIdentifierOnOneReusedWorkerThenRetiresIt) {
    const std::string name = uniqueName("recorder");
    LoadedModule module("module-pipe-source",
                        pipeSourceArguments(name, "device.description=Recorder", folder_.path()));
    // The recorder's identifier is the server's source index plus one: index 6 is device 7. The
    // confirmed route below is checked against it.
    const std::uint32_t id = *sourceIndex(name) + 1;
    const std::string fifo = (folder_.path() / (name + ".fifo")).string();
    const std::vector<float> samples = speech(folder_.path());
    // The same conversion from 48 to 16 kHz run over the whole phrase gives the exact length to
    // expect. Roughly, 48000 samples become 16000 of two bytes each, 32000 bytes.
    const std::size_t expectedBytes = ContinuousPCMResampler(48000, 16000).append(samples).size();
    auto log = VellSupportLog::create(folder_.path() / "logs");
    // The retention of 1 s has to bridge the gap between the two captures, yet be short enough for
    // the worker's retirement to be seen at the end.
    auto recorder = Recorder::create({.supportLog = log,
                                      .workerURL = kWorker,
                                      .startupTimeout = 10,
                                      .stopTimeout = 5,
                                      .idleRetention = 1});

    std::optional<pid_t> worker;
    for (const bool byUID : {true, false}) {
        SCOPED_TRACE(byUID ? "by UID" : "by identifier");
        ReceivedAudio received;
        // Exactly one of identifier and uid is given in each pass.
        auto starting = driver_.spawn(recorder->start(
            byUID ? std::nullopt : std::optional(id), byUID ? std::optional(name) : std::nullopt,
            std::nullopt, Uuid::random(), received.audio(), received.level()));
        // Speaking begins only once the server reports the source as running, so the opening of
        // the phrase is not written before anything captures it.
        waitUntilRecording(name);
        // writeFifo() sleeps between blocks, so it gets its own thread while this one keeps
        // driving the recorder's tasks.
        std::thread speaker([&] { writeFifo(fifo, samples); });
        driver_.finish(starting);
        EXPECT_EQ(recorder->confirmedRoute(), AudioCaptureRoute(id, name, 48000, 1));
        EXPECT_TRUE(recorder->hasReceivedAudio());
        // Stopping earlier could cut off the end of the phrase, and the exact length check below
        // would fail.
        ASSERT_TRUE(driver_.until([&] { return received.size() >= expectedBytes; }));
        speaker.join();
        const auto recording = driver_.run(recorder->stop(false));
        ASSERT_TRUE(recording);
        EXPECT_EQ(recording->samples.size(), expectedBytes);
        // Compared inside EXPECT_TRUE, so a mismatch does not print both buffers.
        EXPECT_TRUE(recording->samples == received.bytes) << "every accepted byte, in order";
        ASSERT_FALSE(received.levels.empty());
        // Levels come less often than audio: some chunks bring none.
        EXPECT_LT(received.levels.size(), received.chunks);
        EXPECT_GT(*std::max_element(received.levels.begin(), received.levels.end()), 0.3)
            << "speech is heard";
        const auto workers = workerProcesses();
        ASSERT_EQ(workers.size(), 1u) << "the stopped worker stays parked";
        // The first pass has no earlier pid to compare with and only records one.
        if (worker) {
            EXPECT_EQ(*workers.begin(), *worker) << "the parked worker served the second capture";
        }
        worker = *workers.begin();
    }
    // Polled for up to 10 s, well beyond the retention of 1 s, to allow for a slow exit.
    EXPECT_TRUE(driver_.until([] { return workerProcesses().empty(); }, 10)) << "retired after its retention";
    const std::string text = logText(*log);
    EXPECT_NE(text.find("audio_helper_started"), std::string::npos);
    EXPECT_NE(text.find("audio_helper_reused"), std::string::npos);
    EXPECT_NE(text.find(R"("event":"audio_helper_ready","fields":{"backend":"direct_core_audio"})"),
              std::string::npos);
}

TEST_F(RecorderWithWorkerTest, ASourceGoneBeforeTheStartIsAnUnavailableInput) {
    // The source is really loaded and then unloaded, so the name is well formed and was known to
    // the server but no longer leads anywhere.
    const std::string name = uniqueName("gone");
    auto module = std::make_unique<LoadedModule>(
        "module-pipe-source", pipeSourceArguments(name, "device.description=Gone", folder_.path()));
    module.reset();
    auto recorder = Recorder::create({.workerURL = kWorker});
    ReceivedAudio received;
    try {
        driver_.run(recorder->start(std::nullopt, name, std::nullopt, Uuid::random(), received.audio()));
        // Reached only if start() returns normally. An exception of another type passes the
        // handler below and fails the test as well.
        ADD_FAILURE() << "the start succeeded";
    } catch (const Recorder::RecorderError& error) {
        EXPECT_EQ(error.errorCase(), Recorder::RecorderErrorCase::selectedInputUnavailable);
    }
    // The failure can still be read from the recorder after start() has thrown it.
    EXPECT_TRUE(recorder->recoverableFailure());
    // Unlike the worker of a stopped capture, which stays parked for reuse, this one has to go.
    EXPECT_TRUE(driver_.until([] { return workerProcesses().empty(); }, 10))
        << "a failed worker is never parked";
}

} // namespace
} // namespace vell
