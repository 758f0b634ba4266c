// The recognition worker client against real worker processes (ScriptedRecognitionWorker), with a
// manual clock where ages and deadlines matter and a manual executor the test turns.

#include "Base/Async/Async.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Recognition/RecognitionAudioSpool.hpp"
#include "Support/VellSupportLog.hpp"

#include "VellNativeRecognitionWorker/RecognitionWorkerTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Client = NativeRecognitionWorkerClient;
using Purpose = Client::Purpose;
using Action = RecognitionWorkerCommand::Action;
using Reason = RecognitionWorkerFailure::Case;
using SessionPtr = std::shared_ptr<RecognitionProcessSession>;
using test::TemporaryFolder;

// Drives the client through reservation, exchange, parking, preemption, expiry and retirement,
// with child processes playing JSON scripts as its workers. A call is made as a task, started with
// spawn, and its continuations run only while the test turns the manual executor, so the test
// decides in which order requests arrive. Process work is awaited in real time, while worker ages
// and admission deadlines move with the manual clock. What happened is read from the client's
// state, from the events in the support log, and from the files that hold the workers' pids and
// commands.
constexpr const char* kParakeet = "parakeet-tdt-0.6b-v2";
constexpr const char* kWhisper = "whisper-small";
const std::string kScripted = std::string(VELL_TEST_BIN_DIR) + "/ScriptedRecognitionWorker";

// The braces around session and request stay in the text as placeholders, because a script is
// written before the client has made those identities. With "ready" the line ends in
// "kind":"ready"}.
std::string reply(const std::string& kind) {
    return R"({"version":1,"session":"{session}","request":"{request}","kind":")" + kind + "\"}";
}

// Members are destroyed in reverse order, so the folder outlives the log that writes into it. A
// client keeps using the executor, clock, coordinator and assets it was given, so it must be gone,
// together with its tasks, before the fixture is.
class NativeRecognitionWorkerClientTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    std::shared_ptr<VellSupportLog> log = VellSupportLog::create(folder / "logs");
    ManualExecutor executor;
    // Starts at the real uptime so that its readings can be compared with times taken from the
    // system, and then moves only by advance.
    ManualClock clock{uptimeNow()};
    NativeModelMemoryCoordinator coordinator;
    ModelAssetAccess assets;
    RuntimeMemoryPressure pressure = RuntimeMemoryPressure::normal;
    fs::path pids = folder / "pids";
    fs::path commands = folder / "commands";

    // A client whose every worker plays `steps` (each step reads one command).
    // What the next workers launched play.
    fs::path script(const nlohmann::json& steps) {
        // The path is the same on each call, and a client hands its workers only this path.
        // Rewriting the file therefore changes what later launches play without building a new
        // client.
        const fs::path path = folder / "script.json";
        test::writeFile(
            path,
            nlohmann::json{{"steps", steps}, {"pidLog", pids.native()}, {"commandLog", commands.native()}}
                .dump());
        return path;
    }

    std::shared_ptr<Client> client(const nlohmann::json& steps,
                                   TimerService& timers = SystemTimerService::uptime()) {
        const fs::path script = this->script(steps);
        Client::Configuration configuration;
        configuration.workerURL = kScripted;
        configuration.arguments = {script.native()};
        // Reads the fixture's field at each call, so a test can change the pressure after the
        // client has been made.
        configuration.currentPressure = [this] { return pressure; };
        return Client::make(std::move(configuration),
                            Client::Environment{executor, clock, timers, log, coordinator, assets,
                                                MemoryPressureSource::system()});
    }

    // Turns the executor until `task` is done (real time for pool threads and pipes).
    template <typename T> void finish(const Task<T>& task) {
        // The limit is in real time, since the manual clock would never reach it. The thread
        // sleeps only when the executor had nothing to run, which gives pool threads and pipes
        // time to post the next step.
        const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!task.isDone() && std::chrono::steady_clock::now() < give) {
            if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(task.isDone());
    }
    // Turns the executor for a while of real time.
    void turn(double seconds) {
        // Uses up the whole time even when nothing is queued, so it can also show that something
        // does not happen: after turn(0.1) a task that is still not done really had its chance.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until)
            if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // For calls that should succeed: result() throws whatever the task ended with. A test that
    // expects a failure keeps the task, calls spawn and finish itself, and then reads the error.
    template <typename T> T await(Task<T> task) {
        spawn(executor, task);
        finish(task);
        return task.result();
    }

    // Waits until the reservation is admitted, so it suits only requests that nothing holds up. No
    // budget is passed, which leaves the admission deadline to the client.
    SessionPtr reserve(Client& c, Purpose purpose, std::string profile = kParakeet,
                       std::string model = "model") {
        return await(c.reserve(profile, folder / model, nullptr, nullptr, purpose));
    }

    // Catches only the worker failure, so a cancellation or an admission timeout goes on to the
    // test as its own exception. The value returned after ADD_FAILURE merely completes the
    // function.
    template <typename T> Reason failureOf(const Task<T>& task) {
        try {
            task.result();
        } catch (const RecognitionWorkerFailure& failure) {
            return failure.errorCase();
        }
        ADD_FAILURE() << "no RecognitionWorkerFailure";
        return Reason::recognitionFailed;
    }

    // Each log line is parsed as one JSON object. A line without an event gives an empty string,
    // which matches no name that is counted.
    std::vector<std::string> events() {
        log->ensureDirectory();
        std::vector<std::string> lines;
        std::ifstream in(folder / "logs" / "vell.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line).value("event", std::string()));
        return lines;
    }
    long count(const std::string& event) {
        auto lines = events();
        return std::count(lines.begin(), lines.end(), event);
    }
    // Counts launches by the lines in the pid file. Before the first launch the file does not
    // exist, the stream reads nothing, and the answer is 0.
    long starts() {
        std::ifstream in(pids);
        long n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
};

TEST_F(NativeRecognitionWorkerClientTest, ASecondDictationFailsBusyAtOnceWhileTheFirstHoldsTheWorker) {
    auto c = client({{{"lines", {reply("ready")}}}});
    SessionPtr first = reserve(*c, Purpose::foreground);
    ASSERT_EQ(c->active(), first);

    auto second = c->reserve(kParakeet, folder / "model", nullptr, nullptr, Purpose::foreground);
    spawn(executor, second);
    finish(second);
    EXPECT_EQ(failureOf(second), Reason::busy);
    // The refused reservation is logged as an admission as well, so the two requests give two
    // events.
    EXPECT_EQ(count("recognition_admission"), 2);
    EXPECT_EQ(c->active(), first);
    // Being reserved is not being busy: no exchange has been started on the first session.
    EXPECT_FALSE(c->busy());
}

TEST_F(NativeRecognitionWorkerClientTest, APreparedWorkerIsParkedAndReusedWithoutASecondLaunch) {
    // Two steps for one process, which reads one command for each of the two preparations.
    auto c = client({{{"lines", {reply("ready")}}}, {{"lines", {reply("ready")}}}});
    SessionPtr session = reserve(*c, Purpose::foreground);
    EXPECT_EQ(c->runtimeState(kParakeet), "unloaded"); // not launched yet
    EXPECT_EQ(await(c->exchange(session, Action::prepare, std::nullopt, std::nullopt, 30)).kind, "ready");
    EXPECT_EQ(c->runtimeState(kParakeet), "ready");
    const Uuid firstOperation = session->operation();
    c->park(session);
    EXPECT_EQ(c->idle(), session);
    EXPECT_EQ(c->runtimeState(kParakeet), "ready");

    SessionPtr again = reserve(*c, Purpose::foreground);
    EXPECT_EQ(again, session);
    // Reuse returns the same session object under a new operation identity. The pointer alone
    // therefore cannot tell one reservation from the next.
    EXPECT_NE(again->operation(), firstOperation);
    EXPECT_EQ(await(c->exchange(again, Action::prepare, std::nullopt, std::nullopt, 30)).kind, "ready");
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(count("recognition_worker_reused"), 1);
    // Each preparation is logged as a finished stage, also the second one, which needed no launch.
    EXPECT_EQ(count("recognition_stage_finished"), 2);
}

TEST_F(NativeRecognitionWorkerClientTest,
       AnExchangeOutsideTheActiveSessionOrDuringAnotherFailsBusyWithoutTouchingTheWorker) {
    // The worker takes the command and never answers, which keeps the first exchange open while
    // the others are tried.
    auto c = client({{{"lines", nlohmann::json::array()}, {"then", "stall"}}});
    SessionPtr session = reserve(*c, Purpose::foreground);
    auto running = c->exchange(session, Action::prepare, std::nullopt, std::nullopt, 30);
    spawn(executor, running);
    // The worker has the preparation once its log holds the whole line: the file alone exists a
    // moment before, and a cancel then could end the worker before it wrote the line.
    const auto logged = [&] {
        const std::string text = test::readFile(commands);
        return !text.empty() && text.back() == '\n';
    };
    // At most 3000 turns of 10 ms, about 30 s, and it stops as soon as the line is there.
    for (int i = 0; i < 3000 && !logged(); ++i)
        turn(0.01);
    ASSERT_TRUE(logged());
    ASSERT_TRUE(c->busy());

    // The right session but the wrong moment: its preparation is still running, so the client
    // refuses instead of queueing the final.
    auto during = c->exchange(session, Action::final, std::nullopt, std::nullopt, 30);
    spawn(executor, during);
    finish(during);
    EXPECT_EQ(failureOf(during), Reason::busy);

    auto parked = std::make_shared<ModelAssetAccess::Lease>([] {});
    // Built by hand and never reserved, so the client does not have it as its active session. Its
    // lease has an empty release function because nothing was borrowed from the assets.
    SessionPtr stranger = RecognitionProcessSession::make(parked, kScripted, {}, kParakeet, folder / "model",
                                                          1 << 30, nullptr, nullptr, log);
    auto outside = c->exchange(stranger, Action::prepare, std::nullopt, std::nullopt, 30);
    spawn(executor, outside);
    finish(outside);
    EXPECT_EQ(failureOf(outside), Reason::busy);
    // The refusal comes before the launch, so the unknown session never got a process.
    EXPECT_EQ(stranger->process(), nullptr);

    // Cancelling the exchange also ends the session: it stores the reason, and the client has no
    // active session afterwards.
    running.cancel();
    finish(running);
    EXPECT_THROW(running.result(), CancellationError);
    EXPECT_EQ(session->storedFailure(), Reason::cancelled);
    EXPECT_EQ(c->active(), nullptr);
    // A cancelled preparation does not mark its model failed.
    EXPECT_EQ(c->runtimeState(kParakeet), "unloaded");
    std::ifstream in(commands);
    // The empty braces become the end-of-stream iterator. One newline means one command, the
    // preparation; neither refused exchange was written to the worker.
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(in), {}, '\n'), 1);
}

TEST_F(NativeRecognitionWorkerClientTest,
       AFailedPreparationRetiresTheWorkerAndMarksTheModelFailedUntilTheNext) {
    struct Case {
        const char* name;
        nlohmann::json step;
        double limit;
        Reason expected;
    };
    // Each worker reads the preparation and then fails in its own way: it exits with status 3,
    // stays silent beyond its limit, or answers with something that is not JSON. The 0.3 s run in
    // real time, as the test does not advance its clock here; the limits of 30 s only bound a run
    // that hangs.
    const Case cases[] = {
        {"exit", {{"lines", nlohmann::json::array()}, {"then", "exit"}, {"status", 3}}, 30, Reason::crashed},
        {"stall", {{"lines", nlohmann::json::array()}, {"then", "stall"}}, 0.3, Reason::unresponsive},
        {"nonsense", {{"lines", {"not json"}}}, 30, Reason::protocolViolation},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        auto c = client(nlohmann::json::array({each.step}));
        SessionPtr session = reserve(*c, Purpose::foreground);
        auto prepare = c->exchange(session, Action::prepare, std::nullopt, std::nullopt, each.limit);
        spawn(executor, prepare);
        finish(prepare);
        EXPECT_EQ(failureOf(prepare), each.expected);
        EXPECT_EQ(c->active(), nullptr);
        EXPECT_FALSE(c->busy());
        // The exchange reports its failure only after the worker has been dealt with: the session
        // is neither active nor waiting among the retired, and its process has ended.
        EXPECT_EQ(c->retired(), nullptr);
        EXPECT_FALSE(session->processRunning());
        EXPECT_EQ(c->runtimeState(kParakeet), "failed");

        // The next request gets a new worker; starting its preparation clears the mark.
        script({{{"lines", nlohmann::json::array()}, {"then", "stall"}}});
        SessionPtr next = reserve(*c, Purpose::foreground);
        EXPECT_NE(next, session);
        auto again = c->exchange(next, Action::prepare, std::nullopt, std::nullopt, 30);
        spawn(executor, again);
        // The state is read only once the process runs, as a reservation alone does not launch it.
        for (int i = 0; i < 3000 && !next->processRunning(); ++i)
            turn(0.01);
        EXPECT_EQ(c->runtimeState(kParakeet), "preparing");
        // Ends the stalled worker, so that nothing runs on into the next round, whose new client
        // shares this coordinator.
        again.cancel();
        finish(again);
    }
    // Three cases with two preparations each, one that fails and one that is cancelled, make 6.
    // The cancelled ones count as failed stages too, and each of the six workers is logged as
    // stopped.
    EXPECT_EQ(count("recognition_stage_failed"), 6);
    EXPECT_EQ(count("recognition_worker_stopped"), 6);
}

TEST_F(NativeRecognitionWorkerClientTest, ADictationJoinsAWarmupOfItsModelAndPreemptsOneOfAnother) {
    // Same model: the dictation waits for the warm-up, which parks, and takes its worker.
    {
        auto c = client({{{"lines", {reply("ready")}}}});
        SessionPtr warm = reserve(*c, Purpose::warmup);
        auto prepare = c->exchange(warm, Action::prepare, std::nullopt, std::nullopt, 30);
        spawn(executor, prepare);
        // Requested while the warm-up of the same profile and folder still holds the worker, so
        // the dictation has a reason to wait instead of preempting it.
        auto dictation = c->reserve(kParakeet, folder / "model", nullptr, nullptr, Purpose::foreground);
        spawn(executor, dictation);
        // Starting a worker may take a while on a busy machine (a sanitizer's process all the more).
        for (int i = 0; i < 3000 && c->runtimeState(kParakeet) != "preparing"; ++i)
            turn(0.01);
        EXPECT_FALSE(dictation.isDone());
        EXPECT_EQ(c->runtimeState(kParakeet), "preparing");
        finish(prepare);
        EXPECT_EQ(c->runtimeState(kParakeet), "preparing"); // a warm-up is never "ready"
        // The answer to the preparation does not let the dictation in; parking does, because only
        // then is the worker free to be taken over.
        c->park(warm);
        finish(dictation);
        EXPECT_EQ(dictation.result(), warm);
        EXPECT_EQ(starts(), 1);
        EXPECT_EQ(count("recognition_worker_reused"), 1);
        // Gives up the worker before the next block makes another client on the same coordinator.
        await(c->retire(warm));
    }
    // Another model: the warm-up is killed as preempted and does not mark its model failed.
    {
        fs::remove(pids);
        auto c = client({{{"lines", nlohmann::json::array()}, {"then", "stall"}}});
        SessionPtr warm = reserve(*c, Purpose::warmup, kWhisper, "whisper");
        auto prepare = c->exchange(warm, Action::prepare, std::nullopt, std::nullopt, 30);
        spawn(executor, prepare);
        // Its worker runs before the dictation comes, however slowly it started.
        for (int i = 0; i < 3000 && !warm->processRunning(); ++i)
            turn(0.01);
        turn(0.1);
        // The dictation wants another profile and folder, so the warm-up's worker is of no use to
        // it. The reservation is admitted by ending that worker, and the interrupted preparation
        // then fails as preempted.
        SessionPtr dictation = reserve(*c, Purpose::foreground);
        finish(prepare);
        EXPECT_EQ(failureOf(prepare), Reason::preempted);
        EXPECT_EQ(warm->storedFailure(), Reason::preempted);
        EXPECT_EQ(c->runtimeState(kWhisper), "unloaded");
        EXPECT_EQ(c->active(), dictation);
        EXPECT_FALSE(warm->processRunning());
        await(c->retire(dictation));
    }
}

TEST_F(NativeRecognitionWorkerClientTest, AWarmupPreemptsAValidationAndAnInstallationWaitsForWaitingWork) {
    auto c = client({{{"lines", nlohmann::json::array()}, {"then", "stall"}}});
    // No command is sent in this test, so no worker is launched. It shows the order of admission
    // alone: a dictation goes before a warm-up, and a warm-up before an installation.
    SessionPtr validation = reserve(*c, Purpose::installation);
    SessionPtr warm = reserve(*c, Purpose::warmup);
    EXPECT_EQ(validation->storedFailure(), Reason::preempted);
    EXPECT_EQ(c->active(), warm);

    // With a warm-up waiting behind a dictation, a new installation waits for both.
    auto dictation = c->reserve(kWhisper, folder / "whisper", nullptr, nullptr, Purpose::foreground);
    auto installation = c->reserve(kParakeet, folder / "model", nullptr, nullptr, Purpose::installation);
    // Only the installation has asked so far, since a task does nothing until it is spawned. The
    // dictation created above would otherwise have preempted the warm-up already.
    spawn(executor, installation);
    turn(0.1);
    EXPECT_FALSE(installation.isDone());
    EXPECT_EQ(c->active(), warm);
    // The dictation comes after the installation and still passes it: it preempts the warm-up,
    // which is for another model, and becomes active while the installation goes on waiting.
    spawn(executor, dictation);
    finish(dictation);
    EXPECT_EQ(warm->storedFailure(), Reason::preempted);
    EXPECT_EQ(c->active(), dictation.result());
    turn(0.1);
    EXPECT_FALSE(installation.isDone());
    // Retiring the dictation is what finally admits the installation, as no other request is left
    // before it.
    await(c->retire(dictation.result()));
    finish(installation);
    EXPECT_EQ(c->active(), installation.result());
    await(c->retire(installation.result()));
}

TEST_F(NativeRecognitionWorkerClientTest, AdmissionDeadlinesFollowTheModelTheBudgetAndThePurpose) {
    struct Case {
        const char* profile;
        Purpose purpose;
        std::optional<double> budget;
        // Seconds from the request to the timeout; no value means that the reservation waits
        // without end.
        std::optional<double> deadline;
    };
    const Case cases[] = {
        {kParakeet, Purpose::foreground, std::nullopt, 95},
        {"whisper-large-v3-turbo", Purpose::foreground, std::nullopt, 305},
        {kParakeet, Purpose::warmup, 30, 30},
        {kParakeet, Purpose::installation, std::nullopt, std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.profile);
        auto c = client({{{"lines", nlohmann::json::array()}, {"then", "stall"}}});
        // A warm-up of the same model holds the worker: dictations join it, the others wait.
        SessionPtr holder = reserve(*c, Purpose::warmup, each.profile);
        auto waiting =
            c->reserve(each.profile, folder / "model", nullptr, nullptr, each.purpose, each.budget);
        spawn(executor, waiting);
        // Lets the reservation start before the clock jumps, so that its deadline is counted from
        // the earlier time.
        turn(0.05);
        // Tests both sides of the limit. For 95 the clock first moves 94 s, when the request must
        // still wait, and then 1 s more, when it must have timed out. Without a deadline it moves
        // 99,999 s and then 1 s, and the request still waits.
        clock.advance(each.deadline.value_or(100'000) - 1);
        turn(0.1);
        EXPECT_FALSE(waiting.isDone());
        clock.advance(1);
        turn(0.1);
        if (each.deadline) {
            ASSERT_TRUE(waiting.isDone());
            EXPECT_THROW(waiting.result(), BoundedAsyncOperation::Timeout);
        } else {
            EXPECT_FALSE(waiting.isDone());
            waiting.cancel();
            finish(waiting);
            EXPECT_THROW(waiting.result(), CancellationError);
        }
        // A waiter that gives up, by timeout or by cancellation, leaves the holder's reservation
        // as it was.
        EXPECT_EQ(c->active(), holder);
        await(c->retire(holder));
    }
}

TEST_F(NativeRecognitionWorkerClientTest, AParkedWorkerIsReleasedAtItsAgeLimitAndNeverReusedOlder) {
    // Separate from the manual clock: the clock decides how old a worker is, the timers when its
    // expiry fires. A test has to move each of them itself.
    ManualTimerService timers;
    auto c = client({{{"lines", {reply("ready")}}}}, timers);
    SessionPtr first = reserve(*c, Purpose::foreground);
    await(c->exchange(first, Action::prepare, std::nullopt, std::nullopt, 30));
    c->park(first);
    // Brings the age to 180 s whatever has passed already: if the clock stands 2 s after the
    // creation, it moves by 178.
    clock.advance(180 - (clock.uptime() - first->createdAt()));
    // No timer has fired yet. The age alone is enough for the parked worker to count as unloaded,
    // and the next reservation stops it instead of reusing it.
    EXPECT_EQ(c->runtimeState(kParakeet), "unloaded");
    SessionPtr second = reserve(*c, Purpose::foreground);
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->processRunning());
    EXPECT_EQ(starts(), 1); // the new one is launched by its first command

    // The expiry fires without any request, at the age limit but never later than the idle
    // timeout; the first worker's expiry, superseded, does not touch it.
    script({{{"lines", {reply("ready")}}}});
    await(c->exchange(second, Action::prepare, std::nullopt, std::nullopt, 30));
    // Parked at the age of 60 s: it expires 120 s later.
    clock.advance(60 - (clock.uptime() - second->createdAt()));
    c->park(second);
    turn(0.05); // the expiry task schedules its timer
    // One second short of the 120 s that are left from the limit of 180 s after an age of 60 s.
    timers.advance(119);
    turn(0.05);
    EXPECT_EQ(c->idle(), second);
    // Makes 120.5 s in all, just past the expiry. The clock still stands at an age of 60 s, so it
    // is the timer that causes the release.
    timers.advance(1.5);
    turn(0.05);
    // The worker is stopped outside the executor, so its end is awaited in real time, for about 3
    // s at most.
    for (int i = 0; i < 300 && c->idle(); ++i)
        turn(0.01);
    EXPECT_EQ(c->idle(), nullptr);
    for (int i = 0; i < 300 && c->retired(); ++i)
        turn(0.01);
    EXPECT_EQ(c->retired(), nullptr);
    // The finished wait posted its callers' resumptions (the release, then the expiry); they
    // run before the test ends, or their frames, which hold the client, would outlive it.
    executor.runUntilIdle();
    EXPECT_FALSE(second->processRunning());
    EXPECT_EQ(starts(), 2);
}

TEST_F(NativeRecognitionWorkerClientTest, CriticalPressureReleasesTheParkedWorkerAndRefusesADictation) {
    auto c = client({{{"lines", {reply("ready")}}}});
    SessionPtr session = reserve(*c, Purpose::foreground);
    await(c->exchange(session, Action::prepare, std::nullopt, std::nullopt, 30));
    c->park(session);
    pressure = RuntimeMemoryPressure::critical;
    auto dictation = c->reserve(kParakeet, folder / "model", nullptr, nullptr, Purpose::foreground);
    spawn(executor, dictation);
    finish(dictation);
    // The dictation is refused although a ready worker for its very model was parked. That worker
    // is given up first, and its process has ended by the time the refusal arrives.
    EXPECT_EQ(failureOf(dictation), Reason::criticalMemory);
    EXPECT_EQ(c->idle(), nullptr);
    EXPECT_FALSE(session->processRunning());
    EXPECT_FALSE(c->busy());
    // A warm-up is not refused.
    SessionPtr warm = reserve(*c, Purpose::warmup);
    EXPECT_EQ(c->active(), warm);
    await(c->retire(warm));
}

TEST_F(NativeRecognitionWorkerClientTest, TheCleanupWorkerHandedBackByTheClaimIsKilledAndAwaited) {
    ChildProcess::Options options;
    options.executable = "/bin/sleep";
    options.arguments = {"60"};
    auto cleanup = std::make_shared<ChildProcess>(std::move(options));
    ASSERT_TRUE(coordinator.registerOptional(cleanup));
    auto c = client({{{"lines", {reply("ready")}}}});
    SessionPtr session = reserve(*c, Purpose::foreground);
    // Needs no waiting loop: the reservation is complete only after the process that the claim
    // handed back has ended.
    EXPECT_FALSE(cleanup->isRunning());
    EXPECT_FALSE(coordinator.allowsOptionalModel());
    // The session holds the speech slot from its reservation on, even without a launch, and
    // retiring it frees the slot.
    await(c->retire(session));
    EXPECT_TRUE(coordinator.allowsOptionalModel());
}

TEST_F(NativeRecognitionWorkerClientTest,
       ARetiredWorkerStillRunningACallbackTwoSecondsOnKeepsTheNextReservationBusy) {
    // The worker sends one partial text and then nothing more, so the exchange stays open while
    // the partial is being delivered.
    auto c = client(nlohmann::json::array(
        {{{"lines", {R"({"version":1,"session":"{session}","kind":"partial","text":"hi"})"}},
          {"then", "stall"}}}));
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Runs on the session's own thread and blocks there until the test sets released. It uses the
    // test's local variables by reference, so it must have returned before they go out of scope.
    auto onPartial = [&](const RecognitionResult&) {
        std::unique_lock held(lock);
        entered = true;
        changed.notify_all();
        changed.wait(held, [&] { return released; });
    };
    SessionPtr session =
        await(c->reserve(kParakeet, folder / "model", onPartial, nullptr, Purpose::foreground));
    auto final = c->exchange(session, Action::final, std::nullopt, std::nullopt, 30);
    spawn(executor, final);
    const auto entry = [&] {
        std::lock_guard held(lock);
        return entered;
    };
    for (int i = 0; i < 3000 && !entry(); ++i)
        turn(0.01);
    ASSERT_TRUE(entry());
    // The worker is killed, but its queue is held by the callback: not gone within 2 s.
    await(c->retire(session));
    EXPECT_FALSE(session->processRunning());
    // Retiring gave up waiting, but the client keeps the session, because its callback is still
    // running.
    EXPECT_EQ(c->retired(), session);
    auto next = c->reserve(kParakeet, folder / "model", nullptr, nullptr, Purpose::foreground);
    spawn(executor, next);
    finish(next);
    // The new reservation does not start a second worker beside one that is not completely gone.
    // It fails as busy and leaves the retired session in place.
    EXPECT_EQ(failureOf(next), Reason::busy);
    EXPECT_EQ(c->retired(), session);
    EXPECT_FALSE(c->busy());

    {
        // Set under the lock that the waiting callback checks it with, so the change cannot slip
        // between its check and its sleep.
        std::lock_guard held(lock);
        released = true;
    }
    changed.notify_all();
    finish(final);
    // Ended without a reason, the exchange then finds the pipe closed.
    EXPECT_EQ(failureOf(final), Reason::crashed);
    // With the callback returned, the old session can finish, and this reservation clears it away
    // before it gets a session of its own.
    SessionPtr fresh = reserve(*c, Purpose::foreground);
    EXPECT_EQ(c->retired(), nullptr);
    EXPECT_NE(fresh, session);
    await(c->retire(fresh));
}

TEST_F(NativeRecognitionWorkerClientTest, ServesTheWorkersOwnLoopPrepareParkAndReuseForAFinal) {
    // The worker's program on scripted runtimes, with generated model folders.
    const fs::path model = folder / "model";
    const auto detector =
        test::generatePinnedFiles(folder / "detector", {{"model.bin", 0, "", std::nullopt}});
    const auto parakeet =
        test::generatePinnedFiles(model, {{"Encoder.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                          {"parakeet_vocab.json", 0, "", std::nullopt}});
    // The runtime file needs the path, size and digest of each model file. They are taken from the
    // lists returned by the generator, so they match the files on disk.
    const auto pinned = [](const std::vector<PinnedModelFile>& files) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& file : files)
            list.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
        return list;
    };
    const fs::path runtime = folder / "runtime.json";
    test::writeFile(runtime, nlohmann::json{{"detectorDirectory", (folder / "detector").native()},
                                            {"detectorFiles", pinned(detector)},
                                            {"parakeetFiles", pinned(parakeet)},
                                            {"parakeetText", "hello world"}}
                                 .dump());
    Client::Configuration configuration;
    // env sets the variable given as its first argument and then replaces itself with the worker.
    // The process the client launches, kills and awaits is therefore the worker itself.
    configuration.workerURL = "/usr/bin/env";
    configuration.arguments = {"VELL_SCRIPTED_RECOGNITION_RUNTIME=" + runtime.native(),
                               std::string(VELL_TEST_BIN_DIR) + "/ScriptedRuntimeRecognitionWorker"};
    configuration.currentPressure = [] { return RuntimeMemoryPressure::normal; };
    auto c = Client::make(std::move(configuration),
                          Client::Environment{executor, clock, SystemTimerService::uptime(), log, coordinator,
                                              assets, MemoryPressureSource::system()});

    SessionPtr session = reserve(*c, Purpose::warmup);
    EXPECT_EQ(await(c->exchange(session, Action::prepare, std::nullopt, std::nullopt, 60)).kind, "ready");
    c->park(session);
    // Once parked, the model of a warm-up counts as ready; while the warm-up holds the worker it
    // is only preparing.
    EXPECT_EQ(c->runtimeState(kParakeet), "ready");
    // Kept to show that the final is served by the same process, and to ask after its end once the
    // session is retired.
    const auto process = session->process();

    SessionPtr dictation = reserve(*c, Purpose::foreground);
    EXPECT_EQ(dictation, session);
    // Removes the recording when it is destroyed, so it has to live until the final is answered:
    // the command carries only the path, not the audio.
    RecognitionAudioSpool spool(test::spokenPhrasePCM("hello world, this is a test", 0.2), folder.path());
    const auto result = await(c->exchange(dictation, Action::final, std::nullopt, spool.url().native(), 60));
    EXPECT_EQ(result.kind, "result");
    EXPECT_EQ(dictation->process(), process);
    await(c->retire(dictation));
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(c->runtimeState(kParakeet), "unloaded");
}

} // namespace
} // namespace vell
