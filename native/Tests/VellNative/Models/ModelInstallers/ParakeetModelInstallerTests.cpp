/*
 * Drives a model installer through whole runs: it reads what is on disk, downloads into a staging
 * folder, has a scripted worker validate that copy, and swaps it in for the installed folder. A
 * test scripts the worker's answers, builds the installer, starts it, and turns the loop until the
 * install task is gone; only then are state, folders and logs settled enough to check. The
 * installer, the leases that stand for a running dictation and the leftover checks all work on the
 * same model folder. The recorded state changes show the order of the steps, and the download
 * count shows whether the hub was asked at all.
 */
#include "InstallerTestSupport.hpp"

#include "Base/CancellationError.hpp"
#include "Base/FileError.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Models/ParakeetModelInstaller.hpp"
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"
#include "Models/PinnedModelError.hpp"
#include "Recognition/RecognitionWorkerFailure.hpp"

#include <cmath>

namespace vell {
namespace {

using namespace vell::test;
using Installer = ParakeetModelInstaller;
using State = Installer::State;

// The sentence for failures that have no wording of their own here: a lease conflict, a FileError
// and a filesystem error all end in it.
constexpr const char* kPreserved =
    "Quendle could not install this quality. The previous installation was preserved. Try again.";
// A UUID follows this prefix in a staging folder's name. The folders sit beside the installed one
// in `models`, so `entries(models, kStagingPrefix)` finds any leftover.
const std::string kStagingPrefix = ".parakeet-tdt-0.6b-v2-install-";

// Fixture with one installed folder, `best`, that is replaced in place. Whether it counts as
// installed depends on the files in it, so tests change the state by deleting one artifact or
// adding the pending marker.
class ParakeetInstallerTest : public InstallerTest {
  protected:
    // Built from `models`, which is ready by then because base class members are initialised
    // first.
    fs::path best = models / kParakeet;
    // States in the order `onChange` saw them. The callback is attached after `create`, so the
    // state found at creation is not in the list.
    std::vector<State> states;

    void SetUp() override {
        InstallerTest::SetUp();
        // Must come before `installer()`: the seam reads the server's port and copies the
        // generated file list and the transport settings. The paths cover each artifact the
        // installer looks for, since a missing one would leave a finished installation at
        // notInstalled.
        serve({"Preprocessor.mlmodelc/coremldata.bin", "Encoder.mlmodelc/weights/weight.bin",
               "Decoder.mlmodelc/model.mil", "JointDecision.mlmodelc/coremldata.bin", "parakeet_vocab.json"});
    }

    // `steps` are the worker's scripted answers and `route` picks a hub that delivers or one that
    // stalls. Set `extraFractions` before this call, because the seam copies them; the volume's
    // free space is read through a shared pointer and may change later.
    std::shared_ptr<Installer> installer(const std::vector<nlohmann::json>& steps,
                                         const std::string& route = "files") {
        auto worker = client(steps, SystemTimerService::uptime(), seam(route));
        Installer::Collaborators collaborators{
            worker,         assets, best, volume.query(), [] { return std::chrono::system_clock::now(); },
            systemLogSink()};
        // `create` already reads the disk and sweeps old staging folders, so tests check the
        // state, or the sweep alone, without calling `refresh`.
        auto made =
            Installer::create(executor, ParakeetRuntimeProfile::bestQuality, std::move(collaborators));
        // The callback keeps a raw pointer. A shared pointer stored inside the installer's own
        // callback would keep the installer alive for good.
        made->onChange = [this, raw = made.get()] { states.push_back(raw->state()); };
        return made;
    }

    // Waits for the task to go, then drains the executor so that work still queued has run before
    // the test looks. A failed ASSERT here leaves only this helper; the test itself goes on.
    void settle(const std::shared_ptr<Installer>& i) {
        ASSERT_TRUE(turnUntil([&] { return !i->installTask(); }));
        executor.runUntilIdle();
    }

    // What the owner does to cancel: flag, show cancelling, cancel the task.
    static void ownerCancels(Installer& i) {
        // Without a running task nothing is touched. A flag set now would have no settling task to
        // clear it.
        if (!i.installTask()) return;
        i.cancellationRequested = true;
        i.setState(State::cancelling());
        i.installTask()->cancel();
    }

    // A complete earlier installation, with a file that tells it apart.
    void installPrevious() {
        // The `.mlmodelc` artifacts are folders, so each gets a file named `previous`, which the
        // served model does not contain. Finding it later proves that the old folder is still
        // there.
        for (std::string_view name : parakeetArtifactNames)
            if (name.ends_with(".mlmodelc")) writeFile(best / name / "previous", "old");
        // The vocabulary is a plain file and is skipped by the loop above. Without it the
        // installation would not count as complete.
        writeFile(best / "parakeet_vocab.json", "{}");
    }
};

// Covers the whole successful path, starting with an older folder in place so that the swap has
// something to replace.
TEST_F(ParakeetInstallerTest, ASuccessfulInstallationSwapsTheFolderAndLeavesNoStaging) {
    installPrevious();
    auto i = installer({step("result")});
    EXPECT_EQ(i->state(), State::ready());
    i->start();
    EXPECT_EQ(i->state(), State::ready()) << "start while ready changes nothing";
    EXPECT_FALSE(i->installTask());

    // Losing one artifact is enough for notInstalled, while the rest of the old folder stays. The
    // next start therefore has to replace a folder that exists.
    fs::remove(best / "parakeet_vocab.json");
    i->refresh();
    ASSERT_EQ(i->state(), State::notInstalled());
    // Drops whatever the refresh reported, so that index 0 below belongs to the start.
    states.clear();
    i->start();
    EXPECT_EQ(i->state(), State::downloading(std::nullopt));
    EXPECT_EQ(i->diagnosticSummary(), Installer::inProgressSummary);
    i->start();
    // Only the state set inside the first `start()` is recorded so far, because the executor has
    // not been turned yet.
    EXPECT_EQ(states.size(), 1u) << "a second start while the task runs changes nothing";
    settle(i);

    ASSERT_EQ(i->state(), State::ready()) << i->diagnosticSummary();
    EXPECT_EQ(i->diagnosticSummary(), Installer::installedSummary);
    for (const auto& file : generated)
        EXPECT_EQ(readFile(best / file.path), readFile(folder / "served" / "model" / file.path)) << file.path;
    EXPECT_FALSE(fs::exists(best / "Encoder.mlmodelc" / "previous")) << "the old folder was replaced whole";
    EXPECT_TRUE(entries(models, kStagingPrefix).empty());
    EXPECT_EQ(actions(), std::vector<std::string>{"validate"});
    // A find result of 0 means the directory begins with this text. The UUID after it is random
    // and cannot be compared.
    EXPECT_EQ(received().at(0).value("directory", "").find(models.native() + "/" + kStagingPrefix), 0u)
        << "the worker checks the staged copy, not the installed folder";

    // downloading (none), downloading 0, fractions..., validating, ready.
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(states[0], State::downloading(std::nullopt));
    EXPECT_EQ(states[1], State::downloading(0.0));
    EXPECT_EQ(states[states.size() - 2], State::validating());
    // Covers the entries between the first and the last two: with five states, k is 1 and 2. Index
    // 0 is left out because its progress is empty and must not be dereferenced, and `k + 2` avoids
    // subtracting from an unsigned size.
    for (std::size_t k = 1; k + 2 < states.size(); ++k) {
        ASSERT_EQ(states[k].kind, State::Case::downloading);
        EXPECT_LE(*states[k].progress, 0.99);
    }
    EXPECT_TRUE(systemLog.empty());
}

// The seam reports its extra fractions before the real download, so they follow the two opening
// states: 1.2 becomes 0.99 at index 2, -0.5 becomes 0.0 at index 3, and the NaN becomes 0.0 at
// index 4.
TEST_F(ParakeetInstallerTest, ProgressIsClampedAndANonNumberCountsAsZero) {
    extraFractions = {1.2, -0.5, std::nan("")};
    auto i = installer({step("result")});
    i->start();
    settle(i);
    ASSERT_EQ(i->state(), State::ready());
    ASSERT_GE(states.size(), 5u);
    EXPECT_EQ(states[2], State::downloading(0.99));
    EXPECT_EQ(states[3], State::downloading(0.0));
    EXPECT_EQ(states[4], State::downloading(0.0));
}

// `userMessage` is static and takes only the exception, so the table needs no installation, server
// or worker.
TEST_F(ParakeetInstallerTest, EveryFailureHasItsSentence) {
    using F = RecognitionWorkerFailure::Case;
    // Shared by worker failures without a sentence of their own, here `crashed` and `preempted`.
    const std::string checking = "Quendle could not finish checking the downloaded model. The model was not "
                                 "activated. Try the download "
                                 "again.";
    // Some rows carry their text through: the SpeechEngineError's own message is shown unchanged.
    // The two transport rows share a first sentence and differ after the line break, where code 28
    // gives the timeout wording and code 6 the name lookup wording.
    const std::vector<std::pair<std::exception_ptr, std::string>> rows = {
        {std::make_exception_ptr(RecognitionWorkerFailure(F::unresponsive)),
         "The download finished, but checking the model took too long. The model was not activated. Try the "
         "download again."},
        {std::make_exception_ptr(RecognitionWorkerFailure(F::memoryLimit)),
         "Quendle could not finish checking this model because memory was limited. Close some apps and try "
         "the "
         "download again."},
        {std::make_exception_ptr(RecognitionWorkerFailure(F::criticalMemory)),
         "Quendle could not finish checking this model during critical system memory pressure. Try again "
         "when "
         "memory pressure eases."},
        {std::make_exception_ptr(RecognitionWorkerFailure(F::crashed)), checking},
        {std::make_exception_ptr(RecognitionWorkerFailure(F::preempted)), checking},
        {std::make_exception_ptr(SpeechEngineError::unavailable("The model could not load.")),
         "The model could not load."},
        {std::make_exception_ptr(PinnedModelError::invalidFile("Encoder.mlmodelc/weights/weight.bin")),
         "The speech model files do not match the reviewed version. Remove and download this speech quality "
         "again in Settings."},
        {std::make_exception_ptr(DownloadTransportError(28, "timed out")),
         "The model download lost its connection or timed out. Check your connection and try again from the "
         "start.\nWhat happened: the download server stopped answering in time."},
        {std::make_exception_ptr(DownloadTransportError(6, "Could not resolve host: example.invalid")),
         "The model download lost its connection or timed out. Check your connection and try again from the "
         "start.\nWhat happened: this computer could not look up the download server's address. It seems to "
         "be offline, or it cannot find servers by name."},
        {std::make_exception_ptr(InstallerError(InstallerErrorCase::catalogUnavailable)),
         "Quendle's download service is temporarily busy. Wait a moment, then try again."},
        {std::make_exception_ptr(InstallerError(InstallerErrorCase::insufficientDiskSpace)),
         "Quendle needs more free space before it can download this quality. Free up space, then try again."},
        {std::make_exception_ptr(InstallerError(InstallerErrorCase::invalidModel)),
         "The download did not pass Quendle\u2019s verification. It was removed; please try again."},
        {std::make_exception_ptr(ModelAssetAccess::Failure::inUse()), kPreserved},
        {std::make_exception_ptr(FileError(EACCES, "/x", "write")), kPreserved},
        {std::make_exception_ptr(
             fs::filesystem_error("rename", std::error_code(EXDEV, std::generic_category()))),
         kPreserved},
    };
    // EXPECT rather than ASSERT, so one wrong sentence does not hide the rows after it.
    for (const auto& [error, sentence] : rows)
        EXPECT_EQ(Installer::userMessage(error), sentence);
}

// A lease held elsewhere must stop the installation before it costs a download.
TEST_F(ParakeetInstallerTest, AFolderInUseFailsTheInstallationAndKeepsThePreviousModel) {
    installPrevious();
    // Takes the state out of ready, in which `start()` would do nothing, yet leaves the old
    // encoder folder to check afterwards.
    fs::remove(best / "parakeet_vocab.json");
    auto i = installer({step("result")});
    ASSERT_EQ(i->state(), State::notInstalled());
    // The lease lives until the end of the test, so it covers the whole installation attempt.
    const auto dictation = assets.acquire(best, false);
    i->start();
    settle(i);

    EXPECT_EQ(i->state(), State::failed(kPreserved));
    // The exact error text goes to the summary and the system log, while the state shows the user
    // the general sentence.
    const std::string inUse = ModelAssetAccess::Failure::inUse().what();
    EXPECT_EQ(i->diagnosticSummary(), inUse);
    EXPECT_EQ(systemLog, std::vector<std::string>{"Speech quality installation failed: " + inUse});
    EXPECT_EQ(readFile(best / "Encoder.mlmodelc" / "previous"), "old");
    // No download and no worker start: the conflict was found before either was needed.
    EXPECT_EQ(downloads->load(), 0);
    EXPECT_EQ(starts(), 0);
    EXPECT_TRUE(entries(models, kStagingPrefix).empty());
}

// Here the download succeeds and the worker rejects the staged copy, so the failure comes at the
// last step before the swap.
TEST_F(ParakeetInstallerTest, AValidationFailureKeepsThePreviousModel) {
    installPrevious();
    fs::remove(best / "parakeet_vocab.json");
    // The worker's own text becomes both the failed state's sentence and the diagnostic summary.
    auto i = installer({step("failed", {{"failureKind", "quality"}, {"text", "The model could not load."}})});
    i->start();
    settle(i);
    EXPECT_EQ(i->state(), State::failed("The model could not load."));
    EXPECT_EQ(i->diagnosticSummary(), "The model could not load.");
    EXPECT_EQ(readFile(best / "Encoder.mlmodelc" / "previous"), "old");
    // The vocabulary was deleted above and is part of the download. Its absence shows that no file
    // of the rejected copy reached the installed folder.
    EXPECT_FALSE(fs::exists(best / "parakeet_vocab.json"));
    EXPECT_TRUE(entries(models, kStagingPrefix).empty());
    ASSERT_EQ(systemLog.size(), 1u);

    // A failed installation starts again from the beginning.
    i->start();
    EXPECT_EQ(i->state(), State::downloading(std::nullopt));
    settle(i);
    // The count of two shows that the retry downloaded again and did not reuse the rejected files.
    EXPECT_EQ(downloads->load(), 2);
}

// The bound is strict: 825'000'000 bytes free, which is 1.5 times 550'000'000, is refused, and one
// byte more is enough. A volume that does not report its free space does not block the
// installation.
TEST_F(ParakeetInstallerTest, TheSpaceCheckNeedsMoreThanOneAndAHalfTimesTheDownload) {
    struct Row {
        std::optional<std::uint64_t> available;
        bool proceeds;
    };
    for (const Row& row : {Row{825'000'000, false}, Row{825'000'001, true}, Row{std::nullopt, true}}) {
        SCOPED_TRACE(row.available ? std::to_string(*row.available) : "unknown");
        // Each row starts with no model, since a model left by an earlier row would make the state
        // ready and `start()` would do nothing.
        fs::remove_all(models);
        // Clears the record of worker commands, so `received()` speaks for this row alone.
        fs::remove(commands);
        *volume.bytes = row.available;
        auto i = installer({step("result")});
        i->start();
        settle(i);
        if (row.proceeds) {
            EXPECT_EQ(i->state(), State::ready());
        } else {
            EXPECT_EQ(i->state(), State::failed("Quendle needs more free space before it can download this "
                                                "quality. Free up space, then try again."));
            EXPECT_TRUE(fs::is_directory(models)) << "the model root is made before the check";
            // A refused installation never gets as far as asking the worker.
            EXPECT_TRUE(received().empty());
        }
    }
}

// Runs once over an earlier model and once over none, because the state after a cancel comes from
// the disk and not from the interrupted run.
TEST_F(ParakeetInstallerTest, ACancelDuringAStalledTransferSettlesOnWhatIsInstalled) {
    for (const bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "with an earlier installation" : "with none");
        fs::remove_all(models);
        if (previous) installPrevious();
        // The marker makes refresh say notInstalled; the state after a cancel follows the
        // artifacts alone.
        if (previous) writeFile(best / NativeModelLocation::validationPendingMarker, "");
        auto i = installer({step("result")}, "stall");
        ASSERT_EQ(i->state(), State::notInstalled());
        i->start();
        // The download count carries over from the first round, so in the second round it is the
        // staging folder that shows this transfer has begun.
        ASSERT_TRUE(
            turnUntil([&] { return downloads->load() > 0 && !entries(models, kStagingPrefix).empty(); }));
        // Turns the loop a little longer, so that the cancel meets a transfer already waiting on
        // the stalled route.
        turn(0.3);
        ownerCancels(*i);
        EXPECT_EQ(i->state(), State::cancelling());
        settle(i);
        // With an earlier model the same folder was notInstalled before the start, because of the
        // marker, and is ready after the cancel.
        EXPECT_EQ(i->state(), previous ? State::ready() : State::notInstalled());
        EXPECT_EQ(i->diagnosticSummary(), Installer::cancelledSummary);
        // The installer clears the flag itself once the task has settled.
        EXPECT_FALSE(i->cancellationRequested);
        EXPECT_TRUE(entries(models, kStagingPrefix).empty());
        // A cancel is no failure, so nothing is logged.
        EXPECT_TRUE(systemLog.empty());
        EXPECT_EQ(states.back().kind, previous ? State::Case::ready : State::Case::notInstalled)
            << "no late fraction shows after the cancel";
    }
}

// Cancels one step later than the stalled transfer: the files are complete, but the worker has not
// answered.
TEST_F(ParakeetInstallerTest, ACancelWhileTheWorkerChecksTheModelStopsTheWorkerAndKeepsNothing) {
    auto i = installer({stallStep()});
    i->start();
    ASSERT_TRUE(turnUntil([&] { return i->state() == State::validating(); }));
    // The validating state alone does not prove that the worker has its command. Waiting for the
    // command makes the cancel hit a check in progress.
    ASSERT_TRUE(turnUntil([&] { return !received().empty(); }));
    ownerCancels(*i);
    settle(i);
    EXPECT_EQ(i->state(), State::notInstalled());
    EXPECT_EQ(i->diagnosticSummary(), Installer::cancelledSummary);
    EXPECT_FALSE(fs::exists(best)) << "nothing unvalidated is installed";
    EXPECT_TRUE(entries(models, kStagingPrefix).empty());
    EXPECT_TRUE(systemLog.empty());
}

// The marker outweighs a complete set of files, and one missing artifact, folder or file, is
// enough for notInstalled. The installer gets no worker steps because reading the disk starts no
// worker.
TEST_F(ParakeetInstallerTest, RefreshReadsTheMarkerFirstThenEveryArtifact) {
    struct Row {
        const char* name;
        bool marker;
        std::optional<std::string_view> missing;
        State expected;
    };
    for (const Row& row : {Row{"complete", false, std::nullopt, State::ready()},
                           Row{"complete with marker", true, std::nullopt, State::notInstalled()},
                           Row{"no encoder", false, "Encoder.mlmodelc", State::notInstalled()},
                           Row{"no vocabulary", false, "parakeet_vocab.json", State::notInstalled()}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(models);
        installPrevious();
        if (row.marker) writeFile(best / NativeModelLocation::validationPendingMarker, "");
        if (row.missing) fs::remove_all(best / *row.missing);
        EXPECT_EQ(installer({})->state(), row.expected);
    }
    fs::remove_all(models);
    EXPECT_EQ(installer({})->state(), State::notInstalled()) << "no folder at all";
}

// A folder is swept only if it has this model's prefix, ends in a UUID, is a real folder and is
// older than a day. Each name below breaks at most one of these conditions, so a survivor points
// to the rule that saved it.
TEST_F(ParakeetInstallerTest, StagingFoldersOlderThanADayAreSweptAtRefreshAndBeforeAnInstallation) {
    const std::string stale = kStagingPrefix + Uuid::random().string();
    const std::string fresh = kStagingPrefix + Uuid::random().string();
    const std::string link = kStagingPrefix + Uuid::random().string();
    const std::string notOurs = kStagingPrefix + "not-a-uuid";
    const std::string otherModel = ".whisper-small-install-" + Uuid::random().string();
    for (const auto& name : {stale, fresh, notOurs, otherModel}) {
        writeFile(models / name / "Encoder.mlmodelc" / "weight.bin", "partial");
        // A day is 86'400 seconds, so `fresh` is one second short and the others one second over.
        // The age is set after the file is written, because creating entries inside a folder
        // renews its modification time.
        age(models / name, name == fresh ? 86'399 : 86'401);
    }
    fs::create_directories(folder / "elsewhere");
    writeFile(folder / "elsewhere" / "keep", "keep");
    // The link has a fitting name and age. It must stay, and so must the file in the folder it
    // points to.
    fs::create_directory_symlink(folder / "elsewhere", models / link);
    age(models / link, 86'401);

    {
        // While a dictation holds the model nothing is swept.
        const auto dictation = assets.acquire(best, false);
        // Building the installer is the whole action, as creation includes the sweep.
        installer({});
        EXPECT_TRUE(fs::exists(models / stale));
    }
    installer({});
    EXPECT_FALSE(fs::exists(models / stale));
    EXPECT_TRUE(fs::exists(models / fresh));
    EXPECT_TRUE(fs::is_symlink(models / link));
    EXPECT_EQ(readFile(folder / "elsewhere" / "keep"), "keep");
    EXPECT_TRUE(fs::exists(models / notOurs));
    EXPECT_TRUE(fs::exists(models / otherModel));

    // Before an installation too, even one that then fails its space check.
    auto i = installer({});
    // Aged only after the installer was created, so the sweep at creation has already passed and
    // only the one at `start()` can remove this folder.
    age(models / fresh, 86'401);
    *volume.bytes = 1;
    i->start();
    settle(i);
    EXPECT_EQ(i->state().kind, State::Case::failed);
    EXPECT_FALSE(fs::exists(models / fresh));
}

// Removal is tried against a lease, on a free folder, on no folder and during an installation.
TEST_F(ParakeetInstallerTest, RemovalDeletesTheFolderUnlessItIsInUse) {
    installPrevious();
    auto i = installer({stallStep()}, "stall");
    ASSERT_EQ(i->state(), State::ready());
    {
        // The lease is on one folder inside the model, yet it blocks removal of the whole model.
        const auto dictation = assets.acquire(best / "Encoder.mlmodelc", false);
        i->removeInstalledModel();
        EXPECT_EQ(i->state(), State::failed(Installer::removalFailedMessage));
        EXPECT_TRUE(fs::exists(best / "parakeet_vocab.json"));
    }
    // The refused removal left the state failed. Trying again from there works once the lease is
    // gone.
    i->removeInstalledModel();
    EXPECT_EQ(i->state(), State::notInstalled());
    EXPECT_FALSE(fs::exists(best));
    EXPECT_EQ(i->diagnosticSummary(), Installer::noFailureSummary);
    i->removeInstalledModel();
    EXPECT_EQ(i->state(), State::notInstalled()) << "nothing to remove is no failure";

    // Puts the files back without a refresh, so the state is still notInstalled and `start()`
    // runs.
    installPrevious();
    i->start();
    i->removeInstalledModel();
    EXPECT_EQ(i->state().kind, State::Case::downloading) << "a removal during an installation does nothing";
    EXPECT_TRUE(fs::exists(best / "parakeet_vocab.json"));
    // The stalled route would not finish by itself, so the task is cancelled and settled before
    // the fixture goes away.
    ownerCancels(*i);
    settle(i);
}

} // namespace
} // namespace vell
