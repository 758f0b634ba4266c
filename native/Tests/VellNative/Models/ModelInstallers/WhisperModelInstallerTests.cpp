/*
 * Checks an installer that keeps each downloaded model in its own UUID-named generation folder and
 * records the current one in a small JSON receipt per profile. An installation stages the files,
 * has a scripted worker validate them, moves them to a new generation, writes the receipt and then
 * collects generations that no receipt names and no lease holds. State and installed directory
 * both follow from the receipt, so tests arrange a situation by writing receipts and folders
 * before they build or refresh an installer. The last tests run a speech engine on the same client
 * and installer to show that a call uses the generation the receipt names when the call begins.
 */
#include "InstallerTestSupport.hpp"

#include "Base/FileError.hpp"
#include "Engines/WhisperSpeechEngine.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/WhisperModelInstaller.hpp"
#include "Protocols/RecognitionFailureKind.hpp"
#include "Recognition/RecognitionWorkerFailure.hpp"

#include <cmath>
#include <limits>

namespace vell {
namespace {

using namespace vell::test;
using WhisperInstaller = WhisperModelInstaller;
using WhisperState = WhisperInstaller::State;

// The second profile. The fixture's `installer()` compares against this name to choose the model
// name and download size.
constexpr const char* kTurbo = "whisper-large-v3-turbo";

// Fixture for one or more installers over the same `models` root. Client and installer are built
// separately, so that two profiles, or an installer and an engine, can share one worker client.
class WhisperInstallerTest : public InstallerTest {
  protected:
    // Keyed by profile, because installers of both profiles may report within one test.
    std::map<std::string, std::vector<WhisperState>> states;

    void SetUp() override {
        InstallerTest::SetUp();
        // Both profiles are served this same small model. The tests tell them apart by folder and
        // receipt names, not by content.
        serve({"config.json", "model.safetensors", "tokenizer.json"});
    }

    // The seam copies `extraFractions`, the file list and the transport settings here, so a test
    // sets its fractions before this call.
    std::shared_ptr<Client> worker(const std::vector<nlohmann::json>& steps,
                                   const std::string& route = "files") {
        return client(steps, SystemTimerService::uptime(), seam(route));
    }

    std::shared_ptr<WhisperInstaller> installer(const std::shared_ptr<Client>& c,
                                         const std::string& profile = kWhisper) {
        // The download size the space check works from. At one and a half times, the limits are
        // 2'550'000'000 bytes for the larger profile and 825'000'000 for the other.
        const std::int64_t bytes = profile == kTurbo ? 1'700'000'000 : 550'000'000;
        WhisperInstaller::Collaborators collaborators{c, assets, volume.query(),
                                               [] { return std::chrono::system_clock::now(); }, log};
        // `create` reads the receipt and collects unused generations, so whatever a test puts on
        // disk beforehand is judged at this point.
        auto made =
            WhisperInstaller::create(executor, profile, profile == kTurbo ? "large-v3-v20240930_turbo" : "small",
                              bytes, models, std::move(collaborators));
        // Attached after `create`, so the first state is not recorded. The raw pointer avoids an
        // installer that owns itself through its own callback.
        made->onChange = [this, profile, raw = made.get()] { states[profile].push_back(raw->state()); };
        return made;
    }

    // Once the task is gone, the executor is drained so that queued state changes are recorded
    // before the checks.
    void settle(const std::shared_ptr<WhisperInstaller>& i) {
        ASSERT_TRUE(turnUntil([&] { return !i->task(); }));
        executor.runUntilIdle();
    }

    // Sets the flag and shows cancelling before the task is cancelled. With no task it changes
    // nothing.
    static void ownerCancels(WhisperInstaller& i) {
        if (!i.task()) return;
        i.cancellationRequested = true;
        i.setState(WhisperState::cancelling());
        i.task()->cancel();
    }

    // The dash after the profile leaves out the receipt, `whisper-small.json`, and staging folders
    // are left out because their names begin with a dot.
    std::vector<std::string> generations(const std::string& profile = kWhisper) {
        return entries(models, profile + "-");
    }

    // A generation folder of `profile` with a receipt naming it.
    fs::path installGeneration(const std::string& profile = kWhisper) {
        // The name has the form the installer accepts, a profile, a dash and a UUID, directly
        // under the root. The receipt holds the full path.
        const fs::path generation = models / (profile + "-" + Uuid::random().string());
        writeFile(generation / "model.safetensors", "old");
        writeFile(models / (profile + ".json"), WhisperInstaller::Receipt{generation.native()}.encoded());
        return generation;
    }

    // Writes the receipt without creating or checking the folder it names, so a test can change
    // the receipt separately from the disk.
    void writeReceipt(const std::string& path, const std::string& profile = kWhisper) {
        writeFile(models / (profile + ".json"), WhisperInstaller::Receipt{path}.encoded());
    }
};

// Installs both profiles one after the other under one root, then removes one to show that
// receipts, generations and collection stay separate per profile.
TEST_F(WhisperInstallerTest, BothProfilesInstallSideBySideAndRemovingOneKeepsTheOther) {
    auto c = worker({step("result")});
    auto small = installer(c);
    auto turbo = installer(c, kTurbo);
    ASSERT_EQ(small->state(), WhisperState::notInstalled());
    small->start();
    // The first state already carries a progress of 0, set before the executor has run.
    EXPECT_EQ(small->state(), WhisperState::downloading(0));
    settle(small);
    turbo->start();
    settle(turbo);
    ASSERT_EQ(small->state(), WhisperState::ready()) << WhisperInstaller::description(small->state());
    ASSERT_EQ(turbo->state(), WhisperState::ready());

    for (const auto& [profile, i] :
         {std::pair{std::string(kWhisper), small}, std::pair{std::string(kTurbo), turbo}}) {
        SCOPED_TRACE(profile);
        const auto names = generations(profile);
        ASSERT_EQ(names.size(), 1u);
        const fs::path generation = models / names[0];
        EXPECT_EQ(i->installedDirectory(), generation);
        // Parsing the UUID and printing it again gives the standard spelling, so a lower-case
        // folder name would not match. For `whisper-small`, 13 characters long, the UUID starts at
        // index 14, after the dash.
        EXPECT_EQ(names[0], profile + "-" + Uuid::parse(names[0].substr(profile.size() + 1))->string())
            << "the UUID is written upper-case";
        // The receipt's JSON writes each slash as a backslash and a slash, so the expected text is
        // escaped the same way before the exact comparison.
        std::string escaped;
        for (char ch : generation.native())
            escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
        EXPECT_EQ(readFile(models / (profile + ".json")), "{\"modelDirectory\":\"" + escaped + "\"}");
        struct stat item {};
        ASSERT_EQ(::stat((models / (profile + ".json")).c_str(), &item), 0);
        // The mask drops the file type bits. 0600 lets only the owner read and write the receipt.
        EXPECT_EQ(item.st_mode & 0777, 0600u);
        for (const auto& file : generated)
            EXPECT_TRUE(fs::exists(generation / file.path)) << file.path;
        EXPECT_TRUE(entries(models, "." + profile + "-").empty()) << "no staging left";
    }
    // downloading 0, fractions..., validating, ready.
    const auto& seen = states[kWhisper];
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 2], WhisperState::validating());
    // Two validations, one for each installation, went through the shared client.
    EXPECT_EQ(actions(), (std::vector<std::string>{"validate", "validate"}));

    // Removal takes away both the generation and the receipt of this profile, and leaves the other
    // profile's pair alone.
    small->removeInstalledModel();
    EXPECT_EQ(small->state(), WhisperState::notInstalled());
    EXPECT_TRUE(generations(kWhisper).empty());
    EXPECT_FALSE(fs::exists(models / "whisper-small.json"));
    EXPECT_EQ(generations(kTurbo).size(), 1u);
    EXPECT_TRUE(turbo->installedDirectory());
    EXPECT_EQ(count("speech_model_install_failed"), 0);
}

TEST_F(WhisperInstallerTest, ProgressStaysWithinTheDownloadAndANonNumberCountsAsZero) {
    // Whatever the download reports, the page never shows more than 99 % before the model is ready.
    extraFractions = {1.2, 1.0, -0.5, std::nan(""), std::numeric_limits<double>::infinity()};
    // Comes after the fractions are set, because the seam copies them when the client is built.
    auto c = worker({step("result")});
    auto small = installer(c);
    small->start();
    settle(small);
    ASSERT_EQ(small->state(), WhisperState::ready()) << WhisperInstaller::description(small->state());
    const auto& seen = states[kWhisper];
    ASSERT_GE(seen.size(), 7u);
    // Index 0 is the start itself, and the five extra fractions follow in order: 1.2 and 1.0
    // become 0.99, -0.5 and the NaN become 0, and infinity becomes 0.99.
    EXPECT_EQ(seen[0], WhisperState::downloading(0));
    EXPECT_EQ(seen[1], WhisperState::downloading(0.99));
    EXPECT_EQ(seen[2], WhisperState::downloading(0.99));
    EXPECT_EQ(seen[3], WhisperState::downloading(0.0));
    EXPECT_EQ(seen[4], WhisperState::downloading(0.0));
    EXPECT_EQ(seen[5], WhisperState::downloading(0.99));
    // Also covers the fractions of the real download, whose number and values are not fixed.
    for (const WhisperState& state : seen)
        if (state.kind == WhisperState::Case::downloading) {
            EXPECT_GE(state.progress, 0.0);
            EXPECT_LE(state.progress, 0.99);
        }
}

// A generation is replaced by a new folder beside it, never overwritten, so a dictation can go on
// using the old one until it lets go.
TEST_F(WhisperInstallerTest, AfterASuccessThePreviousGenerationGoesUnlessItIsInUse) {
    for (const bool inUse : {false, true}) {
        SCOPED_TRACE(inUse ? "held by a dictation" : "free");
        fs::remove_all(models);
        // Written before the installer is created, so that creation finds the receipt and reports
        // ready.
        const fs::path previous = installGeneration();
        auto i = installer(worker({step("result")}));
        ASSERT_EQ(i->state(), WhisperState::ready());
        ASSERT_EQ(i->installedDirectory(), previous);
        // Ready does not start; a removal of the receipt lets it.
        i->start();
        EXPECT_FALSE(i->task());
        std::shared_ptr<ModelAssetAccess::Lease> dictation;
        // The lease is on a file inside the generation and still protects the whole folder.
        if (inUse) dictation = assets.acquire(previous / "model.safetensors", false);
        // Only the state is forced; the receipt still names the old generation. The start below
        // therefore replaces a live installation instead of filling an empty root.
        i->setState(WhisperState::notInstalled());
        i->start();
        settle(i);
        ASSERT_EQ(i->state(), WhisperState::ready());
        EXPECT_NE(i->installedDirectory(), previous);
        // The old folder is left exactly when it was held. The installation succeeds either way.
        EXPECT_EQ(fs::exists(previous), inUse);
        EXPECT_EQ(generations().size(), inUse ? 2u : 1u);
        if (inUse) {
            dictation->release();
            // The folder was passed over while it was held, and this refresh removes it because
            // the receipt now names the new one.
            i->refresh();
            EXPECT_FALSE(fs::exists(previous)) << "a later refresh collects it";
            EXPECT_EQ(generations().size(), 1u);
        }
    }
}

// A receipt is accepted only if it names an existing folder of this profile, with a UUID, that
// really lies in the model root. Each row fails in one respect; afterwards the installer must
// report nothing installed.
TEST_F(WhisperInstallerTest, OnlyAReceiptNamingOneOfThisProfilesGenerationsCounts) {
    auto c = worker({});
    // The name has the right form for this profile, so only the location can disqualify the
    // folder.
    fs::create_directories(folder / "elsewhere" / ("whisper-small-" + Uuid::random().string()));
    // Looks up the folder just made, since its random name was not kept.
    const fs::path outside = folder / "elsewhere" / entries(folder / "elsewhere", "whisper-small-")[0];
    const fs::path target = models / ("whisper-small-" + Uuid::random().string());
    // The receipt text comes from a function because some rows also create folders or a link under
    // `models`. That has to happen after the loop has emptied the root.
    struct Row {
        std::string name;
        std::function<std::string()> receipt; // the receipt's text
    };
    const std::vector<Row> rows = {
        {"a deleted generation",
         [&] {
             return WhisperInstaller::Receipt{(models / ("whisper-small-" + Uuid::random().string())).native()}
                 .encoded();
         }},
        {"a folder outside the root", [&] { return WhisperInstaller::Receipt{outside.native()}.encoded(); }},
        {"a link to a folder outside",
         [&] {
             // The link's own path passes both as a name and as a place. Only following it shows
             // that the folder is elsewhere.
             fs::create_directory_symlink(outside, target);
             return WhisperInstaller::Receipt{target.native()}.encoded();
         }},
        {"a name without a UUID",
         [&] {
             fs::create_directories(models / "whisper-small-latest");
             return WhisperInstaller::Receipt{(models / "whisper-small-latest").native()}.encoded();
         }},
        {"the other profile's generation",
         [&] {
             const fs::path other = models / (std::string(kTurbo) + "-" + Uuid::random().string());
             fs::create_directories(other);
             return WhisperInstaller::Receipt{other.native()}.encoded();
         }},
        {"a relative path",
         [&] { return WhisperInstaller::Receipt{"whisper-small-" + Uuid::random().string()}.encoded(); }},
        {"a path climbing out",
         [&] {
             // The text begins with the model root, but the `..` leads to the `outside` folder,
             // which exists. Comparing the beginning of the path would not be enough.
             return WhisperInstaller::Receipt{(models / ".." / "elsewhere" / outside.filename()).native()}.encoded();
         }},
        {"no modelDirectory key", [] { return std::string("{\"directory\":\"\\/tmp\"}"); }},
        {"not JSON", [] { return std::string("modelDirectory"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the link a row may have made, not the folder it points to, so `outside` survives
        // for the later rows.
        fs::remove_all(models);
        // A well-formed generation that no receipt names. Its disappearance shows that a rejected
        // receipt protects nothing in the root.
        const fs::path kept = models / ("whisper-small-" + Uuid::random().string());
        writeFile(kept / "model.safetensors", "old");
        writeFile(models / "whisper-small.json", row.receipt());
        auto i = installer(c);
        EXPECT_EQ(i->installedDirectory(), std::nullopt);
        EXPECT_EQ(i->state(), WhisperState::notInstalled());
        EXPECT_FALSE(fs::exists(kept)) << "with no installation every generation is collected";
        EXPECT_TRUE(fs::exists(outside)) << "nothing outside the root is touched";
    }
    EXPECT_EQ(starts(), 0);
}

// The failure comes after download and validation, at the very last step, so the new generation
// has to be taken back.
TEST_F(WhisperInstallerTest, AReceiptThatCannotBeWrittenDeletesTheNewGenerationAndKeepsTheOldReceipt) {
    // A folder at the receipt's path makes writing the receipt fail, and the file inside shows
    // afterwards that the folder was not cleared away to make room.
    fs::create_directories(models / "whisper-small.json");
    writeFile(models / "whisper-small.json" / "inside", "kept");
    auto i = installer(worker({step("result")}));
    i->start();
    settle(i);
    EXPECT_EQ(i->state(), WhisperState::failed(WhisperInstaller::preservedMessage));
    EXPECT_TRUE(generations().empty());
    EXPECT_TRUE(entries(models, ".whisper-small-").empty());
    EXPECT_EQ(readFile(models / "whisper-small.json" / "inside"), "kept");
    const auto failures = records("speech_model_install_failed");
    ASSERT_EQ(failures.size(), 1u);
    // The record names the profile and the kind of error and holds nothing else: the comparison
    // covers the whole object.
    EXPECT_EQ(failures[0].at("fields"), (nlohmann::json{{"model", kWhisper}, {"error_kind", "FileError"}}));
    EXPECT_EQ(failures[0].value("level", ""), "notice");
}

// The limit is strict for both sizes: 1.7 billion bytes need more than 2'550'000'000 free, and 550
// million need more than 825'000'000.
TEST_F(WhisperInstallerTest, TheSpaceCheckNeedsMoreThanOneAndAHalfTimesTheDownload) {
    struct Row {
        const char* profile;
        std::uint64_t available;
        bool proceeds;
    };
    auto c = worker({step("result")});
    for (const Row& row : {Row{kTurbo, 2'550'000'000, false}, Row{kTurbo, 2'550'000'001, true},
                           Row{kWhisper, 825'000'000, false}, Row{kWhisper, 825'000'001, true}}) {
        SCOPED_TRACE(std::string(row.profile) + " " + std::to_string(row.available));
        // Without this, a model installed by an earlier row of the same profile would be ready and
        // `start()` would do nothing.
        fs::remove_all(models);
        *volume.bytes = row.available;
        auto i = installer(c, row.profile);
        i->start();
        settle(i);
        if (row.proceeds) {
            EXPECT_EQ(i->state(), WhisperState::ready());
        } else {
            EXPECT_EQ(
                i->state(),
                WhisperState::failed("Quendle needs more free space before it can download this speech quality."));
            EXPECT_TRUE(fs::is_directory(models));
            EXPECT_TRUE(generations(row.profile).empty());
        }
    }
    const auto failures = records("speech_model_install_failed");
    // The log runs through all four rows, so it holds one record for each refusal, in row order:
    // the larger profile first.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].at("fields"),
              (nlohmann::json{{"model", kTurbo}, {"error_kind", "WhisperInstallerError"}}));
    EXPECT_EQ(failures[1].at("fields"),
              (nlohmann::json{{"model", kWhisper}, {"error_kind", "WhisperInstallerError"}}));
}

// Checks the sentence shown to the user together with the short kind written to the log. Different
// kinds may share one sentence.
TEST_F(WhisperInstallerTest, EveryFailureHasItsSentenceAndItsKind) {
    using F = RecognitionWorkerFailure::Case;
    // Used for worker failures without a sentence of their own, here `busy`.
    const std::string checking = "Quendle could not finish checking the downloaded model. The model was not "
                                 "activated. Try the download "
                                 "again.";
    struct Row {
        std::exception_ptr error;
        std::string sentence;
        std::string kind;
    };
    // The kind is not always the exception's own type name: a filesystem error counts as
    // `FileError`, and an exception the installer does not know becomes `Error`.
    const std::vector<Row> rows = {
        {std::make_exception_ptr(WhisperInstallerError()),
         "Quendle needs more free space before it can download this speech quality.",
         "WhisperInstallerError"},
        {std::make_exception_ptr(RecognitionWorkerFailure(F::unresponsive)),
         "The download finished, but checking the model took too long. The model was not activated. Try the "
         "download again.",
         "RecognitionWorkerFailure"},
        {std::make_exception_ptr(RecognitionWorkerFailure(F::memoryLimit)),
         "Quendle could not finish checking this model because memory was limited. Close some apps and try "
         "the "
         "download again.",
         "RecognitionWorkerFailure"},
        {std::make_exception_ptr(RecognitionWorkerFailure(F::criticalMemory)),
         "Quendle could not finish checking this model during critical system memory pressure. Try again "
         "when "
         "memory pressure eases.",
         "RecognitionWorkerFailure"},
        {std::make_exception_ptr(RecognitionWorkerFailure(F::busy)), checking, "RecognitionWorkerFailure"},
        {std::make_exception_ptr(SpeechEngineError::unrecognized("The model could not load.")),
         "The model could not load.", "SpeechEngineError"},
        {std::make_exception_ptr(PinnedModelError::transferTooLarge()),
         "The speech model server sent more data than expected. Please try downloading this speech quality "
         "again.",
         "PinnedModelError"},
        {std::make_exception_ptr(DownloadTransportError(7, "refused")),
         "The model download lost its connection or timed out. Check your connection and try again from the "
         "start.\nWhat happened: the download server could not be reached. This computer may be offline, or a "
         "firewall may block the connection.",
         "DownloadTransportError"},
        {std::make_exception_ptr(FileError(ENOSPC, "/x", "write")), WhisperInstaller::preservedMessage, "FileError"},
        {std::make_exception_ptr(
             fs::filesystem_error("rename", std::error_code(EXDEV, std::generic_category()))),
         WhisperInstaller::preservedMessage, "FileError"},
        {std::make_exception_ptr(ModelAssetAccess::Failure::inUse()), WhisperInstaller::preservedMessage,
         "ModelAssetAccessFailure"},
        {std::make_exception_ptr(std::runtime_error("?")), WhisperInstaller::preservedMessage, "Error"},
    };
    for (const Row& row : rows) {
        // Both functions are static and depend on the exception alone, so the rows need no
        // installer.
        EXPECT_EQ(WhisperInstaller::userMessage(row.error), row.sentence);
        EXPECT_EQ(WhisperInstaller::errorKind(row.error), row.kind) << row.sentence;
    }

    // Through a real installation: the worker's verdict, logged with the profile.
    auto i = installer(
        worker({step("failed", {{"failureKind", "quality"}, {"text", "The model could not load."}})}));
    // The worker's answer arrives here as a SpeechEngineError, so its text is shown as it stands
    // and that kind is logged.
    i->start();
    settle(i);
    EXPECT_EQ(i->state(), WhisperState::failed("The model could not load."));
    EXPECT_TRUE(generations().empty());
    const auto failures = records("speech_model_install_failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].at("fields"),
              (nlohmann::json{{"model", kWhisper}, {"error_kind", "SpeechEngineError"}}));
}

// After a cancel the receipt decides the state, so an earlier generation is ready again and an
// empty root is notInstalled.
TEST_F(WhisperInstallerTest, ACancelSettlesOnTheReceiptAndLogsNothing) {
    for (const bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "with an earlier installation" : "with none");
        fs::remove_all(models);
        auto i = installer(worker({step("result")}, "stall"));
        // Installed after the installer was created, so its state is still notInstalled and
        // `start()` runs. The ready state after the cancel can only come from reading the receipt
        // again.
        if (previous) installGeneration();
        i->start();
        ASSERT_TRUE(turnUntil([&] { return downloads->load() > 0; }));
        turn(0.3);
        ownerCancels(*i);
        settle(i);
        EXPECT_EQ(i->state(), previous ? WhisperState::ready() : WhisperState::notInstalled());
        EXPECT_FALSE(i->cancellationRequested);
        // The earlier generation is not collected by the cancelled run, and the run adds none of
        // its own.
        EXPECT_EQ(generations().size(), previous ? 1u : 0u);
        EXPECT_TRUE(entries(models, ".whisper-small-").empty());
    }
    EXPECT_EQ(count("speech_model_install_failed"), 0);
}

TEST_F(WhisperInstallerTest, TheStateReadsAsTheDiagnosticReportPrintsIt) {
    // A whole number keeps its decimal, so 0 prints as `0.0`, and the failure sentence is put in
    // quotes.
    EXPECT_EQ(WhisperInstaller::description(WhisperState::downloading(0)), "downloading(progress: 0.0)");
    EXPECT_EQ(WhisperInstaller::description(WhisperState::downloading(0.25)), "downloading(progress: 0.25)");
    EXPECT_EQ(WhisperInstaller::description(WhisperState::failed("No room.")), "failed(\"No room.\")");
    EXPECT_EQ(WhisperInstaller::description(WhisperState::notInstalled()), "notInstalled");
    EXPECT_EQ(WhisperInstaller::description(WhisperState::ready()), "ready");
    EXPECT_EQ(whisperRuntimeProfileFromRawValue("whisper-small"), WhisperRuntimeProfile::small);
    EXPECT_EQ(whisperRuntimeProfileFromRawValue("whisper-large-v3-turbo"),
              WhisperRuntimeProfile::largeV3Turbo);
    // Only a complete raw value is recognised; a mere beginning of one gives no profile.
    EXPECT_EQ(whisperRuntimeProfileFromRawValue("whisper"), std::nullopt);
}

// --- the engine ---

TEST_F(WhisperInstallerTest, TheEngineWithoutAnInstallationFailsAtOnceAndStartsNoWorker) {
    // The script would answer a pass in full, so a failure below comes from the missing
    // installation and not from a worker with nothing to say.
    auto c = worker({step("ready"), step("result", {{"text", "hello"}})});
    for (const bool deleted : {false, true}) {
        fs::remove_all(models);
        // Deletes the folder but leaves its receipt, so the second round has a receipt that names
        // nothing.
        if (deleted) fs::remove_all(installGeneration());
        WhisperSpeechEngine engine(kWhisper, installer(c), c);
        auto pass = started(engine.transcribeFinalAudio(tone(32'000)));
        finish(pass);
        EXPECT_EQ(speechErrorOf(pass), WhisperSpeechEngine::unavailableMessage);
    }
    EXPECT_EQ(starts(), 0);
}

// One call is one pass: the engine prepares the model, sends the audio, and reports an empty
// result as an error.
TEST_F(WhisperInstallerTest, TheEngineAnswersTheWorkersResultAndNeverRetriesAnEmptyOne) {
    const fs::path generation = installGeneration();
    {
        auto c = worker({step("ready"), step("result", {{"text", "hello there"}, {"milliseconds", 12}})});
        WhisperSpeechEngine engine(kWhisper, installer(c), c);
        const RecognitionResult result = await(engine.transcribeFinalAudio(tone(32'000)));
        EXPECT_EQ(result.text(), "hello there");
        EXPECT_EQ(actions(), (std::vector<std::string>{"prepare", "final"}));
        // The engine gives the worker the generation folder from the receipt, along with the
        // profile name.
        EXPECT_EQ(received().at(0).value("directory", ""), generation.native());
        EXPECT_EQ(received().at(0).value("profile", ""), kWhisper);
    }
    // Forgets the first pass's commands, so the list of actions below belongs to the second
    // worker.
    fs::remove(commands);
    {
        // The third step is bait: an engine that tried again after the empty answer would get
        // `second` and add another action to the list.
        auto c = worker({step("ready"),
                         step("failed", {{"failureKind", std::string(RecognitionFailureKind::empty)}}),
                         step("result", {{"text", "second"}})});
        WhisperSpeechEngine engine(kWhisper, installer(c), c);
        auto pass = started(engine.transcribeFinalAudio(tone(32'000)));
        finish(pass);
        EXPECT_EQ(speechErrorOf(pass), SpeechEngineError::emptyRecognitionDescription);
        EXPECT_EQ(actions(), (std::vector<std::string>{"prepare", "final"})) << "exactly one pass";
    }
}

// The directory is read once per call, so a reinstallation affects the next call and leaves a
// running one on its old folder.
TEST_F(WhisperInstallerTest, AnEngineCallUsesTheGenerationNamedWhenItStarts) {
    const fs::path first = installGeneration();
    auto c = worker({step("ready"), step("result", {{"text", "one"}})});
    auto i = installer(c);
    WhisperSpeechEngine engine(kWhisper, i, c);
    auto pass = started(engine.transcribeFinalAudio(tone(32'000)));
    executor.runOne(); // the call starts and reads the receipt
    // A reinstall finishes meanwhile.
    const fs::path second = models / ("whisper-small-" + Uuid::random().string());
    fs::create_directories(second);
    // Now the receipt names the second generation while the first call is still under way.
    writeReceipt(second.native());
    finish(pass);
    EXPECT_EQ(pass.result().text(), "one");
    const RecognitionResult next = await(engine.transcribeFinalAudio(tone(32'000)));
    // Both passes give the same text, so this only shows that the second one succeeded. The
    // directories below tell which generation each pass used.
    EXPECT_EQ(next.text(), "one");
    std::vector<std::string> directories;
    // Only `prepare` commands are picked out. Two of them, in this order, show that the change of
    // folder made the client prepare the model again.
    for (const auto& command : received())
        if (command.value("action", "") == "prepare") directories.push_back(command.value("directory", ""));
    EXPECT_EQ(directories, (std::vector<std::string>{first.native(), second.native()}));
}

} // namespace
} // namespace vell
