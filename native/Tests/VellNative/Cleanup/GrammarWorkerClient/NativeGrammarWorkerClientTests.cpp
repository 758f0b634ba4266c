// The writing-cleanup client against real worker processes that play scripts
// (ScriptedCleanupWorker), with the real coordinator, lease registry and pipes.

#include "Base/Async/Async.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Uuid.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Support/VellSupportLog.hpp"

#include "VellNative/Cleanup/GrammarWorkerClient/GrammarClientTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Client = NativeGrammarWorkerClient;
using Outcome = GrammarCorrectionOutcome;
using Response = NativeEnhancementResponse;
using json = nlohmann::json;

const std::string kScripted = std::string(VELL_TEST_BIN_DIR) + "/ScriptedCleanupWorker";
// Four words, which lies inside the accepted length: two words are refused as too short and 141 as
// too long.
const std::string kSentence = "please fix this sentence";

// A worker line answering the request it read with `outcome` and `text` (its own text by default).
std::string answer(const std::string& outcome, const std::string& text = "{text}",
                   const std::string& request = "{request}", const std::string& session = "{session}",
                   int version = 2) {
    // The default keeps its quotes because the worker replaces the quoted placeholder as a whole
    // with a dumped JSON string. Other text is dumped here, so quotes or line breaks in it cannot
    // break the line.
    const std::string textValue = text == "{text}" ? "\"{text}\"" : json(text).dump();
    return R"({"session":")" + session + R"(","request":")" + request + R"(","version":)" +
           std::to_string(version) + R"(,"text":)" + textValue + R"(,"outcome":")" + outcome + "\"}";
}

// The answer that makes a prepare succeed; another outcome retires the worker.
std::string unchanged() {
    return answer("unchanged", "");
}

// Signal 0 delivers nothing and just checks that the pid exists. A child that has exited but was
// not waited for still exists, so this also demands that the client has reaped it.
bool processGone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Gives each test its own folder, memory coordinator and lease registry, and through
// ExecutorDriver an executor turned on the test's thread. Tests build a client from a script,
// await its tasks, then compare the answers with what the worker processes logged to disk.
class GrammarWorkerClientTest : public ::testing::Test, protected test::ExecutorDriver {
  protected:
    test::ScratchFolder folder;
    // Clients receive the addresses of this and of the lease registry. As fixture members both
    // outlive the clients, which are local to the test bodies.
    NativeModelMemoryCoordinator coordinator;
    ModelAssetAccess assets;
    NativeGrammarModel model{
        "light-cleanup",     "owner/cleanup", std::string(40, 'a'), "cleanup.gguf", "Light", 1, 5,
        std::string(64, '0')};
    // Copied into the environment when client() runs, so a test has to set it before building its
    // client.
    Client::ReleaseSpeechIdle releaseSpeechIdle;
    // Built from the folder, which must therefore stay declared above it. A log that was never
    // created reads as no lines, which is how tests see that no worker started.
    fs::path pidLog = folder / "pids";
    fs::path requestLog = folder / "requests";

    fs::path modelFile(const NativeGrammarModel& m) const { return folder / "grammar" / m.filename; }

    // The scripted worker never opens the model, so the content is free, but the file has to be
    // there for the client to find and lease.
    void SetUp() override { test::writeText(modelFile(model), "model"); }

    // A client whose workers play `steps`, one step per request.
    std::unique_ptr<Client> client(const json& steps, bool repeatLast = false,
                                   std::function<void(Client::Configuration&)> adjust = nullptr) {
        // Each call rewrites the same file and a worker reads it when it starts, so a worker
        // started later by an earlier client would play the newer script.
        const fs::path script = folder / "script.json";
        test::writeText(script, json{{"steps", steps},
                                     {"repeatLast", repeatLast},
                                     {"pidLog", pidLog.native()},
                                     {"requestLog", requestLog.native()}}
                                    .dump());
        Client::Configuration configuration;
        configuration.workerURL = kScripted;
        configuration.arguments = {script.native()};
        // Without this the client would want an installation receipt, which the fixture does not
        // write.
        configuration.requireInstallation = false;
        configuration.modelLocation = [this](const NativeGrammarModel& m) { return modelFile(m); };
        // Runs after the defaults are set, so a test can override any of them.
        if (adjust) adjust(configuration);
        Client::Environment environment;
        environment.coordinator = &coordinator;
        environment.assets = &assets;
        environment.releaseSpeechIdle = releaseSpeechIdle;
        return std::make_unique<Client>(std::move(configuration), std::move(environment));
    }

    // The worker appends a request to the log before it replies, so once a client has the worker's
    // answer the matching line can be read here.
    std::vector<json> requests() const {
        std::vector<json> parsed;
        for (const auto& line : test::linesOf(requestLog))
            parsed.push_back(json::parse(line));
        return parsed;
    }
    // One entry for each worker started, in order of starting: a size of 1 after two prepares
    // means the process was reused.
    std::vector<int> pids() const {
        std::vector<int> parsed;
        for (const auto& line : test::linesOf(pidLog))
            parsed.push_back(std::stoi(line));
        return parsed;
    }
};

// Checks an answer the client made up itself. It carries version 2 but no session or request id,
// while a worker's answer that is passed on keeps both ids.
void expectSynthesized(const Response& response, Outcome outcome, const std::string& text) {
    EXPECT_EQ(response.outcome, outcome) << rawValue(response.outcome);
    EXPECT_EQ(response.text, text);
    EXPECT_EQ(response.version, 2);
    EXPECT_FALSE(response.session);
    EXPECT_FALSE(response.request);
}

TEST_F(GrammarWorkerClientTest, RefusalsAreAnsweredWithTheCallersTextAndStartNoWorker) {
    std::string tooLong;
    // One word over the limit of 140. Each round adds a trailing space, and as the client trims
    // the text, the expected answer below drops the last character.
    for (int i = 0; i < 141; ++i)
        tooLong += "word ";
    struct Case {
        const char* name;
        std::function<Task<Response>(Client&)> call;
        Outcome outcome;
        std::string text;
    };
    // The padding covers spaces, tabs, line feeds and the Unicode line separator, and the expected
    // texts show that it is trimmed even when the request is refused.
    const std::vector<Case> cases = {
        {"cleanup off", [&](Client& c) { return c.correct("  " + kSentence + "\n\n", model, {}, false); },
         Outcome::off, kSentence},
        {"two words", [&](Client& c) { return c.correct("\t two words \u2028", model, {}, true); },
         Outcome::tooShort, "two words"},
        {"141 words", [&](Client& c) { return c.correct(tooLong, model, {}, true); }, Outcome::tooLong,
         tooLong.substr(0, tooLong.size() - 1)},
        {"correct before any prepare", [&](Client& c) { return c.correct(kSentence, model, {}, true); },
         Outcome::unavailable, kSentence},
        {"prepare while a speech worker holds the memory",
         [&](Client& c) {
             // The claim is not released and the coordinator is shared by the cases, so a case
             // placed after this one would run with the memory still held.
             coordinator.claimSpeech(Uuid::random(), [] { return false; });
             return c.prepare(model);
         },
         Outcome::unavailable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each row, with a worker that would answer properly, so a refusal
        // comes from the client's own checks.
        auto subject = client(json::array({{{"lines", {unchanged()}}}}));
        expectSynthesized(await(c.call(*subject)), c.outcome, c.text);
        EXPECT_FALSE(subject->workerProcessID());
    }
    EXPECT_TRUE(pids().empty());
}

TEST_F(GrammarWorkerClientTest, CancellingBeforePrepareBeginsIsUnavailableAndStartsNothing) {
    auto subject = client(json::array({{{"lines", {unchanged()}}}}));
    auto task = subject->prepare(model);
    // Cancelled before await spawns the task, so the cancellation is already in place when its
    // first step runs. The caller still gets an ordinary response, not an exception.
    task.cancel();
    expectSynthesized(await(task), Outcome::unavailable, "");
    EXPECT_TRUE(pids().empty());
}

TEST_F(GrammarWorkerClientTest, PreparedWorkerCorrectsWithTheFirstHundredTermsAndIsNotPreparedTwice) {
    // Two steps for two requests: after them the worker stalls, so a third request would get no
    // answer.
    auto subject = client(json::array(
        {{{"lines", {unchanged()}}}, {{"lines", {answer("applied", "Please fix this sentence.")}}}}));
    const Response prepared = await(subject->prepare(model));
    EXPECT_EQ(prepared.outcome, Outcome::unchanged);
    // Both ids are present because this answer came from the worker, unlike the repeated prepare
    // at the end.
    EXPECT_TRUE(prepared.session && prepared.request);
    EXPECT_TRUE(subject->isReady());
    EXPECT_TRUE(subject->isReady(model));

    std::vector<std::string> vocabulary;
    for (int i = 0; i < 150; ++i)
        vocabulary.push_back("term" + std::to_string(i));
    const Response corrected = await(subject->correct("\n " + kSentence + " \n", model, vocabulary, true));
    EXPECT_EQ(corrected.outcome, Outcome::applied);
    EXPECT_EQ(corrected.text, "Please fix this sentence.");

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["command"], "prepare");
    EXPECT_EQ(sent[0]["text"], "");
    EXPECT_EQ(sent[0]["vocabulary"], json::array());
    EXPECT_EQ(sent[1]["command"], "correct");
    EXPECT_EQ(sent[1]["text"], kSentence);
    EXPECT_EQ(sent[1]["modelPath"], modelFile(model).native());
    EXPECT_EQ(sent[1]["version"], 2);
    // One process session for both requests, and each answer carries its own request's ids.
    EXPECT_EQ(sent[0]["session"], sent[1]["session"]);
    EXPECT_EQ(sent[1]["session"], corrected.session->string());
    EXPECT_EQ(sent[1]["request"], corrected.request->string());
    // Of term0 to term149 the first hundred are sent, so index 99 holds term99.
    ASSERT_EQ(sent[1]["vocabulary"].size(), 100u);
    EXPECT_EQ(sent[1]["vocabulary"][99], "term99");

    // The model is already prepared, so the client answers by itself, without ids, and neither the
    // request log nor the pid log grows.
    expectSynthesized(await(subject->prepare(model)), Outcome::unchanged, "");
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(pids().size(), 1u);
}

TEST_F(GrammarWorkerClientTest, ACorrectQueuedBehindAPrepareUsesTheWorkerItPrepared) {
    auto subject = client(json::array({{{"lines", {unchanged()}}}, {{"lines", {answer("rejected")}}}}));
    auto preparing = subject->prepare(model);
    auto correcting = subject->correct(kSentence, model, {}, true);
    // Both tasks are spawned before the executor turns, prepare first. A correct that ran ahead of
    // it would find no prepared worker and answer unavailable.
    spawn(executor, preparing);
    spawn(executor, correcting);
    finish(preparing);
    finish(correcting);
    EXPECT_EQ(preparing.result().outcome, Outcome::unchanged);
    const Response corrected = correcting.result();
    EXPECT_EQ(corrected.outcome, Outcome::rejected);
    EXPECT_EQ(corrected.text, kSentence);
    EXPECT_TRUE(corrected.session);
}

// Each row prepares a worker properly and then lets it go wrong on the correct request. Whatever
// the fault, the caller gets the original sentence back, the process is gone, and a further
// correct does not start another.
TEST_F(GrammarWorkerClientTest, AMisbehavingWorkerIsKilledAndForgotten) {
    const std::string otherID = Uuid::random().string();
    struct Case {
        const char* name;
        json correctStep; // how the prepared worker treats the correct request
        Outcome outcome;
        std::string text;
        // True when the client has to make up the answer itself, false when the worker's own
        // answer is passed on with its ids.
        bool synthesized;
    };
    // The last two rows differ in their text. A failed answer that echoes the sentence is passed
    // on as it is; a timed-out answer with empty text is replaced, so the caller does not lose the
    // sentence. The stalling row runs in real time and takes the full 4 s.
    const std::vector<Case> cases = {
        {"another request id",
         {{"lines", {answer("applied", "Done.", otherID)}}},
         Outcome::failed,
         kSentence,
         true},
        {"another session",
         {{"lines", {answer("applied", "Done.", "{request}", otherID)}}},
         Outcome::failed,
         kSentence,
         true},
        {"version 1",
         {{"lines", {answer("applied", "Done.", "{request}", "{session}", 1)}}},
         Outcome::failed,
         kSentence,
         true},
        {"no ids",
         {{"lines", {R"({"version":2,"text":"Done.","outcome":"applied"})"}}},
         Outcome::failed,
         kSentence,
         true},
        {"not JSON", {{"lines", {"applied!"}}}, Outcome::failed, kSentence, true},
        {"exit without an answer", {{"then", "exit"}, {"status", 75}}, Outcome::failed, kSentence, true},
        {"no answer within 4 s", {{"then", "stall"}}, Outcome::timedOut, kSentence, true},
        {"a failed answer", {{"lines", {answer("failed")}}}, Outcome::failed, kSentence, false},
        {"a timed-out answer with empty text",
         {{"lines", {answer("timed_out", "")}}},
         Outcome::timedOut,
         kSentence,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto subject = client(json::array({{{"lines", {unchanged()}}}, c.correctStep}));
        ASSERT_EQ(await(subject->prepare(model)).outcome, Outcome::unchanged);
        // Read before the correct, because the client forgets the process id when it gives up the
        // worker.
        const int pid = *subject->workerProcessID();

        const Response response = await(subject->correct(kSentence, model, {}, true));
        EXPECT_EQ(response.outcome, c.outcome) << rawValue(response.outcome);
        EXPECT_EQ(response.text, c.text);
        EXPECT_EQ(!response.session, c.synthesized);
        EXPECT_TRUE(processGone(pid));
        EXPECT_FALSE(subject->isReady());
        EXPECT_FALSE(subject->workerProcessID());
        // A correct never launches a worker, so after the kill it is unavailable until someone
        // prepares again.
        expectSynthesized(await(subject->correct(kSentence, model, {}, true)), Outcome::unavailable,
                          kSentence);
    }
}

TEST_F(GrammarWorkerClientTest, APrepareAnsweredOtherwiseThanUnchangedRetiresTheWorker) {
    auto subject = client(json::array({{{"lines", {answer("unavailable", "")}}}}));
    // The worker did reply here, with ids, yet the caller gets an answer without them: a prepare
    // that does not succeed is reported in the client's own words.
    expectSynthesized(await(subject->prepare(model)), Outcome::unavailable, "");
    ASSERT_EQ(pids().size(), 1u);
    EXPECT_TRUE(processGone(pids()[0]));
    EXPECT_FALSE(subject->isReady());
}

TEST_F(GrammarWorkerClientTest, ARequestOverTheLineLimitIsNotSentAndEndsTheWorker) {
    // 140 words of 500 letters: eligible by word count, 70 kB on the wire.
    std::string huge;
    // 140 words of 500 letters and 139 spaces make 70,139 bytes, and 140 words is the longest text
    // that passes the word check.
    for (int i = 0; i < 140; ++i)
        huge += (i ? " " : "") + std::string(500, 'a');
    auto subject = client(json::array({{{"lines", {unchanged()}}}}));
    ASSERT_EQ(await(subject->prepare(model)).outcome, Outcome::unchanged);
    // Taken while the worker is alive; it can no longer be asked for once the request has failed.
    const int pid = *subject->workerProcessID();
    expectSynthesized(await(subject->correct(huge, model, {}, true)), Outcome::failed, huge);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(processGone(pid));
}

TEST_F(GrammarWorkerClientTest, CancellingDuringPrepareKillsTheWorkerBeingStarted) {
    auto subject = client(json::array({{{"then", "stall"}}}));
    auto task = subject->prepare(model);
    spawn(executor, task);
    // Once the request is in the log the worker has read it and is stalling, so the cancel lands
    // in the middle of the exchange. That gives failed, where a cancel before the start gave
    // unavailable.
    ASSERT_TRUE(turnUntil([&] { return requests().size() == 1; }));
    task.cancel();
    finish(task);
    expectSynthesized(task.result(), Outcome::failed, "");
    EXPECT_TRUE(processGone(pids().at(0)));
    EXPECT_FALSE(subject->workerProcessID());
}

TEST_F(GrammarWorkerClientTest, CancellationsAndShutdownsAtAnyMomentLeaveNoWorkerBehind) {
    // Cancels land before the queue, during the file lease, the launch, the registration and the
    // exchange, and after the answer; each prepare ends with an answer and shutdown clears up.
    auto subject = client(json::array({{{"lines", {unchanged()}}}}), true);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        auto task = subject->prepare(model);
        spawn(executor, task);
        // The delay grows with the square of the round: 0 in round 0, 25 ms in round 10 and about
        // 210 ms in round 29. Early rounds thus lie less than a few milliseconds apart and later
        // ones further, which spreads the cancels over short and long stages.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i * i * 250);
        // The result is ignored on purpose: the task may have finished or the moment may have
        // come, and both are valid points for the cancel.
        turnUntil([&] { return task.isDone() || std::chrono::steady_clock::now() >= until; });
        task.cancel();
        finish(task);
        const Outcome outcome = task.result().outcome;
        EXPECT_TRUE(outcome == Outcome::unavailable || outcome == Outcome::failed ||
                    outcome == Outcome::unchanged)
            << rawValue(outcome);
        // A cancel that arrives after the answer changes nothing, so after unchanged the worker
        // may rightly still be ready.
        if (outcome != Outcome::unchanged) {
            EXPECT_FALSE(subject->isReady());
        }
        // Creates the task without running it; the shutdown begins when it is spawned in one of
        // the branches below.
        auto down = subject->shutdown();
        if (i % 2 == 0) {
            // Shutdown racing the next operation rather than after it.
            auto correcting = subject->correct(kSentence, model, {}, true);
            // Spawned back to back with no turn between them, so the two operations meet inside
            // the client. What the correct answers is left open; it just has to finish.
            spawn(executor, down);
            spawn(executor, correcting);
            finish(correcting);
        } else {
            spawn(executor, down);
        }
        finish(down);
        EXPECT_FALSE(subject->workerProcessID());
    }
    for (const int pid : pids())
        EXPECT_TRUE(processGone(pid));
}

TEST_F(GrammarWorkerClientTest, ShutdownDuringALongCorrectFailsItPromptly) {
    auto subject = client(json::array({{{"lines", {unchanged()}}}, {{"then", "stall"}}}));
    ASSERT_EQ(await(subject->prepare(model)).outcome, Outcome::unchanged);
    auto correcting = subject->correct(kSentence, model, {}, true);
    spawn(executor, correcting);
    // Waiting for the second logged request makes sure the correct has reached the stalling
    // worker; otherwise the shutdown could come before the exchange and test something else.
    ASSERT_TRUE(turnUntil([&] { return requests().size() == 2; }));

    const auto began = std::chrono::steady_clock::now();
    auto down = subject->shutdown();
    spawn(executor, down);
    finish(correcting);
    finish(down);
    EXPECT_FALSE(subject->isReady());
    // The request's own 4 s time-out never came into play.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 3.5);
    // Failed and not timedOut, which also shows that the shutdown ended the request.
    expectSynthesized(correcting.result(), Outcome::failed, kSentence);
    EXPECT_TRUE(processGone(pids().at(0)));
    EXPECT_FALSE(subject->workerProcessID());
}

TEST_F(GrammarWorkerClientTest, ASpeechClaimEndsThePreparedWorkerAndTheNextPrepareStartsAnew) {
    auto subject = client(json::array({{{"lines", {unchanged()}}}}), true);
    ASSERT_EQ(await(subject->prepare(model)).outcome, Outcome::unchanged);

    // What the recognition client does with the registered process when it claims the memory.
    const Uuid speech = Uuid::random();
    // The claim hands back the cleanup process that the client registered, and ending it is left
    // to the claimant.
    const auto registered = coordinator.claimSpeech(speech, [] { return false; });
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->pid(), pids().at(0));
    registered->kill();
    // The client learns of the death through work on the executor, so the executor has to be
    // turned until the client stops reporting ready.
    ASSERT_TRUE(turnUntil([&] { return !subject->isReady(); }));
    expectSynthesized(await(subject->correct(kSentence, model, {}, true)), Outcome::unavailable, kSentence);
    coordinator.releaseSpeech(speech);
    // Giving the memory back does not revive the worker. The answer stays unavailable until the
    // prepare below starts a new process.
    expectSynthesized(await(subject->correct(kSentence, model, {}, true)), Outcome::unavailable, kSentence);

    EXPECT_EQ(await(subject->prepare(model)).outcome, Outcome::unchanged);
    ASSERT_EQ(pids().size(), 2u);
    EXPECT_NE(pids()[0], pids()[1]);
    EXPECT_TRUE(subject->isReady(model));
}

TEST_F(GrammarWorkerClientTest, PrepareEndsTheRecognitionClientsParkedWorkerToFreeTheMemory) {
    // A real recognition client whose worker (a scripted one) prepared a speech model and was parked.
    NativeRecognitionWorkerClient::Configuration speechConfiguration;
    speechConfiguration.workerURL = std::string(VELL_TEST_BIN_DIR) + "/ScriptedRecognitionWorker";
    const fs::path speechScript = folder / "speech.json";
    // A single step that answers ready, enough for the one prepare exchange made below.
    test::writeText(speechScript, json{{"steps",
                                        {{{"lines",
                                           {R"({"version":1,"session":"{session}","request":"{request}",)"
                                            R"("kind":"ready"})"}}}}}}
                                      .dump());
    speechConfiguration.arguments = {speechScript.native()};
    // Fixed at normal so that the real memory state of the test machine cannot influence the
    // speech client.
    speechConfiguration.currentPressure = [] { return RuntimeMemoryPressure::normal; };
    // Shares the executor, coordinator and lease registry with the cleanup client, so awaiting a
    // cleanup task also turns the speech client's work and both compete for the same memory.
    const auto recognition = NativeRecognitionWorkerClient::make(
        std::move(speechConfiguration),
        NativeRecognitionWorkerClient::Environment{
            executor, SystemClock::shared(), SystemTimerService::uptime(),
            VellSupportLog::create(folder / "logs"), coordinator, assets, MemoryPressureSource::system()});
    const auto speech = await(recognition->reserve("parakeet-tdt-0.6b-v2", folder / "speech", nullptr,
                                                   nullptr, NativeRecognitionWorkerClient::Purpose::warmup));
    ASSERT_EQ(await(recognition->exchange(speech, RecognitionWorkerCommand::Action::prepare, std::nullopt,
                                          std::nullopt, 30))
                  .kind,
              "ready");
    recognition->park(speech);
    // Kept in a variable so that the process can still be asked about its state after the speech
    // client has let go of it.
    const auto speechProcess = speech->process();
    ASSERT_TRUE(speechProcess && speechProcess->isRunning());
    // The parked worker still occupies the memory, so the prepare below can succeed just because
    // it releases that worker first.
    ASSERT_FALSE(coordinator.allowsOptionalModel());

    int releases = 0;
    // Wraps the real release function to count its calls. It is set before client() runs, which
    // copies it.
    releaseSpeechIdle = [&releases, release = Client::releasingIdleWorker(recognition)] {
        ++releases;
        return release();
    };
    auto subject = client(json::array({{{"lines", {unchanged()}}}}), true);
    EXPECT_EQ(await(subject->prepare(model)).outcome, Outcome::unchanged);
    EXPECT_EQ(recognition->idle(), nullptr);
    EXPECT_FALSE(speechProcess->isRunning());
    EXPECT_TRUE(subject->isReady(model));
    // Only a prepare releases.
    await(subject->correct(kSentence, model, {}, true));
    // The count stays at 1 from the prepare, although a correct followed it.
    EXPECT_EQ(releases, 1);
}

TEST_F(GrammarWorkerClientTest, TheWorkerHoldsASharedLeaseOnItsModelFile) {
    auto subject = client(json::array({{{"lines", {unchanged()}}}}), true);
    {
        // An installation holds the file: no worker starts.
        const auto installing = assets.acquire(modelFile(model), true);
        expectSynthesized(await(subject->prepare(model)), Outcome::failed, "");
        EXPECT_TRUE(pids().empty());
    }
    ASSERT_EQ(await(subject->prepare(model)).outcome, Outcome::unchanged);
    // The prepared worker's shared lease blocks an exclusive one for as long as the worker is
    // kept, so the model file cannot be replaced under it.
    EXPECT_THROW(assets.acquire(modelFile(model), true), ModelAssetAccess::Failure);
    // Shutdown has to finish before the next line, since it is what gives the lease back.
    await(subject->shutdown());
    EXPECT_NO_THROW(assets.acquire(modelFile(model), true));
}

TEST_F(GrammarWorkerClientTest, WithoutAReceiptNoModelCountsAsInstalled) {
    // Turns the receipt check back on. The model file is on disk, so the missing receipt alone
    // makes the prepare unavailable.
    auto subject = client(json::array({{{"lines", {unchanged()}}}}), false,
                          [](Client::Configuration& c) { c.requireInstallation = true; });
    expectSynthesized(await(subject->prepare(model)), Outcome::unavailable, "");
    // The client remembers which file it turned down, so the caller can tell this case from other
    // reasons for unavailable.
    EXPECT_EQ(subject->invalidModelPath(), modelFile(model).native());
    EXPECT_TRUE(pids().empty());
}

// The limit is the smaller of a quarter of the memory and 3 GiB, and 3 GiB when the memory size is
// unknown. The two meet at 12 GiB: 4 bytes less gives 3 GiB minus 1, while 64 GiB, whose quarter
// would be 16 GiB, stays at 3.
TEST(GrammarWorkerClientDefaults, FootprintLimitIsAQuarterOfSmallMachinesAndThreeGiBOtherwise) {
    constexpr std::uint64_t gib = 1ull << 30;
    EXPECT_EQ(Client::defaultFootprintLimit(8 * gib), 2 * gib);
    EXPECT_EQ(Client::defaultFootprintLimit(12 * gib - 4), 3 * gib - 1);
    EXPECT_EQ(Client::defaultFootprintLimit(12 * gib), 3 * gib);
    EXPECT_EQ(Client::defaultFootprintLimit(64 * gib), 3 * gib);
    EXPECT_EQ(Client::defaultFootprintLimit(std::nullopt), 3 * gib);
}

} // namespace
} // namespace vell
