// The recorder against ScriptedAudioWorker, a stand-in that plays a script of events: protocol
// faults, stalls, the recording cap and long reuse cannot be had from a real sound server on
// demand. Everything else about the recorder's side is real: processes, pipes, timers, the log.

#include "Base/CancellationError.hpp"
#include "VellNative/Recording/MicrophoneRecorderScripted/RecorderTestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vell {
namespace {

using namespace vell::test;
using Recorder = NativeMicrophoneRecorder;
using ErrorCase = Recorder::RecorderErrorCase;

// The macro bakes the test binaries' folder in at compile time. This is the default worker of
// every recorder that `recorder()` makes; the missing-worker test passes something else.
const std::string kScriptedWorker = std::string(VELL_TEST_BIN_DIR) + "/ScriptedAudioWorker";

// `lastFailure()` holds text, not an error case, so the expected text is taken from the same error
// type. A reworded message then needs no change in the tests.
std::string message(ErrorCase c) {
    return Recorder::RecorderError(c).what();
}

// A test writes a script, gets a recorder whose worker plays it, and drives the recorder's tasks
// through `driver_`. What happened is then read from the recorder itself, from the bytes the
// callbacks received, from the worker's start count and from the log. Recorders are locals of the
// test bodies, so a test lets go of its own before the log, the folder and the driver are
// destroyed.
class ScriptedRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override { log_ = VellSupportLog::create(folder_.path() / "logs"); }

    // A recorder whose worker plays `script`.
    std::shared_ptr<Recorder> recorder(const std::string& script, double stopTimeout = 2,
                                       double idleRetention = 8,
                                       std::optional<std::filesystem::path> worker = kScriptedWorker,
                                       double stallTimeout = Recorder::stallSeconds) {
        // The counter gives each recorder a script file of its own, "script1", then "script2".
        // `starts()` therefore begins at zero for each one, even when a test makes several in a
        // loop.
        script_ = folder_.path() / ("script" + std::to_string(++scripts_));
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // worker launched later reads the whole script.
        std::ofstream(script_) << script;
        return Recorder::create({.supportLog = log_,
                                 .workerURL = std::move(worker),
                                 .workerArguments = {script_.string()},
                                 .startupTimeout = 5,
                                 .stopTimeout = stopTimeout,
                                 .idleRetention = idleRetention,
                                 .stallTimeout = stallTimeout});
    }

    // How many worker processes the last script was started in.
    std::size_t starts() const {
        // The count is the number of lines in a file named after the script. Before any worker has
        // started there is no such file, the first read fails and the result is 0, which the
        // cancellation test relies on.
        std::ifstream in(script_.string() + ".starts");
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

    // Hands back the task for the caller to `run` or `spawn`. The default id is drawn anew at each
    // call; a test passes its own when it must name the capture later, as for `cancel(id)`.
    Task<void> start(Recorder& r, ReceivedAudio& received, Uuid id = Uuid::random(), double timeout = 5) {
        return r.start(std::nullopt, "scripted", timeout, id, received.audio(), received.level());
    }

    // Starts and expects the start to fail with `expected`.
    void expectStartFails(Recorder& r, ErrorCase expected) {
        // Only a `RecorderError` is caught. An exception of another type leaves this helper and
        // fails the test, which is why the unlaunchable worker is not checked through it.
        ReceivedAudio received;
        try {
            driver_.run(start(r, received));
            ADD_FAILURE() << "the start succeeded";
        } catch (const Recorder::RecorderError& error) {
            EXPECT_EQ(error.errorCase(), expected) << error.what();
        }
    }

    // For failures that come after the start has returned: drives tasks until the recorder reports
    // one, or gives up and returns false. The default 20 s is shorter than the scripts' `sleep
    // 30`, so the worker is still alive when the wait ends.
    bool failed(Recorder& r, double seconds = 20) {
        return driver_.until([&] { return r.lastFailure().has_value(); }, seconds);
    }

    RecorderFolder folder_;
    std::shared_ptr<VellSupportLog> log_;
    // The script of the latest recorder, and the base of the name `starts()` reads. A test that
    // builds its recorder by hand must set it too.
    std::filesystem::path script_;
    int scripts_ = 0;
    TaskDriver driver_;
};

TEST_F(ScriptedRecorderTest, ProtocolDeviationsEndTheCaptureAsInvalidAndKeepNoAudio) {
    const std::string ready = "ready\naudio 1 64\n"; // the start has returned after these
    struct Row {
        std::string name;
        std::string events;
        // Where the fault shows. False: it comes before any good audio, so the start itself
        // throws. True: the start has already returned with the first chunk, and the fault can
        // only be seen in `lastFailure()`.
        bool afterFirstChunk;
    };
    // Each row is meant to be wrong in one respect. 16,386 bytes is over the limit yet even, so it
    // is not refused as an odd length. After one chunk with sequence 1, a 3 skips and a 1 repeats.
    // The version, epoch and session rows send a "stopped" whose count of 1 is right for the one
    // chunk sent, which leaves the named field as the fault.
    const std::vector<Row> rows = {
        {"ready naming another device",
         R"(line {"protocolVersion":2,"epoch":"$EPOCH","kind":"ready","session":"$SESSION","route":{"deviceID":9,"deviceUID":"other","sampleRate":48000,"channels":1}})",
         false},
        {"ready without a route",
         R"(line {"protocolVersion":2,"epoch":"$EPOCH","kind":"ready","session":"$SESSION"})", false},
        {"audio before ready", "audio 1 64", false},
        {"odd-length chunk", "ready\naudio 1 63", false},
        {"empty chunk", "ready\naudio 1 0", false},
        {"chunk over 16,384 bytes", "ready\naudio 1 16386", false},
        {"skipped sequence",
         ready +
             R"(line {"protocolVersion":2,"epoch":"$EPOCH","sequence":3,"kind":"audio","session":"$SESSION","samples":"AAAA"})",
         true},
        {"repeated sequence",
         ready +
             R"(line {"protocolVersion":2,"epoch":"$EPOCH","sequence":1,"kind":"audio","session":"$SESSION","samples":"AAAA"})",
         true},
        {"protocol version 1",
         ready +
             R"(line {"protocolVersion":1,"epoch":"$EPOCH","kind":"stopped","sequence":1,"session":"$SESSION"})",
         true},
        {"another epoch",
         ready +
             R"(line {"protocolVersion":2,"epoch":"8C9F1A62-3F55-4B7B-9E54-2F0E0C4D1A11","kind":"stopped","sequence":1,"session":"$SESSION"})",
         true},
        {"another session",
         ready +
             R"(line {"protocolVersion":2,"epoch":"$EPOCH","kind":"stopped","sequence":1,"session":"8C9F1A62-3F55-4B7B-9E54-2F0E0C4D1A12"})",
         true},
        {"stopped with another count",
         ready +
             R"(line {"protocolVersion":2,"epoch":"$EPOCH","kind":"stopped","sequence":2,"session":"$SESSION"})",
         true},
        {"prepared",
         ready + R"(line {"protocolVersion":2,"epoch":"$EPOCH","kind":"prepared","session":"$SESSION"})",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The closing sleep keeps the worker running after the bad event, so the failure comes
        // from that event and not from the worker's exit.
        auto r = recorder("wait start\n" + row.events + "\nsleep 30\n");
        if (row.afterFirstChunk) {
            ReceivedAudio received;
            driver_.run(start(*r, received));
            ASSERT_TRUE(failed(*r));
        } else {
            expectStartFails(*r, ErrorCase::invalidWorkerResponse);
        }
        // Both ways must end in the same state. The last check matters for the rows with a good
        // first chunk: its 64 bytes are discarded, whereas a failure the worker reports itself
        // keeps them.
        EXPECT_EQ(r->lastFailure(), message(ErrorCase::invalidWorkerResponse));
        EXPECT_FALSE(r->recoverableFailure());
        EXPECT_FALSE(r->takeInterruptedAudio());
    }
}

TEST_F(ScriptedRecorderTest, AReusedWorkerIgnoresEventsOfRetiredCaptures) {
    // After the second start the worker first sends audio and a "stopped" under the previous
    // session, with the current epoch. Their sequence numbers, 7 and 9, fit neither capture, so
    // counting them towards the second one would end it as invalid.
    auto r = recorder(R"(wait start
ready
audio 2 64
wait stop
stopped
wait start
line {"protocolVersion":2,"epoch":"$EPOCH","sequence":7,"kind":"audio","session":"$PREVIOUS","samples":"AAAA"}
line {"protocolVersion":2,"epoch":"$EPOCH","kind":"stopped","sequence":9,"session":"$PREVIOUS"}
ready
audio 1 64 0.5
wait stop
stopped
)");
    ReceivedAudio first, second;
    driver_.run(start(*r, first));
    EXPECT_EQ(driver_.run(r->stop(false))->samples.size(), 128u);
    driver_.run(start(*r, second));
    const auto recording = driver_.run(r->stop(false));
    ASSERT_TRUE(recording);
    // The recording must equal what the callback was given, 64 bytes from the second capture
    // alone: nothing of the first capture's 128 bytes or of the late event may be in it.
    EXPECT_EQ(recording->samples, second.bytes);
    EXPECT_EQ(recording->samples.size(), 64u);
    EXPECT_EQ(recording->sampleRate, 16000);
    EXPECT_EQ(recording->channels, 1);
    EXPECT_EQ(second.levels, std::vector<double>{0.5});
    EXPECT_EQ(starts(), 1u);
    EXPECT_NE(logText(*log_).find("audio_helper_reused"), std::string::npos);
}

TEST_F(ScriptedRecorderTest, TheRecordingCapAcceptsThirtyMinutesExactlyAndKeepsThemWhenExceeded) {
    // 3,515 x 16,384 + 10,240 = 57,600,000 bytes, then one chunk more. Streaming 57 MB can pause
    // longer than a live capture may on a loaded machine, so the stall bound is widened here.
    auto r = recorder("wait start\nready\naudio 3515 16384\naudio 1 10240\naudio 1 2\nsleep 30\n", 2, 8,
                      kScriptedWorker, 60);
    ReceivedAudio received;
    driver_.run(start(*r, received));
    ASSERT_TRUE(failed(*r, 120));
    EXPECT_EQ(r->lastFailure(), message(ErrorCase::capacityExceeded));
    // 3,515 full chunks and the one of 10,240 bytes. The chunk that crosses the cap is not passed
    // to the callback.
    EXPECT_EQ(received.chunks, 3516u);
    const auto kept = r->takeInterruptedAudio();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->samples.size(), 57'600'000u);
    // Compared inside `EXPECT_TRUE`, so that a mismatch does not make the test print two buffers
    // of 57 MB.
    EXPECT_TRUE(kept->samples == received.bytes);
}

TEST_F(ScriptedRecorderTest, AWorkerReportedFailureIsMappedAndItsDiagnosticLogged) {
    struct Row {
        std::string failed;
        ErrorCase error;
        bool recoverable;
        // Empty when the row's failure carries no diagnostic; the search for it is then skipped.
        std::string diagnosticLine;
    };
    const std::vector<Row> rows = {
        {"failed route_changed directValidate 560227702", ErrorCase::selectedInputUnavailable, true,
         R"("event":"audio_capture_diagnostic","fields":{"backend":"direct_core_audio","phase":"directValidate","status":"560227702"},"level":"error")"},
        {"failed overflow", ErrorCase::processingFailed, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failed);
        auto r = recorder("wait start\nready\naudio 1 64\n" + row.failed + "\nsleep 30\n");
        ReceivedAudio received;
        driver_.run(start(*r, received));
        ASSERT_TRUE(failed(*r));
        EXPECT_EQ(r->lastFailure(), message(row.error));
        EXPECT_EQ(r->recoverableFailure(), row.recoverable);
        // The audio is kept whether or not the failure is recoverable: the two flags are
        // independent.
        const auto kept = r->takeInterruptedAudio();
        ASSERT_TRUE(kept) << "audio that arrived before a failure is kept";
        EXPECT_EQ(kept->samples.size(), 64u);
        const std::string kind = Recorder::RecorderError(row.error).kindText().data();
        const std::string kindField = R"("error_kind":")" + kind + "\"";
        const std::string text = logTextHolding(*log_, kindField);
        if (!row.diagnosticLine.empty()) {
            EXPECT_NE(text.find(row.diagnosticLine), std::string::npos) << text;
        }
        EXPECT_NE(text.find(kindField), std::string::npos) << text;
    }
}

// A "stopped" nobody asked for completes the capture; its audio stays for the caller to take.
TEST_F(ScriptedRecorderTest, AnUnrequestedStopKeepsTheAudioToTakeOnce) {
    auto r = recorder("wait start\nready\naudio 2 64\nstopped\n");
    ReceivedAudio received;
    driver_.run(start(*r, received));
    // `lastBufferAt()` is empty when no capture is running, so it serves as the sign that the
    // worker's own "stopped" has been handled.
    ASSERT_TRUE(driver_.until([&] { return !r->lastBufferAt(); }));
    EXPECT_FALSE(r->lastFailure());
    // This stop finds no capture and returns nothing. It must not use up the finished audio
    // either, which the next line still takes.
    EXPECT_FALSE(driver_.run(r->stop(false))) << "no capture to stop";
    const auto kept = r->takeInterruptedAudio();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->samples, received.bytes);
    EXPECT_FALSE(r->takeInterruptedAudio());
}

TEST_F(ScriptedRecorderTest, ThreeSecondsWithoutAChunkIsAStall) {
    auto r = recorder("wait start\nready\naudio 1 64\nsleep 30\n");
    ReceivedAudio received;
    driver_.run(start(*r, received));
    const double started = uptimeNow();
    ASSERT_TRUE(failed(*r));
    // The clock starts after the start has returned, a little later than the chunk arrived, so
    // slightly under three seconds can be measured. The bound of 2.5 allows for that and still
    // catches a stall declared too early.
    EXPECT_GE(uptimeNow() - started, 2.5);
    EXPECT_EQ(r->lastFailure(), message(ErrorCase::routeUnresponsive));
    EXPECT_TRUE(r->recoverableFailure());
    EXPECT_EQ(r->takeInterruptedAudio()->samples.size(), 64u);
}

TEST_F(ScriptedRecorderTest, AStopTheWorkerNeverConfirmsReturnsNothingAndKeepsAudioOnlyWhenAsked) {
    for (const bool preserve : {false, true}) {
        SCOPED_TRACE(preserve);
        // The worker reads the stop and then sleeps far beyond the 0.5 s stop timeout, so the
        // confirmation cannot come in time.
        auto r = recorder("wait start\nready\naudio 1 64\nwait stop\nsleep 30\n", 0.5);
        ReceivedAudio received;
        driver_.run(start(*r, received));
        // The stop returns nothing in both rounds. `preserve` decides only whether the 64 bytes
        // can be taken afterwards.
        EXPECT_FALSE(driver_.run(r->stop(preserve)));
        EXPECT_EQ(r->lastFailure(), message(ErrorCase::routeUnresponsive));
        EXPECT_EQ(r->takeInterruptedAudio().has_value(), preserve);
    }
}

TEST_F(ScriptedRecorderTest, AStopBeforeTheFirstChunkCancelsTheStartAndReturnsAnEmptyRecording) {
    auto r = recorder("wait start\nwait stop\nstopped\n");
    ReceivedAudio received;
    // Spawned, not run: without audio this start would not return, and the stop has to arrive
    // while it is still waiting.
    auto starting = driver_.spawn(start(*r, received));
    auto stopping = driver_.spawn(r->stop(false));
    const auto recording = driver_.finish(stopping);
    // An empty recording is not the same as none: a capture was there and was stopped, while a
    // stop with no capture returns no value.
    ASSERT_TRUE(recording);
    EXPECT_TRUE(recording->samples.empty());
    EXPECT_THROW(driver_.finish(starting), CancellationError);
}

TEST_F(ScriptedRecorderTest, StartsAndStopsWhileStoppingAreRefusedWithoutTouchingTheCapture) {
    // The one-second sleep holds the recorder in its stopping state long enough for the second
    // start and stop to meet it. It is below the 2 s stop timeout, so the first stop is still
    // confirmed.
    auto r = recorder("wait start\nready\naudio 1 64\nwait stop\nsleep 1\nstopped\n");
    ReceivedAudio received, other;
    driver_.run(start(*r, received));
    auto stopping = driver_.spawn(r->stop(false));
    try {
        driver_.run(start(*r, other));
        ADD_FAILURE() << "a second start succeeded";
    } catch (const Recorder::RecorderError& error) {
        EXPECT_EQ(error.errorCase(), ErrorCase::captureAlreadyActive);
    }
    EXPECT_FALSE(driver_.run(r->stop(false))) << "a second stop returns at once";
    // The first stop gets its full result, so the refused calls neither ended the capture nor took
    // its audio.
    const auto recording = driver_.finish(stopping);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->samples.size(), 64u);
    EXPECT_FALSE(r->lastFailure());
}

TEST_F(ScriptedRecorderTest, CancellationBeforeAdmissionAndOfARunningCapture) {
    auto r = recorder("wait start\nready\naudio 1 64\nsleep 30\n");
    ReceivedAudio received;
    auto cancelled = start(*r, received);
    // Cancelled before the driver runs it, so the start must give up before it launches anything.
    cancelled.cancel();
    EXPECT_THROW(driver_.run(cancelled), CancellationError);
    EXPECT_FALSE(r->lastBufferAt()) << "no capture was admitted";
    EXPECT_EQ(starts(), 0u);

    const Uuid id = Uuid::random();
    driver_.run(start(*r, received, id));
    // An id that matches no capture must change nothing, so a late cancel for an earlier capture
    // cannot end the current one.
    r->cancel(Uuid::random());
    EXPECT_TRUE(r->lastBufferAt()) << "another capture's cancel leaves this one";
    r->cancel(id);
    EXPECT_FALSE(r->lastBufferAt());
    EXPECT_FALSE(r->lastFailure()) << "a cancellation is no failure";
    EXPECT_FALSE(r->takeInterruptedAudio());
}

TEST_F(ScriptedRecorderTest, ASystemChangeEndsOnlyCapturesAndWorkersFromBeforeIt) {
    auto r = recorder("wait start\nready\naudio 1 64\nwait stop\nstopped\nloop\n");
    ReceivedAudio received;
    // A moment one second before the capture began. A change dated then must not touch it, while
    // one dated now must.
    const double beforeStart = uptimeNow() - 1;
    driver_.run(start(*r, received));
    EXPECT_FALSE(r->interruptForSystemChange(beforeStart));
    EXPECT_TRUE(r->lastBufferAt());
    EXPECT_TRUE(r->interruptForSystemChange(uptimeNow()));
    EXPECT_EQ(r->lastFailure(), message(ErrorCase::routeUnresponsive));
    EXPECT_EQ(r->takeInterruptedAudio()->samples.size(), 64u) << "kept even though nobody asked";

    driver_.run(start(*r, received));
    ASSERT_TRUE(driver_.run(r->stop(false)));
    // The interrupted capture's worker was not reused: the second start launched another, which is
    // parked after its stop.
    EXPECT_EQ(starts(), 2u);
    EXPECT_FALSE(r->interruptForSystemChange(beforeStart)) << "the parked worker is younger";
    driver_.run(start(*r, received));
    ASSERT_TRUE(driver_.run(r->stop(false)));
    // Still 2: the earlier change left the parked worker in place and this start reused it.
    EXPECT_EQ(starts(), 2u);
    // False because no capture was running to be ended. The parked worker is older than this
    // moment and is retired all the same, which only the next start's launch count shows.
    EXPECT_FALSE(r->interruptForSystemChange(uptimeNow()));
    driver_.run(start(*r, received));
    EXPECT_EQ(starts(), 3u) << "the parked worker was terminated";
    r->cancel();
}

TEST_F(ScriptedRecorderTest, AWorkerServesThirtyTwoCapturesThenTheNextStartsANewOne) {
    // `loop` starts the script over, so one process can serve capture after capture.
    auto r = recorder("wait start\nready\naudio 1 64\nwait stop\nstopped\nloop\n");
    for (int capture = 1; capture <= 33; ++capture) {
        ReceivedAudio received;
        driver_.run(start(*r, received));
        // Captures 1 to 32 share the first worker and capture 33 gets a second. Each start follows
        // the last stop directly, well within the 8 s retention, so idling cannot be the cause of
        // the new launch.
        EXPECT_EQ(starts(), capture <= 32 ? 1u : 2u) << "capture " << capture;
        ASSERT_TRUE(driver_.run(r->stop(false)));
    }
    r->cancel();
}

TEST_F(ScriptedRecorderTest, AParkedWorkerEndsAfterItsRetentionUnlessReusedMeanwhile) {
    auto r = recorder("wait start\nready\naudio 1 64\nwait stop\nstopped\nloop\n", 2, 4);
    ReceivedAudio received;
    // A failed `ASSERT_TRUE` in here leaves only the lambda; the test goes on and its later checks
    // still run.
    const auto capture = [&] {
        driver_.run(start(*r, received));
        ASSERT_TRUE(driver_.run(r->stop(false)));
    };
    const auto sleepUntil = [](double moment) {
        // A moment already past gives a negative difference, which is raised to zero so that the
        // call returns at once.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, moment - uptimeNow())));
    };
    capture();
    const double firstParking = uptimeNow();
    // Taken and parked anew at 2.5 s: the first parking's check (at 4 s) must leave it.
    sleepUntil(firstParking + 2.5);
    capture();
    const double secondParking = uptimeNow();
    // At 5 s the first parking's check has come due at 4 s, but the second parking, at about 2.5
    // s, lasts until about 6.5 s. A worker still there shows that the older check left it alone.
    sleepUntil(firstParking + 5);
    capture();
    EXPECT_EQ(starts(), 1u);
    // The third capture parks at about 5 s and its retention ends at about 9 s. Waiting until
    // about 10 s puts the next start past it.
    sleepUntil(uptimeNow() + 5);
    driver_.run(start(*r, received));
    EXPECT_EQ(starts(), 2u) << "retired 4 s after its last parking";
    // Checks the test's own timing: had the second capture ended after the 4 s mark, the worker
    // would not have been parked anew before the first check.
    EXPECT_LT(secondParking, firstParking + 4);
    r->cancel();
}

TEST_F(ScriptedRecorderTest, AStartThatRanOutOfTimeLeavesItsWorkerToTheNextStartOfTheSameInput) {
    // The worker delivers only after the first start has run out, as a worker on a busy machine
    // might; that start waits long enough for the launch itself.
    const std::filesystem::path goAhead = folder_.path() / "go-ahead";
    // There is one `wait start` although two starts will use the worker: the second takes over
    // what the first began. `until` holds the audio back until the go-ahead file exists.
    const std::string slow = "wait start\nready\nuntil " + goAhead.string() +
                             "\naudio 1 64\nsleep 0.2\naudio 1 64\nwait stop\nstopped\n";
    const auto timedOutStart = [&](Recorder& r) {
        // The block before leaves the file behind. With it still there the worker would send audio
        // at once and the start would succeed instead of running out.
        std::filesystem::remove(goAhead);
        ReceivedAudio ignored;
        try {
            driver_.run(r.start(std::nullopt, "scripted", 3, Uuid::random(), ignored.audio()));
            ADD_FAILURE() << "the start succeeded";
        } catch (const Recorder::RecorderError& error) {
            EXPECT_EQ(error.errorCase(), ErrorCase::routeUnresponsive);
        }
    };
    // The next start, and the go-ahead once it waits: audio before it would be a held worker's,
    // counted and dropped.
    // Its own time limit is only the test's: it returns with the first audio.
    const auto nextStart = [&](Recorder& r, const std::string& input, ReceivedAudio& received) {
        auto next = driver_.spawn(r.start(std::nullopt, input, 30, Uuid::random(), received.audio()));
        std::ofstream(goAhead) << "go\n";
        try {
            // Longer than the start's own 30 s, so a start that fails reports its own error before
            // this wait gives up.
            driver_.finish(std::move(next), 40);
        } catch (const std::exception& error) {
            FAIL() << "the next start failed: " << error.what() << "\n" << logText(*log_);
        }
    };
    // Counts launches in the log, which all recorders of this test share, so the number runs on
    // from one block to the next.
    const auto launches = [&] {
        const std::string text = logText(*log_);
        std::size_t count = 0;
        for (auto at = text.find("audio_helper_started"); at != std::string::npos;
             at = text.find("audio_helper_started", at + 1))
            ++count;
        return count;
    };
    {
        SCOPED_TRACE("the same input");
        auto r = recorder(slow);
        timedOutStart(*r);
        ReceivedAudio received;
        nextStart(*r, "scripted", received);
        const auto recording = driver_.run(r->stop(false));
        ASSERT_TRUE(recording);
        // Both chunks of 64 bytes. The worker sends the second before it reads the stop, so it
        // belongs to the recording even though the start returned at the first.
        EXPECT_EQ(recording->samples.size(), 128u);
        EXPECT_EQ(received.size(), 128u);
        EXPECT_EQ(launches(), 1u) << "no second launch";
        r->cancel();
    }
    {
        SCOPED_TRACE("another input");
        auto r = recorder(slow);
        timedOutStart(*r);
        ReceivedAudio received;
        nextStart(*r, "other", received);
        // One launch from the block above, one for the start that ran out, and one because its
        // worker, held for "scripted", is not given to a start for "other".
        EXPECT_EQ(launches(), 3u) << "a worker of its own";
        EXPECT_TRUE(driver_.run(r->stop(false)));
        r->cancel();
    }
}

// Timers that fire only when the test says, even after they were cancelled: a watchdog that was
// already firing when its start ended, which the timer service does not wait for.
class LateFiringTimers final : public TimerService {
  public:
    // The delay is ignored and the callback only stored. The id is its position counted from 1,
    // and nothing is ever removed, so an id stays valid for the life of the object.
    TimerId schedule(double, Fire fire) override {
        std::lock_guard lock(mutex_);
        fires_.push_back(std::move(fire));
        return fires_.size();
    }
    // Does nothing on purpose: a cancelled callback stays stored and can still be fired.
    void cancel(TimerId) override {}
    void fire(TimerId id) {
        Fire f;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and called after it is released. A callback that schedules
            // another timer would otherwise lock the same mutex twice and hang. An unknown id
            // makes `at` throw.
            f = fires_.at(id - 1);
        }
        f();
    }

  private:
    std::mutex mutex_;
    std::vector<Fire> fires_;
};

TEST_F(ScriptedRecorderTest, TheWatchdogOfAStartThatRanOutCannotEndTheStartThatTookItsWorkerOver) {
    const std::filesystem::path goAhead = folder_.path() / "go-ahead";
    // Built by hand because `recorder()` has no way to pass timers. Setting `script_` keeps
    // `starts()` working.
    script_ = folder_.path() / "late-watchdog";
    std::ofstream(script_) << "wait start\nready\nuntil " << goAhead.string()
                           << "\naudio 2 64\nwait stop\nstopped\n";
    // Declared before the recorder, which is given only a pointer to it, so that it is destroyed
    // after the test's recorder.
    LateFiringTimers timers;
    auto r = Recorder::create({.supportLog = log_,
                               .workerURL = kScriptedWorker,
                               .workerArguments = {script_.string()},
                               .startupTimeout = 5,
                               .timers = &timers});
    {
        // The reader's own deadline ends this start; its watchdog is left to fire late.
        ReceivedAudio ignored;
        EXPECT_THROW(driver_.run(r->start(std::nullopt, "scripted", 3, Uuid::random(), ignored.audio())),
                     Recorder::RecorderError);
    }
    // This start takes the worker over as soon as it is spawned.
    ReceivedAudio received;
    auto second = driver_.spawn(r->start(std::nullopt, "scripted", 30, Uuid::random(), received.audio()));
    // The worker is the same one the first start launched, so the callback must go by the start it
    // belongs to. If it went by the worker, it would end the second start.
    timers.fire(1); // the first start's watchdog, late
    std::ofstream(goAhead) << "go\n";
    try {
        driver_.finish(std::move(second), 40);
    } catch (const std::exception& error) {
        FAIL() << "the start that took the worker over failed: " << error.what() << "\n" << logText(*log_);
    }
    const auto recording = driver_.run(r->stop(false));
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->samples.size(), 128u);
    // One launch in all, which proves that the second start really took the first one's worker
    // over; with a fresh worker the late watchdog would have had nothing to harm.
    EXPECT_EQ(starts(), 1u);
    r->cancel();
}

TEST_F(ScriptedRecorderTest, AMissingOrUnlaunchableWorkerFailsTheStart) {
    // The test program's folder has no audio worker: the lookup finds none.
    EXPECT_FALSE(Recorder::executableURL());
    // With no worker path given, the recorder is left with the lookup that has just found nothing.
    auto missing = recorder("", 2, 8, std::nullopt);
    expectStartFails(*missing, ErrorCase::workerMissing);
    EXPECT_FALSE(missing->recoverableFailure());

    const auto plain = folder_.path() / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    // The file exists but has no execute bit, so the lookup is not the problem and the launch
    // itself fails.
    auto unlaunchable = recorder("", 2, 8, plain);
    ReceivedAudio received;
    // The launch error reaches the caller under its own type, not as a `RecorderError`. It is
    // still recorded as the last failure, and logged with its type name as the kind.
    EXPECT_THROW(driver_.run(start(*unlaunchable, received)), ChildProcess::LaunchError);
    EXPECT_TRUE(unlaunchable->lastFailure());
    EXPECT_NE(logTextHolding(*log_, R"("error_kind":"LaunchError")").find(R"("error_kind":"LaunchError")"),
              std::string::npos);
}

} // namespace
} // namespace vell
