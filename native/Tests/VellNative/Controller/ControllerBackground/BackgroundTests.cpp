// The controller's reactions to memory pressure, device changes and sleep and wake, and its two
// background model preparations. The machine cannot be made short of memory, so the level comes
// from pressure files the tests rewrite; the recognition worker is ScriptedRecognitionWorker (no
// real speech model can run here); the cleanup worker is the real one on a small generated model.

#include "Base/Async/Async.hpp"
#include "Base/Async/Sleep.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Controller/NativeParityPageEventPayloads.hpp"
#include "Models/GrammarModelInstaller.hpp"
#include "Models/WhisperModelInstaller.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"

#include "VellNative/Controller/ControllerCapture/FedPipeSource.hpp"
#include "VellNative/Controller/ControllerTestSupport/GeneratedCleanupModel.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellNative/Recording/SleepWake/FakeLogind.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;
using Client = NativeRecognitionWorkerClient;
using test::acceptedOnboarding;
using test::FedPipeSource;
using test::kAudioWorker;
using test::ProcessHandle;
using test::pumpFor;
using test::pumpUntil;
using test::recordingWorkerPID;
using test::runOnMain;
using test::stallStep;
using test::step;
using test::systemLines;
using namespace std::chrono_literals;

constexpr const char* kParakeet = "parakeet-tdt-0.6b-v2";

const std::string kCalm = "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                          "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
const std::string kWarning = "some avg10=12.00 avg60=5.00 avg300=1.00 total=100\n"
                             "full avg10=0.50 avg60=0.00 avg300=0.00 total=10\n";
const std::string kOtherWarning = "some avg10=3.00 avg60=1.00 avg300=1.00 total=100\n"
                                  "full avg10=2.50 avg60=0.00 avg300=0.00 total=10\n";
const std::string kCritical = "some avg10=60.00 avg60=30.00 avg300=9.00 total=1000\n"
                              "full avg10=20.00 avg60=9.00 avg300=2.00 total=100\n";

const auto* const dataHome =
    ::testing::AddGlobalTestEnvironment(new test::PrivateDataHome({.catchSystemLog = true}));

std::optional<int> cleanupWorkerPID() {
    const auto found = test::childProcesses("VellNativeEnhan");
    return found.empty() ? std::nullopt : std::optional<int>(found.front());
}

class BackgroundTest : public test::DictationFixture {
  protected:
    void SetUp() override {
        DictationFixture::SetUp();
        test::writeCleanupModel(modelFile, {" I", " have", " a", " red", " car."});
        for (const fs::path& records : {folder / "accepted", test::workerLegalRecords()})
            test::acceptCleanupTerms(records);
        pressure("");
        test::writeFile(meminfo, "MemTotal: 1000000 kB\nMemAvailable: 900000 kB\n");
    }
    void TearDown() override {
        if (controller) {
            (void)controller->speechPreparation->cancel();
            if (controller->grammarPreparationTask) controller->grammarPreparationTask->cancel();
            runOnMain(controller->grammarWorker->shutdown());
        }
        if (recognition) runOnMain(recognition->releaseIdle());
        page.reset();
        controller.reset();
        fs::remove_all(NativeModelLocation::bestQualityDirectory());
    }

    // Rewrites the pressure file in one rename; "" is calm.
    void pressure(const std::string& text) {
        const fs::path temporary = folder / "pressure.new";
        test::writeFile(temporary, text.empty() ? kCalm : text);
        fs::rename(temporary, folder / "pressure");
    }
    // Waits for the controller to have handled a level.
    void expectLevel(RuntimeMemoryPressure level) {
        EXPECT_TRUE(pumpUntil([&] { return controller->lastMemoryPressureEvent == level; }, 10s))
            << "the level " << level.rawValue() << " never arrived";
    }

    // `checkInstallation`: the cleanup client checks the file against the catalog's pinned entry,
    // which the generated file cannot match.
    Controller::Options backgroundOptions(bool checkInstallation = false) {
        Controller::Options given = scriptedOptions(false);
        given.legalStore = VellLegalStore(test::kAppDirectory / "share" / "Legal", folder / "accepted");
        given.memoryPressureFiles = std::pair((folder / "pressure").string(), meminfo.string());
        given.physicalMemoryBytes = [] { return 32ull << 30; };
        const fs::path file = modelFile;
        given.grammarWorker = [file,
                               checkInstallation](std::shared_ptr<NativeRecognitionWorkerClient> speech) {
            NativeGrammarWorkerClient::Environment environment;
            environment.releaseSpeechIdle = NativeGrammarWorkerClient::releasingIdleWorker(speech);
            return std::make_unique<NativeGrammarWorkerClient>(
                test::cleanupWorkerConfiguration(file, checkInstallation), std::move(environment));
        };
        return given;
    }

    // A controller with cleanup on for the generated model, whose installer is ready.
    void startWithCleanup(std::optional<Controller::Options> given = std::nullopt) {
        start(given ? std::move(*given) : backgroundOptions());
        controller->requestOnboarding = acceptedOnboarding;
        controller->settings.grammarLevel = VellSettings::GrammarLevel::gentle;
        controller->settings.grammarModelID = "light-cleanup";
        controller->settings.selectedQualityID = kParakeet;
        grammarInstaller = GrammarModelInstaller::create(
            *NativeGrammarCatalog::model("light-cleanup"), test::processExecutor(),
            {[](const NativeGrammarModel&, const auto&, const auto&, std::stop_token) {}, [] {},
             [] { return true; }});
        controller->grammarInstaller = [installer = grammarInstaller](const std::string& id) {
            return id == "light-cleanup" ? installer : nullptr;
        };
    }

    // Moves the session into a listening dictation (the stage is all these handlers read).
    void pretendListening() {
        Controller::SessionCoordinator session = controller->sessionCoordinator();
        generation = session.begin(controller->settings);
        session.advance(generation, Stage::listening);
        controller->setSessionCoordinator(session);
    }
    void pretendIdle() {
        Controller::SessionCoordinator session = controller->sessionCoordinator();
        session.fail(generation);
        controller->setSessionCoordinator(session);
    }

    void requestSpeechPreparation() {
        controller->pendingSpeechPreparation = true;
        controller->scheduleSpeechPreparationIfRequested();
    }
    std::string preparationState() const { return controller->speechPreparation->state().value_or(""); }

    void openPage() { DictationFixture::openPage({"input-devices-changed"}); }
    // The device lists the page received.
    json deviceEvents() { return page->named("input-devices-changed"); }

    // Starts a capture of `uid` straight through the recorder.
    void capture(const std::string& uid) {
        Task<void> starting =
            controller->recorder->start(std::nullopt, uid, 10.0, Uuid::random(), [](const PCM16Audio&) {});
        spawn(test::processExecutor(), starting);
        ASSERT_TRUE(pumpUntil([&] { return starting.isDone(); }, 20s));
        ASSERT_NO_THROW(starting.result());
    }

    fs::path modelFile = folder / "grammar" / "light-cleanup.gguf";
    fs::path meminfo = folder / "meminfo";
    std::shared_ptr<GrammarModelInstaller> grammarInstaller;
    Uuid generation = Uuid::random();
};

TEST_F(BackgroundTest, OnlyAChangedLevelIsLoggedAndEachWordIsWritten) {
    script({step("ready")});
    startWithCleanup();
    struct Step {
        const std::string* text;
        RuntimeMemoryPressure::Value level;
        bool logged;
    };
    // Critical then warning logs twice; a second, different warning reading logs nothing.
    const std::vector<Step> steps = {{&kCritical, RuntimeMemoryPressure::critical, true},
                                     {&kWarning, RuntimeMemoryPressure::warning, true},
                                     {&kOtherWarning, RuntimeMemoryPressure::warning, false},
                                     {&kCalm, RuntimeMemoryPressure::normal, true}};
    std::size_t records = logRecords("memory_pressure_changed").size();
    std::size_t lines = systemLines("memory-pressure state=").size();
    for (const Step& each : steps) {
        SCOPED_TRACE(*each.text);
        pressure(*each.text);
        if (each.logged) {
            expectLevel(each.level);
            ++records;
            ++lines;
        } else {
            pumpFor(2500ms); // more than two readings
        }
        const auto found = logRecords("memory_pressure_changed");
        ASSERT_EQ(found.size(), records);
        EXPECT_EQ(found.back()["level"], "notice");
        EXPECT_EQ(found.back()["fields"]["memory_pressure"], RuntimeMemoryPressure(each.level).rawValue());
        const auto written = systemLines("memory-pressure state=");
        ASSERT_EQ(written.size(), lines);
        EXPECT_EQ(written.back(),
                  "memory-pressure state=" + std::string(RuntimeMemoryPressure(each.level).rawValue()));
    }
}

TEST_F(BackgroundTest, PressureEndsTheCleanupWorkerAndTheSpeechWorkerOnlyWhenIdle) {
    // The two models never hold memory together, so each worker is shown on its own.
    startWithCleanup();
    controller->scheduleGrammarPreparationIfReady();
    ASSERT_TRUE(pumpUntil([&] { return controller->grammarPreparedModelID == "light-cleanup"; }, 60s));
    EXPECT_FALSE(controller->grammarPreparationTask);
    const std::optional<int> cleanupPID = cleanupWorkerPID();
    ASSERT_TRUE(cleanupPID);

    // During a dictation the cleanup worker goes and its preparation is forgotten.
    pretendListening();
    {
        ProcessHandle cleanup(*cleanupPID);
        ASSERT_TRUE(cleanup.valid());
        pressure(kWarning);
        expectLevel(RuntimeMemoryPressure::warning);
        EXPECT_TRUE(pumpUntil([&] { return cleanup.ended(); }, 10s)) << "the cleanup worker still runs";
        EXPECT_FALSE(controller->grammarPreparedModelID);
        EXPECT_FALSE(controller->grammarPreparationTask);
    }

    // Still during the dictation, a parked recognition worker stays through a changed level.
    pressure("");
    expectLevel(RuntimeMemoryPressure::normal);
    script({step("ready")});
    runOnMain(recognition->prewarm(kParakeet, NativeModelLocation::bestQualityDirectory()));
    ASSERT_NE(recognition->idle(), nullptr);
    ASSERT_EQ(workerPIDs().size(), 1u);
    ProcessHandle speech(workerPIDs().front());
    ASSERT_TRUE(speech.valid());
    pressure(kCritical);
    expectLevel(RuntimeMemoryPressure::critical);
    pumpFor(1s);
    EXPECT_FALSE(speech.ended());
    EXPECT_NE(recognition->idle(), nullptr);

    // Idle: under pressure no cleanup worker starts in the background, even when asked, and a
    // changed level ends the idle recognition worker.
    pretendIdle();
    controller->scheduleGrammarPreparationIfReady();
    EXPECT_FALSE(controller->grammarPreparationTask);
    pressure(kWarning);
    expectLevel(RuntimeMemoryPressure::warning);
    EXPECT_TRUE(pumpUntil([&] { return speech.ended(); }, 10s)) << "the idle speech worker still runs";
    EXPECT_EQ(recognition->idle(), nullptr);
    EXPECT_FALSE(cleanupWorkerPID());
}

TEST_F(BackgroundTest, BackToNormalQueuesTheInterruptedPreparationAgainThenCleanupMayPrepare) {
    startWithCleanup();
    // The first worker never answers, so the preparation is still loading when pressure comes.
    script({stallStep()});
    requestSpeechPreparation();
    EXPECT_FALSE(controller->pendingSpeechPreparation);
    ASSERT_TRUE(
        pumpUntil([&] { return workerPIDs().size() == 1 && preparationState() == "preparing"; }, 30s));
    // Nothing of the cleanup model while a speech preparation runs.
    controller->scheduleGrammarPreparationIfReady();
    EXPECT_FALSE(controller->grammarPreparationTask);

    ProcessHandle stalled(workerPIDs().front());
    pressure(kWarning);
    expectLevel(RuntimeMemoryPressure::warning);
    EXPECT_TRUE(pumpUntil([&] { return preparationState() == "paused_memory"; }, 10s)) << preparationState();
    EXPECT_TRUE(controller->speechPreparation->task());
    EXPECT_TRUE(pumpUntil([&] { return stalled.ended(); }, 10s)) << "the cancelled load's worker still runs";

    script({step("ready")});
    pressure("");
    expectLevel(RuntimeMemoryPressure::normal);
    ASSERT_TRUE(pumpUntil([&] { return !controller->speechPreparation->task(); }, 30s)) << preparationState();
    EXPECT_FALSE(controller->speechPreparation->state());
    EXPECT_NE(recognition->idle(), nullptr) << "the model was loaded";
    EXPECT_EQ(workerPIDs().size(), 2u);

    // The next request (a settings update, the page's status of a ready model) finds nothing in
    // the way of the cleanup model.
    controller->scheduleGrammarPreparationIfReady();
    ASSERT_TRUE(controller->grammarPreparationTask);
    ASSERT_TRUE(pumpUntil([&] { return controller->grammarPreparedModelID == "light-cleanup"; }, 60s));
    EXPECT_TRUE(cleanupWorkerPID());
}

TEST_F(BackgroundTest, OnlyAnInstalledModelIsPreparedAndAPressWaitsItOut) {
    const fs::path root = folder / "whisper";
    const fs::path generationFolder = root / ("whisper-small-" + Uuid::random().string());
    fs::create_directories(generationFolder);
    test::writeFile(root / "whisper-small.json", json{{"modelDirectory", generationFolder.string()}}.dump());
    Controller::Options given = backgroundOptions();
    given.makeWhisperInstaller = [root](Executor& executor, WhisperRuntimeProfile profile) {
        return WhisperModelInstaller::create(executor, std::string(rawValue(profile)), "test", 1, root);
    };
    startWithCleanup(std::move(given));

    // Loading time-outs: the two Whisper profiles take longest.
    for (const auto& [profile, seconds] : std::vector<std::pair<std::string, double>>{
             {kParakeet, 130}, {"whisper-large-v3-turbo", 340}, {"whisper-small", 340}, {"unknown", 130}})
        EXPECT_EQ(Controller::speechLoadingTimeout(profile), seconds) << profile;

    // A press (toggling) while a preparation waits holds it at "recording"; then it goes on.
    script({stallStep()});
    controller->toggling = true;
    requestSpeechPreparation();
    EXPECT_TRUE(pumpUntil([&] { return preparationState() == "waiting_recording"; }, 10s))
        << preparationState();
    pumpFor(1500ms);
    EXPECT_TRUE(workerPIDs().empty()) << "nothing loads while the press is handled";
    controller->toggling = false;
    ASSERT_TRUE(
        pumpUntil([&] { return preparationState() == "preparing" && workerPIDs().size() == 1; }, 30s));
    ProcessHandle loading(workerPIDs().front());

    // whisper-small with a ready installer whose receipt's folder is gone: dropped, and the
    // running preparation is cancelled.
    controller->settings.selectedQualityID = "whisper-small";
    ASSERT_EQ(controller->fastInstaller()->state().kind, WhisperModelInstaller::State::Case::ready);
    fs::remove_all(generationFolder);
    requestSpeechPreparation();
    EXPECT_FALSE(controller->pendingSpeechPreparation);
    EXPECT_FALSE(controller->speechPreparation->task());
    EXPECT_FALSE(controller->speechPreparation->state());
    EXPECT_TRUE(pumpUntil([&] { return loading.ended(); }, 10s));
    pumpFor(1500ms);
    EXPECT_EQ(workerPIDs().size(), 1u) << "nothing else was loaded";

    // With the folder back, the same request is taken.
    fs::create_directories(generationFolder);
    requestSpeechPreparation();
    EXPECT_EQ(controller->speechPreparation->profile(), "whisper-small");
    EXPECT_TRUE(controller->speechPreparation->task());
}

TEST_F(BackgroundTest, DeviceChangesRefreshThePageRetireAKeptWorkerAndQueueOneCheck) {
    const std::string name = "kept_" + std::to_string(::getpid());
    FedPipeSource microphone(folder.path(), name, "KeptMic");
    Controller::Options given = backgroundOptions();
    given.deviceWorker = [] { return std::optional<fs::path>(kAudioWorker); };
    startWithCleanup(std::move(given));
    openPage();
    // The device watcher's first list.
    pumpFor(2s);

    // Idle: a worker kept after a capture is ended, every device is allowed again, the page hears.
    capture(name);
    Task<std::optional<PCM16Audio>> stopping = controller->recorder->stop(false);
    spawn(test::processExecutor(), stopping);
    ASSERT_TRUE(pumpUntil([&] { return stopping.isDone(); }, 20s));
    const std::optional<int> kept = recordingWorkerPID();
    ASSERT_TRUE(kept) << "no worker was kept after the capture";
    ProcessHandle keptWorker(*kept);
    controller->failedInputIDs = {99};
    const std::size_t before = deviceEvents().size();
    {
        const std::string added = "added_" + std::to_string(::getpid());
        FedPipeSource other(folder.path(), added, "AddedMic");
        ASSERT_TRUE(pumpUntil(
            [&] {
                const json events = deviceEvents();
                return events.size() > before && events.back().dump().find(added) != std::string::npos;
            },
            20s))
            << deviceEvents().dump();
        EXPECT_TRUE(pumpUntil([&] { return keptWorker.ended(); }, 10s)) << "the kept worker still runs";
        EXPECT_TRUE(controller->failedInputIDs.empty());
        // Removing it is the next change.
    }
    pumpFor(2s);

    // Listening: two changes while the first check runs queue nothing more.
    int checks = 0;
    bool release = false;
    controller->checkRecordingInput = [&]() -> Task<void> {
        ++checks;
        while (!release)
            co_await sleep(SystemTimerService::uptime(), 0.05);
    };
    pretendListening();
    const std::size_t listeningBefore = deviceEvents().size();
    {
        const std::string added = "second_" + std::to_string(::getpid());
        FedPipeSource other(folder.path(), added, "SecondMic");
        ASSERT_TRUE(pumpUntil([&] { return deviceEvents().size() > listeningBefore; }, 20s));
        EXPECT_TRUE(controller->inputRouteCheckQueued);
    }
    ASSERT_TRUE(pumpUntil([&] { return deviceEvents().size() > listeningBefore + 1; }, 20s));
    EXPECT_EQ(checks, 1);
    release = true;
    ASSERT_TRUE(pumpUntil([&] { return !controller->inputRouteCheckQueued; }, 10s));
    EXPECT_EQ(checks, 1);
    pretendIdle();
    // Every list the page heard is the catalogue's device list, without the test sink's monitor,
    // which the catalogue itself still holds.
    const auto isMonitor = [](const std::string& uid) { return uid.ends_with(".monitor"); };
    const std::vector<AudioInputDevice> cached = controller->deviceCache().snapshot();
    EXPECT_TRUE(std::any_of(cached.begin(), cached.end(), [&](const AudioInputDevice& device) {
        return isMonitor(device.uid.value_or(""));
    })) << "the test sound server's null sink has a monitor source";
    for (const json& event : deviceEvents()) {
        EXPECT_EQ(PageEvent::payloadProblem(PageEvent::inputDevicesChanged, event), std::nullopt)
            << event.dump();
        for (const json& device : event)
            EXPECT_FALSE(isMonitor(device.value("uid", ""))) << device.dump();
    }
}

TEST_F(BackgroundTest, SleepAndWakeFromTheLoginManagerActOnlyWhenNewer) {
    test::PrivateBus bus;
    test::FakeLogind logind(bus.address());
    // A device listing that takes 1.5 s and fails, so a newer event can overtake the wake's
    // refresh; a device watcher that never reports.
    const fs::path lister = folder / "SlowDeviceLister";
    test::writeFile(lister, "#!/bin/sh\ncase \"$*\" in *--watch-devices*) exec sleep 600;; esac\n"
                            "sleep 1.5\nexit 1\n");
    ::chmod(lister.c_str(), 0755);
    Controller::Options given = backgroundOptions();
    given.sleepBusAddress = bus.address();
    given.deviceWorker = [lister] { return std::optional<fs::path>(lister); };
    startWithCleanup(std::move(given));

    // A wake alone, once the observer listens, ends in a device change even though the listing failed.
    controller->failedInputIDs = {5};
    ASSERT_TRUE(pumpUntil(
        [&] {
            logind.prepareForSleep(false);
            pumpFor(200ms);
            return controller->lastAudioEnvironmentEventAt > 0;
        },
        20s));
    EXPECT_TRUE(pumpUntil([&] { return controller->failedInputIDs.empty(); }, 10s));
    pumpFor(2500ms); // any repeated wake finishes

    // A wake overtaken by a newer sleep within its refresh changes nothing.
    controller->failedInputIDs = {5};
    double last = controller->lastAudioEnvironmentEventAt;
    logind.prepareForSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return controller->lastAudioEnvironmentEventAt > last; }, 10s));
    last = controller->lastAudioEnvironmentEventAt;
    logind.prepareForSleep(true);
    ASSERT_TRUE(pumpUntil([&] { return controller->lastAudioEnvironmentEventAt > last; }, 10s));
    pumpFor(3s);
    EXPECT_EQ(controller->failedInputIDs, std::set<std::uint32_t>{5});

    // Listening: a sleep older than the last event is ignored; a newer one pauses the capture.
    const std::string name = "sleepy_" + std::to_string(::getpid());
    FedPipeSource microphone(folder.path(), name, "SleepyMic");
    capture(name);
    pretendListening();
    controller->lastAudioEnvironmentEventAt = uptimeNow() + 1e6;
    logind.prepareForSleep(true);
    pumpFor(1500ms);
    EXPECT_EQ(controller->microphoneStatus, "");
    EXPECT_FALSE(controller->recorder->lastFailure());

    controller->lastAudioEnvironmentEventAt = uptimeNow() - 1;
    logind.prepareForSleep(true);
    ASSERT_TRUE(pumpUntil(
        [&] { return controller->microphoneStatus == std::string(PageEvent::sleepingInputText); }, 10s));
    EXPECT_EQ(controller->actionHUD->presentation().state(), VellSignalState::recovering);
    EXPECT_TRUE(controller->recorder->lastFailure()) << "the capture was failed, keeping its audio";
    pretendIdle();
    controller->recorder->cancel();
}

TEST_F(BackgroundTest, AModelFileTheWorkerRefusesFailsItsInstaller) {
    startWithCleanup(backgroundOptions(true));
    controller->scheduleGrammarPreparationIfReady();
    ASSERT_TRUE(controller->grammarPreparationTask);
    ASSERT_TRUE(pumpUntil([&] { return !controller->grammarPreparationTask; }, 60s));
    EXPECT_FALSE(controller->grammarPreparedModelID);
    EXPECT_EQ(grammarInstaller->state().kind(), GrammarModelInstaller::State::Case::failed);
    EXPECT_EQ(grammarInstaller->state().message(), GrammarModelInstaller::rejectedFileMessage);
    // A failed installer is not ready: nothing more is prepared.
    controller->scheduleGrammarPreparationIfReady();
    EXPECT_FALSE(controller->grammarPreparationTask);
}

TEST_F(BackgroundTest, AfterTerminationBeganNothingHereActs) {
    script({step("ready")});
    startWithCleanup();
    controller->terminationPrepared = true;
    controller->failedInputIDs = {7};
    const double last = controller->lastAudioEnvironmentEventAt;
    controller->audioDevicesDidChange();
    controller->audioSystemWillSleep(uptimeNow());
    runOnMain(controller->audioSystemDidWake(uptimeNow()));
    requestSpeechPreparation();
    controller->scheduleGrammarPreparationIfReady();
    controller->handleMemoryPressure(RuntimeMemoryPressure::critical);
    EXPECT_EQ(controller->failedInputIDs, std::set<std::uint32_t>{7});
    EXPECT_EQ(controller->lastAudioEnvironmentEventAt, last);
    EXPECT_TRUE(controller->pendingSpeechPreparation);
    EXPECT_FALSE(controller->speechPreparation->task());
    EXPECT_FALSE(controller->grammarPreparationTask);
    EXPECT_EQ(controller->lastMemoryPressureEvent, RuntimeMemoryPressure::normal);
    EXPECT_TRUE(logRecords("memory_pressure_changed").empty());
}

} // namespace
} // namespace vell
