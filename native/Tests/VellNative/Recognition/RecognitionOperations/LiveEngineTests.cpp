// The live best-quality engine over the recognition client: against ScriptedRecognitionWorker where
// the worker's answers must be chosen, and against the worker's own loop on scripted runtimes,
// fed by the ordered audio feeder.

#include "Capture/OrderedAudioFeeder.hpp"
#include "Engines/ParakeetLiveSpeechEngine.hpp"
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"
#include "OperationsTestSupport.hpp"

#include <mutex>

namespace vell {
namespace {

using namespace vell::test;
using Engine = ParakeetLiveSpeechEngine;

// The best-quality folder is shared by the whole test process, unlike the base fixture's folders,
// which are new for each test. Tests that need a model must generate it through installedModel(),
// and the teardown takes it away again.
class LiveEngineTest : public OperationsTest {
  protected:
    // A model left behind would make the availability test fail, since it begins with nothing
    // installed. The error code overload keeps a missing folder from throwing in tests that
    // installed none.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(NativeModelLocation::bestQualityDirectory(), ignored);
    }

    std::shared_ptr<Engine> engine(const std::shared_ptr<Client>& c) {
        return Engine::make(c, executor, log);
    }

    // A generated best-quality folder, and a runtime script whose Parakeet model is that folder and
    // whose every decode answers `text`.
    nlohmann::json installedModel(const std::string& text) {
        // Writes size and hash of the files as generated into the script, so that the worker's
        // list matches what is on disk.
        const auto pinned = [](const std::vector<PinnedModelFile>& files) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& file : files)
                list.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
            return list;
        };
        std::vector<PinnedModelFile> wanted;
        // A name ending in ".mlmodelc" stands for a folder, so a file is generated inside it:
        // "X.mlmodelc" becomes "X.mlmodelc/coremldata.bin", while "parakeet_vocab.json" stays as
        // it is.
        for (std::string_view name : parakeetArtifactNames) {
            const std::string path(name);
            wanted.push_back(
                {path.ends_with(".mlmodelc") ? path + "/coremldata.bin" : path, 0, "", std::nullopt});
        }
        const auto model = generatePinnedFiles(NativeModelLocation::bestQualityDirectory(), wanted);
        const auto detector = generatePinnedFiles(folder / "detector", {{"model.bin", 0, "", std::nullopt}});
        // The start log is the fixture's pids file, so starts() works for these workers too. No
        // command log is set, so tests on this client cannot use actions().
        return {{"detectorDirectory", (folder / "detector").native()},
                {"detectorFiles", pinned(detector)},
                {"parakeetFiles", pinned(model)},
                {"parakeetText", text},
                {"startLog", pids.native()}};
    }
};

// Both calls are under way before either is waited for, so the cancel meets a begin that has no
// session yet. The begin has to notice this after its worker came up, throw the cancellation and
// leave the active, idle and retired slots empty.
TEST_F(LiveEngineTest, ACancelWhileABeginWaitsMakesTheBeginWithdrawItsWorker) {
    auto c = client({step("ready"), stallStep()});
    auto e = engine(c);
    auto begin = started(e->beginLiveSession(Uuid::random(), nullptr));
    auto cancel = started(e->cancelLiveSession());
    finish(begin);
    finish(cancel);
    EXPECT_THROW(begin.result(), CancellationError);
    EXPECT_EQ(e->session(), std::nullopt);
    EXPECT_EQ(actions(), std::vector<std::string>{"begin"}) << "the worker was started, then withdrawn";
    EXPECT_EQ(c->active(), nullptr);
    EXPECT_EQ(c->idle(), nullptr);
    EXPECT_EQ(c->retired(), nullptr);
}

// While a session is live, its worker is closed to a second begin and to a one-shot pass. After
// the finish the worker is parked, the engine has no session, and further calls fail in the engine
// as not ready.
TEST_F(LiveEngineTest, AFinishedSessionIsGoneAndABeginBesideALiveSessionIsRefused) {
    auto c = client({step("ready"), step("accepted"), step("result", {{"text", "hello"}}), stallStep()});
    auto e = engine(c);
    await(e->beginLiveSession(Uuid::random(), nullptr));
    const auto live = e->session();
    ASSERT_TRUE(live);
    // The engine's session identifier is the one the client's active worker carries. Both must
    // agree for append and final to be accepted.
    EXPECT_EQ(live, c->active()->operation());

    auto second = started(e->beginLiveSession(Uuid::random(), nullptr));
    finish(second);
    EXPECT_EQ(failureOf(second), Reason::busy);
    // A one-shot pass cannot take the worker of a live session and leaves it alone.
    auto oneShot = started(e->transcribeFinalAudio(tone(32'000)));
    finish(oneShot);
    EXPECT_EQ(failureOf(oneShot), Reason::busy);
    EXPECT_EQ(e->session(), live);

    // 3,200 bytes fit into one slice, which gives the single "append" in the list of actions at
    // the end.
    await(e->appendLiveAudio(tone(3'200)));
    EXPECT_EQ(await(e->finishLiveSession(tone(32'000))).text(), "hello");
    EXPECT_EQ(e->session(), std::nullopt);
    EXPECT_NE(c->idle(), nullptr) << "the worker is parked for the next dictation";

    auto append = started(e->appendLiveAudio(tone(3'200)));
    finish(append);
    EXPECT_EQ(speechErrorOf(append), Engine::notReadyMessage);
    auto finishing = started(e->finishLiveSession(tone(32'000)));
    finish(finishing);
    EXPECT_EQ(speechErrorOf(finishing), Engine::notReadyMessage);
    // The refused begin, the refused one-shot pass and the two calls after the finish have left no
    // command behind.
    EXPECT_EQ(actions(), (std::vector<std::string>{"begin", "append", "final"}));
}

// Both rows get the same "empty" failure from the first worker, so the audio alone decides.
// Silence ends with the empty-recognition error after one process start. The tone starts a second
// worker, whose answer becomes the result.
TEST_F(LiveEngineTest, AnEmptyResultIsRetriedOnceOnlyWhenTheRecordingHasSignal) {
    struct Case {
        const char* name;
        PCM16Audio audio;
        long starts;
        long retries;
        std::string outcome;
    };
    const Case cases[] = {
        {"silent", silence(32'000), 1, 0, std::string(SpeechEngineError::emptyRecognitionDescription)},
        {"speech", tone(32'000), 2, 1, "again"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove(pids);
        fs::remove(commands);
        auto c = client({step("ready"), step("failed", {{"failureKind", "empty"}})});
        auto e = engine(c);
        // The support log is not cleared between the rows, unlike the two worker logs, so each row
        // counts its retries from here.
        const long before = count("recognition_empty_retry");
        await(e->beginLiveSession(Uuid::random(), nullptr));
        // What a worker started from now on answers.
        script({step("result", {{"text", "again"}})});
        auto finishing = started(e->finishLiveSession(each.audio));
        finish(finishing);
        std::string outcome;
        // Text and error message go into one string, so a single comparison covers both rows.
        // Another type of exception is not caught and fails the test.
        try {
            outcome = finishing.result().text();
        } catch (const SpeechEngineError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, each.outcome);
        EXPECT_EQ(starts(), each.starts);
        EXPECT_EQ(count("recognition_empty_retry") - before, each.retries);
        EXPECT_EQ(e->session(), std::nullopt);
        await(c->releaseIdle());
    }
    const auto retry = records("recognition_empty_retry");
    // This counts over both rows: one retry from the tone, none from the silence.
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].value("level", ""), "notice");
    EXPECT_EQ(retry[0].at("fields").value("model", ""), kParakeet);
}

// Availability is read from the disk at each call, so one engine can follow the folder through its
// states. The client's script is empty because no worker is needed for this.
TEST_F(LiveEngineTest, TheEngineIsAvailableOnlyWithEveryArtifactAndNoValidationPending) {
    const fs::path model = NativeModelLocation::bestQualityDirectory();
    auto e = engine(client({}));
    const auto unavailable = SpeechEngineAvailability::unavailable(std::string(Engine::notInstalledMessage));
    EXPECT_EQ(e->availability(), unavailable) << "nothing installed";
    // Each artifact is made as an empty folder, even the vocabulary file: the check asks whether
    // the names exist, not what is in them.
    for (std::string_view name : parakeetArtifactNames)
        fs::create_directories(model / name);
    EXPECT_TRUE(artifactsPresent(ParakeetRuntimeProfile::bestQuality));
    EXPECT_EQ(e->availability(), SpeechEngineAvailability::ready());
    // The marker counts by being there; its content is empty. All artifacts are still in place, so
    // it alone makes the engine unavailable.
    writeFile(model / NativeModelLocation::validationPendingMarker, "");
    EXPECT_EQ(e->availability(), unavailable) << "validation pending";
    fs::remove(model / NativeModelLocation::validationPendingMarker);
    fs::remove(model / "parakeet_vocab.json");
    EXPECT_FALSE(artifactsPresent(ParakeetRuntimeProfile::bestQuality));
    EXPECT_EQ(e->availability(), unavailable) << "one artifact missing";
}

// The first pass uses the worker its caller prepared. The second has no identifier and must pick
// up the same process from the idle slot. The recognised text is the one scripted for the runtime,
// which is why it is shorter than the spoken phrase.
TEST_F(LiveEngineTest, APreparedWorkerOfTheWorkersOwnLoopServesItsFinalAndIsReusedForTheNext) {
    auto c = runtimeClient(installedModel("hello world"));
    const auto speech = PCM16Audio(spokenPhrasePCM("hello world, this is a test", 0.2), 16'000, 1);
    const fs::path model = NativeModelLocation::bestQualityDirectory();
    const Uuid session = await(c->prepare(kParakeet, model));
    const SessionPtr worker = c->active();
    EXPECT_EQ(await(c->transcribeOnce(speech, kParakeet, model, session)).text(), "hello world");
    EXPECT_EQ(c->idle(), worker);
    EXPECT_EQ(await(c->transcribeOnce(speech, kParakeet, model, std::nullopt)).text(), "hello world");
    EXPECT_EQ(c->idle(), worker);
    EXPECT_EQ(starts(), 1);
    // Only the second pass counts as a reuse, since the first one ran on a worker it already
    // owned.
    EXPECT_EQ(count("recognition_worker_reused"), 1);
    EXPECT_FALSE(spoolsLeft());
    await(c->releaseIdle());
}

// The audio takes the full way from feeder to engine to worker process, and captions return
// through the callback given at begin. The order matters: buffer first, begin the session, start
// the feeder, finish the feeder, and only then ask for the final result.
TEST_F(LiveEngineTest, TheFeederStreamsIntoTheWorkerThroughTheEngineAndCaptionsComeBack) {
    auto c = runtimeClient(installedModel("hello world"));
    auto e = engine(c);
    ASSERT_TRUE(e->availability().isReady());
    const auto speech = spokenPhrasePCM("hello world, this is a test of live captions", 0.2);

    // Guards the captions, which the callback appends to and the test reads while it waits.
    std::mutex lock;
    std::vector<std::string> captions;
    auto onPartial = [&](const RecognitionResult& partial) {
        std::lock_guard held(lock);
        captions.push_back(partial.text());
    };
    auto feeder = OrderedAudioFeeder::create(executor);
    feeder->beginBuffering();
    // Cuts up to 16,000 bytes, half a second, starting at the offset. The last piece is shorter:
    // 40,000 bytes would give 16,000, 16,000 and 8,000.
    const auto chunk = [&](std::size_t offset) {
        const std::size_t end = std::min(speech.size(), offset + 16'000);
        return PCM16Audio(std::vector<std::uint8_t>(speech.begin() + static_cast<std::ptrdiff_t>(offset),
                                                    speech.begin() + static_cast<std::ptrdiff_t>(end)),
                          16'000, 1);
    };
    // The first half-second arrives while the worker starts.
    feeder->enqueue(chunk(0), feeder->sessionID());
    await(e->beginLiveSession(Uuid::random(), onPartial));
    // The feeder can only start now, because the engine refuses audio without a session. Until
    // here the first piece waits in the feeder's buffer.
    feeder->start(e->blocking());
    // Starts at the second piece, as the first is already queued. Each turn lasts a quarter of a
    // second for half a second of audio, so the speech goes in at about twice its real speed.
    for (std::size_t offset = 16'000; offset < speech.size(); offset += 16'000) {
        feeder->enqueue(chunk(offset), feeder->sessionID());
        turn(0.25);
    }
    // Captions are read from the pipe while chunks go out, so quiet goes on until one came.
    const auto captioned = [&] {
        std::lock_guard held(lock);
        return !captions.empty();
    };
    // At most 120 rounds of a quarter second, so about 30 seconds. 8,000 bytes of silence last
    // just as long as one round, which keeps the quiet at real speed.
    for (int i = 0; i < 120 && !captioned(); ++i) {
        feeder->enqueue(silence(8'000), feeder->sessionID());
        turn(0.25);
    }
    EXPECT_TRUE(captioned());
    // The feeder is finished before the session, so that no queued piece reaches the engine after
    // its session has ended.
    await(feeder->finish());
    EXPECT_EQ(feeder->safetyFailureMessage(), std::nullopt);
    // The final pass gets the whole recording again, without the added silence, and does not
    // depend on the pieces streamed before.
    const RecognitionResult final = await(e->finishLiveSession(PCM16Audio(speech, 16'000, 1)));
    EXPECT_EQ(final.text(), "hello world");
    EXPECT_TRUE(final.isFinal());
    {
        std::lock_guard held(lock);
        // Stops the test before front() would be called on an empty vector.
        ASSERT_FALSE(captions.empty());
        EXPECT_EQ(captions.front(), "hello world");
    }
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(e->session(), std::nullopt);
    EXPECT_FALSE(spoolsLeft());
    await(c->releaseIdle());
}

} // namespace
} // namespace vell
