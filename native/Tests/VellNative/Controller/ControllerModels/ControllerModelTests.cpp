/*
 * Drives a controller through model statuses, consent, downloads, cancels and removal, using real
 * installers whose surroundings are scripted. The fixture prepares files, modelOptions wires in
 * the scripted disk space, memory and pressure, and startWithModels starts the controller with a
 * chosen quality. Status tests set installer states directly, whereas download tests let the
 * installers run. Commands are tasks pumped until they finish, so a test can leave one waiting at
 * a consent flow, change settings or answer the flow, and then collect the reply.
 */
#include "Base/CancellationError.hpp"
#include "Cleanup/CleanupResourcePolicy.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Legal/VellLegalController.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"
#include "Page/NativeParityError.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Speech/SpeechQualityCatalog.hpp"

#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::pumpFor;
using test::pumpUntil;
using Controller = NativeParityController;
using Event = VellLegalRecord::Event;
using PState = ParakeetModelInstaller::State;
using WState = WhisperModelInstaller::State;
using GState = GrammarModelInstaller::State;

// In these tests kBest belongs to bestQualityInstaller, kTurbo to balancedInstaller() and kSmall
// to fastInstaller(); kCleanup is the key into grammarInstallers().
const std::string kBest = "parakeet-tdt-0.6b-v2";
const std::string kTurbo = "whisper-large-v3-turbo";
const std::string kSmall = "whisper-small";
const std::string kCleanup = "light-cleanup";
// The sentences here are compared word for word with what the controller and installers produce,
// so a change of wording there has to be made here too.
const std::string kTwelveGB = "Writing Cleanup needs at least 12 GB of memory on this computer. Dictation "
                              "remains available without cleanup.";
const std::string kPressureText =
    "Quendle paused writing cleanup because this computer reports memory pressure. Downloading remains safe; "
    "cleanup will resume when pressure decreases.";
const std::string kNoSpace = "Quendle needs more free space before it can download this speech quality.";
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// What the page would receive: the value, or the rejection's sentence.
struct Reply {
    // finish() fills one of the two: the value when the task returned, the error when it threw.
    std::optional<json> value;
    std::optional<std::string> error;
};

// A volume with no free space that can hold the Whisper installer's check (a pool thread) until
// the test lets it go, standing in for a transfer in progress.
struct ScriptedStalledVolume {
    // Guards both holding and waiting, which the installer's thread and the test's thread share.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int waiting = 0;

    std::optional<std::uint64_t> query() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        // Waiting gives up the mutex, so release() and someoneWaits() can still take it. The
        // predicate lets a query pass straight through when nothing is held, and keeps a held one
        // in place after a spurious wake-up.
        changed.wait(lock, [&] { return !holding; });
        --waiting;
        return 0;
    }
    void hold() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    // Does no harm when nothing is held, which lets TearDown call it after every test.
    void release() {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }
    // Lets a test wait until the installer's check has really entered query() before it acts.
    bool someoneWaits() {
        std::lock_guard lock(mutex);
        return waiting > 0;
    }
};

// The machine's physical memory as the test sets it: this machine cannot be an 8 GB one.
struct ScriptedMachineMemory {
    // Starts at 16 GiB, above the 12 GB that writing cleanup asks for, so the memory rule applies
    // only in tests that lower it.
    std::atomic<std::uint64_t> bytes{16 * kGiB};
    void store(std::uint64_t value) { bytes.store(value); }
};

// The writing model's download stands still at a quarter until it is cancelled: the model hub
// cannot be reached from tests.
void scriptedStalledGrammarDownload(const NativeGrammarModel&,
                                    const GrammarModelInstaller::ProgressCallback& progress,
                                    const GrammarModelInstaller::RetryCallback&, std::stop_token token) {
    // A quarter shows up as 25 percent in the writing model's status.
    progress(0.25);
    while (!token.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves by throwing, so the installation ends as a cancel: the state afterwards is
    // notInstalled, not ready or failed.
    throw CancellationError();
}

// The legal documents every consent here asks for, written as the application's resources.
void writeLegalResources(const fs::path& resources) {
    // Has to include each document id that the record helpers of the fixture name.
    const std::vector<std::string> ids = {"vell-terms",           "vell-privacy", "gemma-terms",
                                          "gemma-prohibited-use", "vell-cleanup", "gemma-notice",
                                          "parakeet-v2-notice",   "cc-by-4",      "whisper-notices"};
    test::writePlaceholderLegalResources(resources, ids);
}

class ControllerModelsTest : public test::ControllerFixture {
  protected:
    void SetUp() override {
        // Installers pick up models already on disk when the controller starts, so a model left
        // behind by another test would make this one begin as ready.
        fs::remove_all(NativeModelLocation::root());
        writeLegalResources(folder / "legal-resources");
        writePressure(false, false);
    }
    void TearDown() override {
        // Must come before the wait below: an installer thread still held in query() could not
        // finish, and the wait would time out.
        volume->release();
        if (controller) {
            // The scripted writing download ends only when cancelled, so every installer is
            // cancelled, whichever one the test used.
            for (const std::string& id : {kBest, kTurbo, kSmall, kCleanup})
                controller->cancelModelDownload(id);
            const auto& grammar = controller->grammarInstallers();
            EXPECT_TRUE(pumpUntil([&] {
                return !controller->bestQualityInstaller->installTask() &&
                       !controller->balancedInstaller()->task() && !controller->fastInstaller()->task() &&
                       !grammar.at(kCleanup)->task();
            })) << "an installation never ended";
        }
        // Closes a consent flow that a failed test may have left open, before the controller goes
        // away.
        if (legal) legal->cancelInApp(std::nullopt);
        controller.reset();
        // Gives work still queued on the executor a moment to run before the model folder is
        // deleted.
        pumpFor(std::chrono::milliseconds(20));
        fs::remove_all(NativeModelLocation::root());
    }

    // Each call makes a new store over the same two folders. Consent recorded through one is
    // therefore seen by the legal controller, which holds another.
    VellLegalStore store() { return VellLegalStore(folder / "legal-resources", folder / "legal"); }
    fs::path pressureFile() { return folder / "pressure"; }

    // Only the ten-second "some" average changes: 0.00 is normal, 15.00 gives a warning and 60.00
    // is critical. If both flags are set, critical wins. Tests rewrite the file while the
    // controller runs and expect the next status to show the new level.
    void writePressure(bool warning, bool critical) {
        const std::string some = critical ? "60.00" : warning ? "15.00" : "0.00";
        test::writeFile(pressureFile(), "some avg10=" + some +
                                            " avg60=0.00 avg300=0.00 total=0\n"
                                            "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
        test::writeFile(folder / "meminfo", "MemTotal: 16000000 kB\nMemAvailable: 9000000 kB\n");
    }

    // Real installers over the private data folder; the speech installers find no free space and the
    // writing model's download stands still, so nothing reaches a network.
    Controller::Options modelOptions() {
        Controller::Options given = options();
        given.legalController = legal;
        given.memoryPressureFiles = std::pair(pressureFile().string(), (folder / "meminfo").string());
        // Captures a copy of the shared pointer, not the fixture, so the closure keeps the value
        // alive by itself and sees later store() calls.
        given.physicalMemoryBytes = [memory = memory] { return memory->bytes.load(); };
        given.makeBestQualityInstaller = [lines = systemLog](Executor& executor) {
            // This installer's free space is a plain 0 that does not go through the scripted
            // volume, so hold() stalls the Whisper installers but not this one.
            ParakeetModelInstaller::Collaborators collaborators{
                NativeRecognitionWorkerClient::shared(executor),
                ModelAssetAccess::shared(),
                NativeModelLocation::bestQualityDirectory(),
                [](const fs::path&) { return std::optional<std::uint64_t>(0); },
                [] { return std::chrono::system_clock::now(); },
                [lines](const std::string& line) { lines->push_back(line); }};
            return ParakeetModelInstaller::create(executor, ParakeetRuntimeProfile::bestQuality,
                                                  std::move(collaborators));
        };
        given.makeWhisperInstaller = [volume = volume, log = log](Executor& executor,
                                                                  WhisperRuntimeProfile profile) {
            const bool turbo = profile == WhisperRuntimeProfile::largeV3Turbo;
            WhisperModelInstaller::Collaborators collaborators{
                NativeRecognitionWorkerClient::shared(executor), ModelAssetAccess::shared(),
                [volume](const fs::path&) { return volume->query(); },
                [] { return std::chrono::system_clock::now(); }, log};
            // The byte counts return in the statuses as size_mb: 1'700'000'000 becomes 1700 and
            // 550'000'000 becomes 550.
            return WhisperModelInstaller::create(
                executor, std::string(rawValue(profile)), turbo ? "large-v3-v20240930_turbo" : "small",
                turbo ? 1'700'000'000 : 550'000'000, NativeModelLocation::whisperDirectory(),
                std::move(collaborators));
        };
        given.grammarOperations = [](const NativeGrammarModel&) {
            GrammarModelInstaller::Operations operations;
            // Only the install step is replaced; the other operations keep their defaults.
            operations.install = scriptedStalledGrammarDownload;
            return operations;
        };
        return given;
    }

    void startWithModels(const std::string& selected = kBest) {
        // Settings have to be on disk before start(), which loads them. Later changes in the tests
        // go straight to controller->settings.
        writeSettings({{"selectedQualityID", selected}});
        start(modelOptions());
    }

    // Records the general consent, which names no model. Without it a download would have more to
    // ask than the notice for its model.
    void recordOnboarding() {
        store().record(
            {{Event::termsAccepted, {"vell-terms"}}, {Event::privacyAcknowledged, {"vell-privacy"}}}, "test",
            "1", std::nullopt, std::nullopt, 1);
    }
    // Unlike the general consent, a speech notice is recorded for one quality together with its
    // artifact revision, so a notice for one model does not cover another. The id must be in the
    // catalog, because the profile is dereferenced unchecked.
    void recordSpeechNotice(const std::string& id) {
        const std::vector<std::string> documents =
            id == kBest ? std::vector<std::string>{"parakeet-v2-notice", "cc-by-4"}
                        : std::vector<std::string>{"whisper-notices"};
        store().record({{Event::speechNoticeShown, documents}}, "test", "1", id,
                       SpeechQualityCatalog::profile(id)->artifactRevision, 1);
    }
    void recordCleanup() {
        store().record({{Event::cleanupAccepted, {"gemma-terms", "gemma-prohibited-use", "vell-cleanup"}}},
                       "test", "1", std::nullopt, std::nullopt, 1);
    }

    // Starts a task without waiting and returns a slot that stays empty until the task has
    // produced its value. Tests use it to act while the task is suspended.
    template <typename T> std::shared_ptr<std::optional<T>> begin(Task<T> task) {
        auto outcome = std::make_shared<std::optional<T>>();
        // The task and the slot are passed as parameters, not captured: a coroutine keeps its
        // parameters in its own frame, while captures would die with the temporary lambda.
        spawn(test::processExecutor(),
              [](Task<T> task, std::shared_ptr<std::optional<T>> into) -> Task<void> {
                  T value = co_await task;
                  *into = std::move(value);
              }(std::move(task), outcome));
        return outcome;
    }
    Reply call(const std::string& command, json arguments = json::object()) {
        Task<json> task = controller->invoke(command, std::move(arguments));
        return finish(task);
    }
    // Pumps until the task is done and turns an exception into its sentence. Tests also hand in
    // tasks they spawned earlier and left waiting at a consent flow.
    Reply finish(Task<json> task) {
        spawn(test::processExecutor(), task);
        EXPECT_TRUE(pumpUntil([&] { return task.isDone(); })) << "no answer";
        try {
            return {task.result(), std::nullopt};
        } catch (const std::exception& error) {
            return {std::nullopt, std::string(error.what())};
        }
    }
    // Waits for the in-app flow the legal controller shows.
    std::string waitForFlow() {
        // A fatal ASSERT cannot be used in a function that returns a value, so a timeout is
        // recorded here and an empty id is returned below.
        EXPECT_TRUE(pumpUntil([&] { return !legal->pendingPayload().is_null(); }, std::chrono::seconds(20)));
        const json payload = legal->pendingPayload();
        return payload.is_null() ? "" : payload["id"].get<std::string>();
    }

    // Needs a started controller, and the reference is good only as long as that controller lives.
    GrammarModelInstaller& grammar() { return *controller->grammarInstallers().at(kCleanup); }

    std::shared_ptr<ScriptedStalledVolume> volume = std::make_shared<ScriptedStalledVolume>();
    std::shared_ptr<ScriptedMachineMemory> memory = std::make_shared<ScriptedMachineMemory>();
    std::shared_ptr<std::vector<std::string>> systemLog = std::make_shared<std::vector<std::string>>();
    // Collects each payload shown to the user. An empty list at the end of a test proves that no
    // consent was asked for.
    std::vector<json> presented;
    // The controller's consent; the test answers its in-app flows in place of the page.
    std::shared_ptr<VellLegalController> legal = [this] {
        // Runs while the fixture is being constructed, before SetUp writes the legal documents, so
        // the store is made from paths alone at this point.
        auto made = VellLegalController::create(store(), test::processExecutor());
        made->presentInApp = [this](const std::optional<json>& payload) {
            if (payload) presented.push_back(*payload);
            return true;
        };
        return made;
    }();
};

// --- Statuses.

TEST_F(ControllerModelsTest, BestQualityStatusesFollowEveryInstallerState) {
    startWithModels(kBest);
    const std::string revision = SpeechQualityCatalog::profile(kBest)->artifactRevision;
    // One state is worded separately for three outputs: status for the live status, summary for
    // nativeModelStatus() and profileWord for the profile list. Validating, for example, is "idle"
    // in the summary but "validating" in the other two.
    struct Row {
        PState state;
        std::string status;
        std::int64_t percent;
        std::optional<std::string> message;
        std::string summary;
        std::string profileWord;
    };
    const std::string download = "Download Best Quality to start dictating.";
    // Progress is cut off, not rounded: 0.4567 gives 45, where rounding would give 46. Unknown
    // progress counts as 0, and validating already shows 100 although the model is not yet
    // downloaded.
    const std::vector<Row> rows = {
        {PState::downloading(std::nullopt), "downloading", 0, {}, "downloading", "downloading"},
        {PState::downloading(0.4567), "downloading", 45, {}, "downloading", "downloading"},
        {PState::downloading(0.99), "downloading", 99, {}, "downloading", "downloading"},
        {PState::failed("It broke."), "error", 0, "It broke.", "error", "error"},
        {PState::checking(), "checking", 0, {}, "idle", "checking"},
        {PState::notInstalled(), "not_downloaded", 0, download, "idle", "idle"},
        {PState::validating(), "validating", 100, {}, "idle", "validating"},
        {PState::cancelling(), "cancelling", 0, {}, "cancelling", "cancelling"},
        {PState::ready(), "ready", 100, {}, "done", "done"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status + " " + std::to_string(row.percent));
        controller->bestQualityInstaller->setState(row.state);
        const bool ready = row.status == "ready";
        json installation = {{"status", row.status},
                             {"downloaded", ready},
                             {"download_percent", row.percent},
                             {"size_mb", 550}};
        // Without a message the key is absent, not null, and the comparisons below depend on that.
        if (row.message) installation["message"] = *row.message;
        EXPECT_EQ(controller->liveDictationInstallationStatus(), installation);
        // The live status is the installation status plus the reason that blocks speech, which is
        // null under normal memory pressure.
        json live = installation;
        live["speech_start_block_reason"] = nullptr;
        EXPECT_EQ(controller->liveDictationStatus(), live);
        EXPECT_EQ(call("live_dictation_status").value, live);
        // The id, kind and label stay the same whichever quality is selected, even for this
        // Parakeet model; selected_quality_id tells which one is meant. A failure's message is not
        // part of this summary.
        EXPECT_EQ(controller->nativeModelStatus(), (json{{"id", "native-high"},
                                                         {"kind", "whisper"},
                                                         {"label", "High quality"},
                                                         {"downloaded", ready},
                                                         {"size_mb", 550},
                                                         {"can_download", true},
                                                         {"download_status", row.summary},
                                                         {"download_percent", row.percent},
                                                         {"selected_quality_id", kBest},
                                                         {"speech_start_block_reason", nullptr}}));
        // Best quality comes first in the list, whatever is selected.
        json profile = controller->speechModelStatuses()[0];
        EXPECT_EQ(profile["id"], kBest);
        EXPECT_EQ(profile["selected"], true);
        EXPECT_EQ(profile["downloaded"], ready);
        EXPECT_EQ(profile["download_status"], row.profileWord);
        EXPECT_EQ(profile["download_percent"], row.percent);
        EXPECT_EQ(profile["size_mb"], 550);
        EXPECT_EQ(profile["supports_live_captions"], true);
        EXPECT_EQ(profile["artifact_revision"], revision);
        // The profile carries a message only for a failure. The prompt to download, which the live
        // status shows for a model not installed, does not appear here.
        EXPECT_EQ(profile.contains("message"), row.status == "error");
        if (row.status == "error") {
            EXPECT_EQ(profile["message"], "It broke.");
        }
    }
}

TEST_F(ControllerModelsTest, WhisperStatusesFollowEveryInstallerStateAndShowAFailureOnlyInTheLiveStatus) {
    startWithModels(kSmall);
    struct Row {
        WState state;
        std::string status;
        std::int64_t percent;
        std::string summary;
        std::string profileWord;
    };
    const std::vector<Row> rows = {
        {WState::downloading(0.4567), "downloading", 45, "downloading", "downloading"},
        {WState::failed("No room."), "error", 0, "error", "error"},
        {WState::checking(), "checking", 0, "idle", "checking"},
        {WState::notInstalled(), "not_downloaded", 0, "idle", "idle"},
        {WState::validating(), "validating", 100, "idle", "validating"},
        {WState::cancelling(), "cancelling", 0, "cancelling", "cancelling"},
        {WState::ready(), "ready", 100, "done", "done"},
    };
    // The order matters: the loop ends with kTurbo selected, and the checks after it rely on that.
    for (const std::string& selected : {kSmall, kTurbo}) {
        // Changing the setting in place is enough; the statuses follow the new selection without a
        // restart.
        controller->settings.selectedQualityID = selected;
        const std::int64_t size = selected == kTurbo ? 1700 : 550;
        const auto& installer =
            selected == kTurbo ? controller->balancedInstaller() : controller->fastInstaller();
        for (const Row& row : rows) {
            SCOPED_TRACE(selected + " " + row.status);
            installer->setState(row.state);
            const bool ready = row.status == "ready";
            json installation = {{"status", row.status},
                                 {"downloaded", ready},
                                 {"download_percent", row.percent},
                                 {"size_mb", size}};
            // A Whisper model that is not installed has no message, whereas best quality shows its
            // download prompt in that state.
            if (row.status == "error") installation["message"] = "No room.";
            EXPECT_EQ(controller->liveDictationInstallationStatus(), installation);
            const json summary = controller->nativeModelStatus();
            EXPECT_EQ(summary["download_status"], row.summary);
            EXPECT_EQ(summary["size_mb"], size);
            EXPECT_EQ(summary["kind"], "whisper");
            EXPECT_EQ(summary["label"], "High quality");

            const json profile = controller->speechModelStatuses()[selected == kTurbo ? 1 : 2];
            // Label, detail and languages are taken from the catalog, so rewording them there does
            // not break this test.
            const std::optional<SpeechModelProfile> described = SpeechQualityCatalog::profile(selected);
            json expected = {{"id", selected},
                             {"kind", "whisper"},
                             {"label", described->title},
                             {"detail", described->detail},
                             {"languages", described->languageSummary},
                             {"selected", true},
                             {"downloaded", ready},
                             {"can_download", true},
                             {"download_status", row.profileWord},
                             {"download_percent", row.percent},
                             {"size_mb", size},
                             {"speech_start_block_reason", nullptr},
                             {"supports_live_captions", false}};
            // A failure says why; a Whisper profile has no revision.
            if (row.status == "error") expected["message"] = "No room.";
            EXPECT_EQ(profile, expected);
        }
    }
    // The three in their order, only the selected one selected.
    const json all = controller->speechModelStatuses();
    // Stops the test if the list is shorter, since the lines below index into it.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["id"], kBest);
    EXPECT_EQ(all[1]["id"], kTurbo);
    EXPECT_EQ(all[2]["id"], kSmall);
    EXPECT_EQ(all[0]["selected"], false);
    EXPECT_EQ(all[1]["selected"], true);
}

TEST_F(ControllerModelsTest, AnIdThatNamesNoProfileIsNotReadyAndItsDownloadIsRefused) {
    startWithModels();
    // With the general consent recorded, the refusal below can only come from the unknown id.
    recordOnboarding();
    // Loading maps unknown stored ids to known ones; a page's update could still leave one.
    controller->settings.selectedQualityID = "parakeet-tdt-0.6b-v3";
    const json expected = {{"status", "not_ready"},
                           {"downloaded", false},
                           {"download_percent", 0},
                           {"size_mb", 0},
                           {"message", "This speech quality is still being prepared for local dictation."},
                           {"speech_start_block_reason", nullptr}};
    EXPECT_EQ(controller->liveDictationStatus(), expected);
    const json summary = controller->nativeModelStatus();
    EXPECT_EQ(summary["download_status"], "idle");
    EXPECT_EQ(summary["size_mb"], 0);
    // The unknown id is passed back unchanged, not replaced by a known one.
    EXPECT_EQ(summary["selected_quality_id"], "parakeet-tdt-0.6b-v3");

    // The command answers with a value instead of an error: the same status with "cancelled"
    // added. No consent is asked for and nothing is logged.
    json refused = expected;
    refused["cancelled"] = true;
    EXPECT_EQ(call("download_live_dictation").value, refused);
    EXPECT_TRUE(presented.empty());
    EXPECT_TRUE(logRecords("model_download_requested").empty());
}

TEST_F(ControllerModelsTest, CriticalMemoryBlocksEverySpeechStatusAndOtherLevelsLeaveTheKeyNull) {
    startWithModels(kSmall);
    // Each entry gives the warning flag, the critical flag and the expected reason. A warning
    // alone does not block speech; only critical pressure does.
    for (const auto& [warning, critical, reason] : {std::tuple{false, false, json(nullptr)},
                                                    {true, false, json(nullptr)},
                                                    {false, true, json("critical_memory")}}) {
        SCOPED_TRACE(reason.dump());
        writePressure(warning, critical);
        EXPECT_EQ(controller->liveDictationStatus()["speech_start_block_reason"], reason);
        EXPECT_EQ(controller->nativeModelStatus()["speech_start_block_reason"], reason);
        // The reason appears on all the profiles, not just the selected one, because memory
        // concerns the whole machine.
        for (const json& status : controller->speechModelStatuses())
            EXPECT_EQ(status["speech_start_block_reason"], reason);
    }
}

TEST_F(ControllerModelsTest, WritingModelStatusesFollowTheStateTheMemoryAndThePressure) {
    startWithModels();
    const NativeGrammarModel model = *NativeGrammarCatalog::model(kCleanup);
    const std::string retrying = "Download interrupted. Retrying (attempt 2 of 3)\u2026";
    struct Row {
        GState state;
        std::string word;
        std::int64_t percent;
        std::optional<std::string> message;
    };
    // A failed download keeps the progress it had reached, so 0.3 stays visible as 30 percent.
    // Checking reads "idle" here, while a speech profile in that state says "checking".
    const std::vector<Row> rows = {
        {GState::downloading(0.4567), "downloading", 45, {}},
        {GState::retrying(2), "retrying", 0, retrying},
        {GState::failed("Bad file.", 0.3), "error", 30, "Bad file."},
        {GState::failed("Bad file.", std::nullopt), "error", 0, "Bad file."},
        {GState::checking(), "idle", 0, {}},
        {GState::notInstalled(), "idle", 0, {}},
        {GState::cancelling(), "cancelling", 0, {}},
        {GState::ready(), "done", 100, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word + " " + std::to_string(row.percent));
        grammar().setState(row.state);
        json expected = {{"id", kCleanup},
                         {"kind", "grammar"},
                         {"label", model.label},
                         {"downloaded", row.word == "done"},
                         {"size_mb", model.sizeMB},
                         {"can_download", true},
                         {"availability", "available"},
                         {"download_status", row.word},
                         {"download_percent", row.percent},
                         {"worker_ready", false},
                         {"cleanup_enabled", false}};
        if (row.message) expected["message"] = *row.message;
        EXPECT_EQ(controller->grammarModelStatuses(), json::array({expected}));

        // Pressure that is not normal comes before the state's own message.
        writePressure(true, false);
        // Pressure changes only the availability and the message. The download word, the
        // percentage and can_download stay as they were, so downloading is still offered.
        expected["availability"] = "memory_pressure";
        expected["message"] = kPressureText;
        EXPECT_EQ(controller->grammarModelStatus(grammar()), expected);
        writePressure(false, false);

        // Too little memory comes first of all, whatever the state and the pressure.
        memory->store(8 * kGiB);
        // Critical pressure is set together with 8 GiB of memory to show which one wins. Only the
        // memory requirement turns can_download off.
        writePressure(false, true);
        expected["can_download"] = false;
        expected["availability"] = "memory_requirement";
        expected["message"] = kTwelveGB;
        EXPECT_EQ(controller->grammarModelStatus(grammar()), expected);
        // Both values go back to normal because the next row starts by expecting "available".
        memory->store(16 * kGiB);
        writePressure(false, false);
    }
    // The flag follows the cleanup level in the settings: the installer was already ready in the
    // last row, and the flag was still false there.
    controller->settings.grammarLevel = VellSettings::GrammarLevel::gentle;
    EXPECT_EQ(controller->grammarModelStatus(grammar())["cleanup_enabled"], true);
}

TEST_F(ControllerModelsTest, TheRuntimeStateIsThePreparationsWordForTheSelectedProfileElseTheClients) {
    startWithModels(kSmall);
    // Runs the query to its end and returns its word, or an empty string if it never answers,
    // which matches none of the expectations below.
    auto runtime = [&](const std::string& profile) {
        auto word = begin(controller->speechRuntimeState(profile));
        EXPECT_TRUE(pumpUntil([&] { return word->has_value(); }));
        return word->value_or("");
    };
    EXPECT_EQ(runtime(kSmall), "unloaded");
    // The availability callback always reports a lack of memory, so the preparation pauses and
    // stays in a state the test can observe. The empty coroutine takes the place of the
    // preparation work.
    controller->speechPreparation->request(
        kSmall, 10, [] { return SpeechPreparationCoordinator::Availability::memory; },
        []() -> Task<void> { co_return; });
    ASSERT_TRUE(pumpUntil(
        [&] { return controller->speechPreparation->state() == std::optional<std::string>("paused_memory"); },
        std::chrono::seconds(10)));
    EXPECT_EQ(runtime(kSmall), "paused_memory");
    // The preparation is for kSmall, so asking about another profile gives the client's own word
    // instead.
    EXPECT_EQ(runtime(kBest), "unloaded");
    // Once another quality is selected the preparation's word is not the selected profile's.
    controller->settings.selectedQualityID = kTurbo;
    EXPECT_EQ(runtime(kSmall), "unloaded");
    // Ends the paused preparation before the fixture is taken down.
    controller->speechPreparation->cancel();
}

// --- Downloads.

TEST_F(ControllerModelsTest, RecordedConsentStartsTheSelectedDownloadAndLogsIt) {
    startWithModels(kSmall);
    recordOnboarding();
    recordSpeechNotice(kSmall);
    // With both the general consent and this model's notice recorded, the command can start the
    // installer without opening a flow.
    const Reply reply = call("download_live_dictation");
    ASSERT_TRUE(reply.value) << *reply.error;
    EXPECT_EQ((*reply.value)["cancelled"], false);
    // The reply comes once the download has started, not when it ends, so it does not yet show the
    // lack of space.
    EXPECT_EQ((*reply.value)["status"], "downloading");
    EXPECT_TRUE(presented.empty()) << "nothing to ask";
    const auto requested = logRecords("model_download_requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["fields"], (json{{"model", kSmall}}));
    // The installer really ran: this volume has no room, so it ends with the space sentence.
    ASSERT_TRUE(pumpUntil([&] { return !controller->fastInstaller()->task(); }));
    EXPECT_EQ(controller->fastInstaller()->state(), WState::failed(kNoSpace));
    // The other Whisper installer must stay untouched, as only the selected quality is downloaded.
    EXPECT_EQ(controller->balancedInstaller()->state(), WState::notInstalled());

    // By id, for a quality that is not the selected one, with no log line.
    recordSpeechNotice(kBest);
    const Reply best = finish(controller->requestModelDownload(kBest));
    ASSERT_TRUE(best.value) << *best.error;
    // A request by id that goes ahead returns the plain profile status, without the "cancelled"
    // key that the selected download's reply has.
    EXPECT_FALSE(best.value->contains("cancelled"));
    EXPECT_EQ((*best.value)["id"], kBest);
    ASSERT_TRUE(pumpUntil([&] { return !controller->bestQualityInstaller->installTask(); }));
    EXPECT_EQ(controller->bestQualityInstaller->state().kind, PState::Case::failed);
    // Still one record, the one from the selected download.
    EXPECT_EQ(logRecords("model_download_requested").size(), 1u);
}

TEST_F(ControllerModelsTest, ADeclinedNoticeStartsNothingAndAnswersCancelled) {
    startWithModels(kSmall);
    recordOnboarding();
    // Through the bridge command: the flow is declined as the page's cancel does.
    Task<json> command = controller->invoke("download_live_dictation", json::object());
    // Spawned without waiting for its end, because it cannot finish until the consent flow is
    // answered.
    spawn(test::processExecutor(), command);
    waitForFlow();
    EXPECT_EQ(presented.back()["mode"], "speech");
    legal->cancelInApp(std::nullopt);
    const Reply reply = finish(command);
    ASSERT_TRUE(reply.value) << *reply.error;
    EXPECT_EQ((*reply.value)["cancelled"], true);
    // The command answers in the words of the live status, "not_downloaded", while the request by
    // id below uses the profile's word, "idle", for the same state.
    EXPECT_EQ((*reply.value)["status"], "not_downloaded");

    // By id: that profile's status with "cancelled".
    Task<json> byID = controller->requestModelDownload(kTurbo);
    spawn(test::processExecutor(), byID);
    waitForFlow();
    legal->cancelInApp(std::nullopt);
    const Reply declined = finish(byID);
    ASSERT_TRUE(declined.value) << *declined.error;
    EXPECT_EQ((*declined.value)["id"], kTurbo);
    EXPECT_EQ((*declined.value)["cancelled"], true);
    EXPECT_EQ((*declined.value)["download_status"], "idle");

    EXPECT_EQ(controller->fastInstaller()->state(), WState::notInstalled());
    EXPECT_EQ(controller->balancedInstaller()->state(), WState::notInstalled());
    EXPECT_TRUE(logRecords("model_download_requested").empty());
}

// The notice is completed successfully, yet the result is false: the selection is compared again
// after consent, so consent given for one model does not start another.
TEST_F(ControllerModelsTest, SwitchingTheQualityWhileTheNoticeIsOpenStartsNothing) {
    startWithModels(kSmall);
    recordOnboarding();
    auto started = begin(controller->startSelectedSpeechDownload());
    const std::string flow = waitForFlow();
    // Has to happen while the flow is open; a change before the start would simply ask about the
    // other model.
    controller->settings.selectedQualityID = kTurbo;
    EXPECT_TRUE(legal->completeInApp(flow, false, false));
    ASSERT_TRUE(pumpUntil([&] { return started->has_value(); }));
    EXPECT_EQ(*started, false);
    EXPECT_TRUE(logRecords("model_download_requested").empty());
    // Neither the quality that was asked about nor the newly selected one may have a running task.
    EXPECT_FALSE(controller->fastInstaller()->task());
    EXPECT_FALSE(controller->balancedInstaller()->task());
    EXPECT_EQ(controller->fastInstaller()->state(), WState::notInstalled());
}

TEST_F(ControllerModelsTest, TheDiscontinuedModelAndUnknownIdsFailBeforeAnyConsent) {
    // No consent is recorded here, so a request that got as far as the legal check would present a
    // flow. The empty list below shows that the id is refused first.
    startWithModels();
    const Reply discontinued = finish(controller->requestModelDownload("parakeet-tdt-0.6b-v3"));
    EXPECT_EQ(discontinued.error, "Parakeet Multilingual Beta is discontinued and cannot be downloaded.");
    const Reply unknown = finish(controller->requestModelDownload("smart-cleanup"));
    EXPECT_EQ(unknown.error, "Quendle received an invalid request.");
    EXPECT_TRUE(presented.empty());
    // Cancelling is a direct call and not a task, so an unknown id throws at once.
    EXPECT_THROW(controller->cancelModelDownload("smart-cleanup"), NativeParityError);
}

TEST_F(ControllerModelsTest, DecliningTheCleanupAgreementTurnsCleanupOffAndSavesIt) {
    recordOnboarding();
    // Written before start() so that loading meets a cleanup level without accepted terms.
    writeSettings({{"grammarLevel", "gentle"}});
    start(modelOptions());
    // The terms were not accepted, so loading already turned cleanup off; it is on again here as
    // though the page had just switched it on.
    controller->settings.grammarLevel = VellSettings::GrammarLevel::gentle;

    Task<json> request = controller->requestModelDownload(kCleanup);
    spawn(test::processExecutor(), request);
    waitForFlow();
    EXPECT_EQ(presented.back()["mode"], "cleanup");
    legal->cancelInApp(std::nullopt);
    const Reply reply = finish(request);
    // Declining cleanup rejects the request with a sentence, unlike a declined speech notice,
    // which resolves with "cancelled" set to true.
    EXPECT_EQ(reply.error, "Light Cleanup remains off. Ordinary dictation is still available.");
    EXPECT_EQ(controller->settings.grammarLevel, VellSettings::GrammarLevel::off);
    // The level is checked in the file as well as in memory; otherwise cleanup would be on again
    // after a restart.
    EXPECT_EQ(storedSettings()["grammarLevel"], "off");
    EXPECT_FALSE(grammar().task());
    // The notice is copied only after the agreement is accepted, so a declined request leaves no
    // such file.
    EXPECT_FALSE(fs::exists(NativeModelLocation::grammarDirectory() / "Notice.txt"));
}

TEST_F(ControllerModelsTest, AnAcceptedCleanupCopiesTheDocumentsThenAppliesTheMemoryRule) {
    startWithModels();
    recordOnboarding();
    recordCleanup();
    // 8 GiB is below the 12 GB requirement, so the request passes the consent step and then fails
    // on memory.
    memory->store(8 * kGiB);
    const Reply refused = finish(controller->requestModelDownload(kCleanup));
    EXPECT_EQ(refused.error, kTwelveGB);
    EXPECT_TRUE(fs::exists(NativeModelLocation::grammarDirectory() / "Notice.txt"))
        << "copied before the rule";
    EXPECT_FALSE(grammar().task());

    // The memory is read again for each request, so the same controller now lets the download
    // start.
    memory->store(16 * kGiB);
    const Reply started = finish(controller->requestModelDownload(kCleanup));
    ASSERT_TRUE(started.value) << *started.error;
    EXPECT_EQ((*started.value)["download_status"], "downloading");
    ASSERT_TRUE(grammar().task());
    // Waits for the scripted progress report, after which the download stays there until it is
    // cancelled.
    ASSERT_TRUE(pumpUntil([&] { return grammar().state() == GState::downloading(0.25); }));
    EXPECT_EQ(controller->grammarModelStatus(grammar())["download_percent"], 25);

    // Cancelled by id: cancelling at once, then back to what is installed.
    EXPECT_EQ(controller->cancelModelDownload(kCleanup), (json{{"cancelled", true}}));
    // Checked without pumping in between: the cancel call itself sets this state, and the task
    // ends later.
    EXPECT_EQ(grammar().state(), GState::cancelling());
    ASSERT_TRUE(pumpUntil([&] { return !grammar().task(); }));
    EXPECT_EQ(grammar().state(), GState::notInstalled());
    EXPECT_TRUE(presented.empty());
}

// --- Cancels and removal.

TEST_F(ControllerModelsTest, CancellingWithNothingRunningChangesNothingAndStillAnswersCancelled) {
    startWithModels(kTurbo);
    // "native-high" is the general id for the selected quality. With kTurbo selected, that model
    // is cancelled twice here, once through the general id and once by its own.
    for (const std::string& id : {std::string("native-high"), kBest, kTurbo, kSmall, kCleanup}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(controller->cancelModelDownload(id), (json{{"cancelled", true}}));
    }
    // An idle installer must not enter the cancelling state, because no task would be there to
    // bring it back out.
    EXPECT_EQ(controller->bestQualityInstaller->state(), PState::notInstalled());
    EXPECT_EQ(controller->balancedInstaller()->state(), WState::notInstalled());
    EXPECT_EQ(controller->fastInstaller()->state(), WState::notInstalled());
    EXPECT_EQ(grammar().state(), GState::notInstalled());
    EXPECT_FALSE(controller->bestQualityInstaller->cancellationRequested);
    // Only the selection's cancel is logged, naming the selected model.
    const auto cancelled = logRecords("model_download_cancelled");
    // Five cancels leave one record, since a cancel by a model's own id is not logged.
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["fields"], (json{{"model", kTurbo}}));
    EXPECT_EQ(call("cancel_live_dictation_download").value, controller->liveDictationStatus());
}

TEST_F(ControllerModelsTest, CancellingTheSelectedDownloadShowsCancellingThenWhatIsInstalled) {
    startWithModels(kTurbo);
    recordOnboarding();
    recordSpeechNotice(kTurbo);
    // Must be set before the command. Otherwise the space check returns at once and the
    // installation could fail before the cancel arrives.
    volume->hold();
    const Reply started = call("download_live_dictation");
    ASSERT_TRUE(started.value) << *started.error;
    // From here on the installer is known to be stuck inside its space check, so it cannot finish
    // before the cancel.
    ASSERT_TRUE(pumpUntil([&] { return volume->someoneWaits(); }));
    ASSERT_TRUE(controller->balancedInstaller()->task());

    const Reply cancelling = call("cancel_live_dictation_download");
    ASSERT_TRUE(cancelling.value);
    // The check is still held, so this state cannot have passed by the time the reply is read.
    EXPECT_EQ((*cancelling.value)["status"], "cancelling");
    EXPECT_TRUE(controller->balancedInstaller()->cancellationRequested);
    // The check now returns 0 free bytes, which would normally end in the no-space failure. The
    // cancel takes precedence and the state returns to notInstalled.
    volume->release();
    ASSERT_TRUE(pumpUntil([&] { return !controller->balancedInstaller()->task(); }));
    EXPECT_EQ(controller->balancedInstaller()->state(), WState::notInstalled()) << "a cancel is no failure";
    EXPECT_EQ(logRecords("model_download_cancelled").size(), 1u);
    EXPECT_TRUE(logRecords("speech_model_install_failed").empty());
}

TEST_F(ControllerModelsTest, RemovingTheSelectedQualityDeletesItsModelAndAnswersTheNewStatus) {
    // An installed Whisper generation, named by its receipt.
    const fs::path generation =
        NativeModelLocation::whisperDirectory() / (kSmall + "-" + Uuid::random().string());
    test::writeFile(generation / "model.bin", "weights");
    test::writeFile(NativeModelLocation::whisperDirectory() / (kSmall + ".json"),
                    WhisperModelInstaller::Receipt{generation.string()}.encoded());
    // And an installed best-quality model.
    for (std::string_view name : parakeetArtifactNames)
        test::writeFile(NativeModelLocation::bestQualityDirectory() / name, "test");
    // Started only after the files are in place, because the installers look for existing models
    // at this point.
    startWithModels(kSmall);
    ASSERT_EQ(controller->fastInstaller()->state(), WState::ready());
    ASSERT_EQ(controller->bestQualityInstaller->state(), PState::ready());
    // While a Whisper quality is selected there is no selected Parakeet installer, even though the
    // best-quality model is installed.
    EXPECT_EQ(controller->selectedParakeetInstaller(), nullptr);

    const Reply whisper = call("remove_live_dictation");
    ASSERT_TRUE(whisper.value) << *whisper.error;
    EXPECT_EQ((*whisper.value)["status"], "not_downloaded");
    EXPECT_FALSE(fs::exists(generation));
    EXPECT_EQ(controller->bestQualityInstaller->state(), PState::ready()) << "only the selected one goes";

    // Moves the selection to the second installed model, so the same command now removes that one.
    controller->settings.selectedQualityID = kBest;
    EXPECT_EQ(controller->selectedParakeetInstaller(), controller->bestQualityInstaller);
    const Reply best = call("remove_live_dictation");
    ASSERT_TRUE(best.value) << *best.error;
    EXPECT_EQ((*best.value)["status"], "not_downloaded");
    EXPECT_EQ((*best.value)["message"], "Download Best Quality to start dictating.");
    // For best quality the whole directory goes, not only the files in it.
    EXPECT_FALSE(fs::exists(NativeModelLocation::bestQualityDirectory()));
}

} // namespace
} // namespace vell
