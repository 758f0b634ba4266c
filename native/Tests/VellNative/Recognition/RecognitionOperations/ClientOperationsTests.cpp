// The recognition client's operations against ScriptedRecognitionWorker, which records every
// command it gets.

#include "Base/Async/ManualTimerService.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Models/PinnedParakeetV2.hpp"
#include "Models/PinnedSpeechDownload.hpp"
#include "OperationsTestSupport.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "VellNativeCore/Models/ModelHubTestServer.hpp"

#include <atomic>
#include <mutex>

namespace vell {
namespace {

using namespace vell::test;

// Each profile makes two one-shot passes through one client, without a session identifier. The
// scripts show the difference: Whisper needs three answers because its fresh worker is sent
// "prepare" before the first "final", while Parakeet needs two. After a pass the worker has to sit
// in the idle slot and not the active one, or the second pass would have to start a new process.
TEST_F(OperationsTest, AFinalPassPreparesOnlyAFreshWhisperWorkerAndParksItForTheNext) {
    struct Case {
        const char* profile;
        std::vector<nlohmann::json> steps;
        std::vector<std::string> expected;
    };
    // The reply carries a recognition time but no vocabulary time, so the answer must report 12 ms
    // for the first and 0 for the second.
    const nlohmann::json result = step("result", {{"text", "hello"}, {"milliseconds", 12}});
    const Case cases[] = {
        {kWhisper, {step("ready"), result, result}, {"prepare", "final", "final"}},
        {kParakeet, {result, result}, {"final", "final"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.profile);
        // Both rows log to the same two paths. Without removing them the Parakeet row would also
        // count the Whisper row's process start and its three commands.
        fs::remove(commands);
        fs::remove(pids);
        auto c = client(each.steps);
        for (int round = 0; round < 2; ++round) {
            // 32,000 bytes are one second of audio: 16,000 samples of two bytes each.
            const RecognitionResult answer =
                await(c->transcribeOnce(tone(32'000), each.profile, folder / "model", std::nullopt));
            EXPECT_EQ(answer.text(), "hello");
            EXPECT_TRUE(answer.isFinal());
            EXPECT_EQ(answer.recognitionMilliseconds(), 12);
            EXPECT_EQ(answer.vocabularyMilliseconds(), 0);
            ASSERT_NE(c->idle(), nullptr);
            EXPECT_EQ(c->active(), nullptr);
            EXPECT_FALSE(spoolsLeft());
        }
        EXPECT_EQ(actions(), each.expected);
        EXPECT_EQ(starts(), 1) << "the second pass reuses the parked worker";
        for (const auto& command : received()) {
            // The "prepare" of the Whisper row carries no audio and is skipped. A final pass hands
            // its recording over as a file path, not inline as an append does, which is why the
            // spool folder has to be gone after each round.
            if (command.at("action") != "final") continue;
            EXPECT_TRUE(command.contains("audioPath"));
            EXPECT_FALSE(command.contains("samples"));
        }
        await(c->releaseIdle());
    }
}

// A worker that never answers must fail the pass as unresponsive at the limit, not before it. At
// 32,000 bytes a second the Parakeet rows are recordings of half a second, two minutes and thirty
// minutes, with limits of 60, 90 and 300 seconds. The Whisper row has the same half second as the
// first but gets 300, because the limit that runs there is the one for preparing.
TEST_F(OperationsTest, TheFinalLimitFollowsTheRecordingsLengthAndAWhisperPreparationHasItsOwn) {
    struct Case {
        const char* profile;
        std::size_t bytes;
        double seconds;
    };
    // The Whisper row stalls in its "prepare", which comes first on a fresh worker.
    const Case cases[] = {{kParakeet, 16'000, 60},
                          {kParakeet, 3'840'000, 90},
                          {kParakeet, 57'600'000, 300},
                          {kWhisper, 16'000, 300}};
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string(each.profile) + " " + std::to_string(each.bytes));
        fs::remove(commands);
        // Time for the limits moves only when the test advances it, so 300 seconds cost no real
        // waiting. It is declared before the client that is given a reference to it, so it is
        // destroyed after the client.
        ManualTimerService timers;
        auto c = client({stallStep()}, timers);
        auto pass =
            started(c->transcribeOnce(tone(each.bytes), each.profile, folder / "model", std::nullopt));
        // The logged command proves that the worker has its request. The short turn that follows
        // lets the client's remaining work run before the timers move, so that the limit counts
        // from the right moment.
        ASSERT_TRUE(turnUntil([&] { return lines(commands) == 1; }));
        turn(0.05);
        // The limit is bracketed: for 60 seconds the timers stand at 59.5, where the pass must
        // still be waiting, and then at 60.5, where it must have failed.
        timers.advance(each.seconds - 0.5);
        turn(0.1);
        EXPECT_FALSE(pass.isDone());
        timers.advance(1);
        finish(pass);
        EXPECT_EQ(failureOf(pass), Reason::unresponsive);
        EXPECT_EQ(c->active(), nullptr);
        EXPECT_FALSE(spoolsLeft());
    }
}

// One append of 40,000 bytes has to reach the worker as several commands, each answered with
// "accepted" and each naming the session that prepare returned. The closing stall step keeps the
// scripted process running, so the later checks can tell a refused append from a dead worker.
TEST_F(OperationsTest, AppendSendsSlicesOfTheLiveWorkerAndRefusesBadAudioOrAStaleIdentifierFirst) {
    auto c = client({step("ready"), step("accepted"), step("accepted"), step("accepted"), stallStep()});
    const Uuid session = await(c->prepare(kParakeet, folder / "model"));
    await(c->append(tone(40'000), session));
    auto sent = received();
    // One "prepare" and three appends. The loop below starts at 1 to pass over the "prepare".
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].at("action"), "append");
        EXPECT_EQ(sent[i].at("session"), session.string());
        // The samples travel as Base64 text, so they are decoded to compare raw byte counts.
        sizes.push_back(Base64::decode(sent[i].at("samples").get<std::string>()).value().size());
    }
    // Two full slices of 16,384 bytes leave 40,000 - 32,768 = 7,232 for the last. The sizes are
    // even, so no 16-bit sample is split between two commands.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16'384, 16'384, 7'232}));

    // An odd byte count is refused before the identifier is looked at; a stale identifier sends
    // nothing either.
    auto odd = started(c->append(tone(40'001), Uuid::random()));
    finish(odd);
    EXPECT_EQ(speechErrorOf(odd), RecognitionResourcePolicy::audioLimitsMessage);
    // 3,200 bytes are valid audio of a tenth of a second, which leaves the identifier as the sole
    // reason for the refusal.
    auto stale = started(c->append(tone(3'200), Uuid::random()));
    finish(stale);
    EXPECT_THROW(stale.result(), CancellationError);
    // Still the four commands from before: neither refused append reached the worker.
    EXPECT_EQ(received().size(), 4u);
    EXPECT_NE(c->active(), nullptr) << "the live worker stays";
    await(c->cancel(session));
    EXPECT_EQ(c->active(), nullptr);
}

// A prepared worker belongs to the identifier that prepare returned. A final pass or a cancel with
// another identifier must not disturb it, while a pass with the right identifier but no audio
// gives it up.
TEST_F(OperationsTest, AFinalPassForAStaleIdentifierOrWithoutAudioSendsNothing) {
    auto c = client({step("ready"), stallStep()});
    const Uuid session = await(c->prepare(kParakeet, folder / "model"));
    // The test holds its own reference to the session, so it can still ask about the process after
    // the client has let go of it.
    const SessionPtr worker = c->active();

    auto stale = started(c->transcribeOnce(tone(32'000), kParakeet, folder / "model", Uuid::random()));
    finish(stale);
    EXPECT_THROW(stale.result(), CancellationError);
    // Neither a foreign identifier nor a missing one matches the live session, so both cancels
    // return without effect.
    await(c->cancel(Uuid::random()));
    await(c->cancel(std::nullopt));
    EXPECT_EQ(c->active(), worker) << "a stale identifier leaves the worker alone";

    // Without audio the caller's worker is cancelled first.
    auto empty = started(c->transcribeOnce(std::nullopt, kParakeet, folder / "model", session));
    finish(empty);
    EXPECT_EQ(speechErrorOf(empty), Client::noAudioMessage);
    EXPECT_EQ(c->active(), nullptr);
    EXPECT_FALSE(worker->processRunning());
    EXPECT_EQ(actions(), std::vector<std::string>{"prepare"});
}

// An empty text and a missing "text" field must end the same way: with the empty-text error and
// with the worker in neither slot, although the process did answer.
TEST_F(OperationsTest, AFinalWithoutTextRetiresTheWorkerAndLeavesNoSpool) {
    const nlohmann::json answers[] = {step("result", {{"text", ""}}), step("result")};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        fs::remove(commands);
        auto c = client({answer});
        auto pass = started(c->transcribeOnce(tone(32'000), kParakeet, folder / "model", std::nullopt));
        finish(pass);
        EXPECT_EQ(speechErrorOf(pass), Client::emptyTextMessage);
        EXPECT_EQ(c->active(), nullptr);
        EXPECT_EQ(c->idle(), nullptr);
        ASSERT_EQ(received().size(), 1u);
        // The path is taken from the command the worker got, so the check covers the very folder
        // made for this pass. spoolsLeft() then looks for other ones.
        const fs::path spool = received()[0].at("audioPath").get<std::string>();
        EXPECT_FALSE(fs::exists(spool.parent_path()));
        EXPECT_FALSE(spoolsLeft());
    }
}

// The same process goes from prepared to used, parked and prepared again, while the identifier
// changes at each prepare. The script answers one "prepare" and one "final", and the last step
// waits for a command that must not come.
TEST_F(OperationsTest, APreparedWorkerStaysWithItsCallerUntilUsedOrCancelled) {
    auto c = client({step("ready"), step("result", {{"text", "one"}}), stallStep()});
    const Uuid first = await(c->prepare(kParakeet, folder / "model"));
    const SessionPtr worker = c->active();
    ASSERT_NE(worker, nullptr);
    // The first caller's worker is neither shared nor replaced: a second prepare fails as busy,
    // even for the same profile and folder.
    auto second = started(c->prepare(kParakeet, folder / "model"));
    finish(second);
    EXPECT_EQ(failureOf(second), Reason::busy);

    EXPECT_EQ(await(c->transcribeOnce(tone(32'000), kParakeet, folder / "model", first)).text(), "one");
    EXPECT_EQ(c->idle(), worker);
    // The parked worker is prepared: no second "prepare", and a new identifier.
    const Uuid again = await(c->prepare(kParakeet, folder / "model"));
    EXPECT_NE(again, first);
    EXPECT_EQ(c->active(), worker);
    // The first identifier went stale when its final pass ended, so this cancel must leave the
    // worker that now belongs to the new one.
    await(c->cancel(first));
    EXPECT_EQ(c->active(), worker);
    await(c->cancel(again));
    EXPECT_EQ(c->active(), nullptr);
    EXPECT_FALSE(worker->processRunning());
    EXPECT_EQ(actions(), (std::vector<std::string>{"prepare", "final"}));
}

// A second warm-up for the same profile and folder has to find the parked worker and return before
// it reserves anything. The second half warms up another folder and cancels it midway.
TEST_F(OperationsTest, AWarmupParksItsWorkerAndIsNotRepeatedWhileThatWorkerIsReady) {
    auto c = client({step("ready"), stallStep()});
    await(c->prewarm(kParakeet, folder / "model"));
    const SessionPtr parked = c->idle();
    ASSERT_NE(parked, nullptr);
    EXPECT_EQ(c->runtimeState(kParakeet), "ready");
    await(c->prewarm(kParakeet, folder / "model"));
    EXPECT_EQ(c->idle(), parked);
    EXPECT_EQ(count("recognition_admission"), 1) << "nothing was reserved the second time";
    EXPECT_EQ(actions(), std::vector<std::string>{"prepare"});

    // Cancelled while preparing: the worker is retired, not parked.
    await(c->releaseIdle());
    // The script file is rewritten for the worker launched next. The earlier one has just been
    // released.
    script({stallStep()});
    auto warm = started(c->prewarm(kParakeet, folder / "other"));
    // The command log was not cleared, so its first line is the earlier "prepare" and the second
    // shows that the new worker has been asked. Cancelling sooner might not hit the preparation
    // itself.
    ASSERT_TRUE(turnUntil([&] { return lines(commands) == 2; }));
    warm.cancel();
    finish(warm);
    EXPECT_THROW(warm.result(), CancellationError);
    EXPECT_EQ(c->idle(), nullptr);
    EXPECT_EQ(c->active(), nullptr);
}

// A validation yields to other work without failing: it loses its worker, waits until the slot is
// free and runs again from the start. The caller sees one success, while the log shows two starts
// and one completion.
TEST_F(OperationsTest, AValidationTakenOverByAWarmupStartsAgainAndTimesOnlyTheLastAttempt) {
    auto c = client({stallStep()});
    auto validation = started(c->validate(kParakeet, folder / "model"));
    ASSERT_TRUE(turnUntil([&] { return lines(commands) == 1; }));
    // The first attempt is made to look 100 seconds long on the manual clock. A duration that
    // included it would be at least 100,000 ms, which the check on duration_ms below rules out.
    clock.advance(100);

    // The warm-up preempts the validation's worker; the validation waits for it.
    script({step("result")});
    // The test reserves the slot itself and launches nothing in it, so it decides how long the
    // validation has to wait.
    const SessionPtr warm = await(c->reserve(kParakeet, folder / "model", nullptr, nullptr, Purpose::warmup));
    // The turn gives the validation a chance to go on too early. It must still be waiting, because
    // the slot is free only after the retire below.
    turn(0.2);
    EXPECT_FALSE(validation.isDone());
    await(c->retire(warm));
    finish(validation);
    // Asking for the result rethrows a failure, so this line also checks that the validation
    // succeeded.
    validation.result();

    EXPECT_EQ(actions(), (std::vector<std::string>{"validate", "validate"}));
    EXPECT_EQ(starts(), 2) << "the warm-up never launched its worker";
    EXPECT_EQ(count("speech_model_validation_started"), 2);
    const auto completed = records("speech_model_validation_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_LT(std::stoll(completed[0].at("fields").at("duration_ms").get<std::string>()), 100'000);
    EXPECT_EQ(c->active(), nullptr);
    EXPECT_EQ(c->idle(), nullptr) << "a validated model is not kept loaded";
}

// Only losing the worker leads to another attempt. A "failed" answer ends the validation at once,
// with the worker's own text as the message, one process start and no completion record.
TEST_F(OperationsTest, AValidationFailureOtherThanPreemptionIsPassedOn) {
    auto c = client({step("failed", {{"failureKind", "quality"}, {"text", "bad model"}})});
    auto validation = started(c->validate(kParakeet, folder / "model"));
    finish(validation);
    EXPECT_EQ(speechErrorOf(validation), "bad model");
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(count("speech_model_validation_completed"), 0);
}

// The download runs through the hook given to the client, and the worker is asked for nothing but
// "validate". The hook notes which files and base address the client wanted, then passes generated
// files and the loopback address to the real installer, so the transfer and its checks do run.
TEST_F(OperationsTest, InstallDownloadsHereThenValidatesAndNeverAsksTheWorkerToInstall) {
    // A proxy set in the environment could take the transfer away from the loopback server.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    // The pinned files cannot exist here: generated ones stand in for them on a loopback hub.
    const fs::path served = folder / "served";
    const auto generated =
        generatePinnedFiles(served / "model", {{"Encoder.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                               {"parakeet_vocab.json", 0, "", std::nullopt}});
    const std::string hub(ModelHubConfiguration::builtIn().hubHost);
    // The certificate is made out for the hub's own name, which lets the download keep using that
    // name in its address.
    ModelHubTestServer server(served, folder / "certificates", {hub});
    const fs::path temporary = folder / "download-tmp";
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    SpeechDownloadConfiguration transport;
    // The entry has the form name:port:address and sends the hub's name to 127.0.0.1. The address
    // and the logged host thus keep the real name while the bytes come from the local server.
    transport.resolveEntries = {hub + ":" + std::to_string(server.port()) + ":127.0.0.1"};
    transport.certificateAuthorityFile = server.certificateAuthority();
    transport.temporaryFolder = temporary;
    const std::string base = "https://" + hub + ":" + std::to_string(server.port()) + "/files/model";

    // Guards the two values below, which the download hook writes and the test body reads.
    std::mutex lock;
    std::vector<PinnedModelFile> asked;
    std::optional<std::string> askedBase;
    auto download = [&](const std::vector<PinnedModelFile>& files, const std::optional<std::string>& baseURL,
                        const fs::path& destination, const std::function<void(double)>& progress,
                        const std::function<void(const std::string&)>& recordDestination,
                        std::stop_token token) {
        {
            std::lock_guard held(lock);
            asked = files;
            askedBase = baseURL;
        }
        return PinnedSpeechDownload::install(generated, base, destination, progress, recordDestination,
                                             std::move(token), transport);
    };
    auto c = client({step("result")}, SystemTimerService::uptime(), download);

    std::atomic<int> progressCalls = 0;
    std::atomic<double> lastFraction = -1;
    // Starts at -1 so that a callback that did not run cannot pass for one that ran before the
    // first command, which gives 0.
    long commandsAtValidation = -1;
    const fs::path destination = folder / "staging" / kParakeet;
    auto onValidation = [&]() -> Task<void> {
        commandsAtValidation = lines(commands);
        co_return;
    };
    const fs::path installed = await(c->install(
        kParakeet, destination,
        [&](double fraction) {
            ++progressCalls;
            lastFraction = fraction;
        },
        onValidation));

    EXPECT_EQ(installed, destination);
    {
        std::lock_guard held(lock);
        EXPECT_EQ(asked.size(), PinnedParakeetV2::files().size());
        EXPECT_EQ(askedBase, PinnedParakeetV2::baseURL());
    }
    for (const auto& file : generated)
        EXPECT_TRUE(fs::exists(destination / file.path)) << file.path;
    // The fraction starts at -1, which would satisfy the upper bound below by itself, so the calls
    // have to be counted too.
    EXPECT_GT(progressCalls.load(), 0);
    EXPECT_LE(lastFraction.load(), 0.99);
    EXPECT_EQ(commandsAtValidation, 0) << "validation is announced before the worker is asked";
    EXPECT_EQ(actions(), std::vector<std::string>{"validate"});
    const auto destinations = records("speech_model_download_destination");
    ASSERT_FALSE(destinations.empty());
    EXPECT_EQ(destinations[0].at("fields").value("host", ""), hub);
    EXPECT_EQ(destinations[0].at("fields").value("model", ""), kParakeet);
}

} // namespace
} // namespace vell
