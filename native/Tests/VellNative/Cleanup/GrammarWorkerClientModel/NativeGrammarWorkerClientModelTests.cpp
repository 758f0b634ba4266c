// The writing-cleanup client with the real cleanup worker on a small generated model, in a home
// of its own where the cleanup documents are accepted.

#include "Base/Sha256.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "GeneratedGrammarModel.hpp"
#include "Legal/VellLegalStore.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"

#include "VellNative/Cleanup/GrammarWorkerClient/GrammarClientTestSupport.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <signal.h>

#include <fstream>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Client = NativeGrammarWorkerClient;
using Outcome = GrammarCorrectionOutcome;
using json = nlohmann::json;

const fs::path appDirectory = VELL_APP_DIR;

// ggml's threads spin while they wait for each other; on a loaded machine many of them slow a
// model down a hundredfold. The worker inherits this mask: three processors at most.
class FewProcessors : public ::testing::Environment {
  public:
    // Narrows the test process to the first three processors it was already allowed, never adding
    // one. If the present mask can't be read the function leaves everything as it is, since a
    // guessed mask might name processors this process may not use.
    void SetUp() override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return;
        cpu_set_t few;
        CPU_ZERO(&few);
        // Walks the processor numbers upward and stops once three are kept. With 2, 5, 6 and 7
        // allowed the new mask is 2, 5 and 6; with a single processor allowed the mask stays the
        // same.
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 3; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &few);
                ++kept;
            }
        }
        // The 0 means the calling thread; threads and child processes started from it afterwards
        // take over the mask, so this has to run before the first worker is spawned. The result is
        // not checked: on failure the old mask simply stays in force.
        sched_setaffinity(0, sizeof few, &few);
    }
};
// Registered while static objects are built, before the tests run, so that SetUp comes ahead of
// the first test. GoogleTest takes ownership of the object; the pointer kept here must not be
// deleted.
const auto* const fewProcessors = ::testing::AddGlobalTestEnvironment(new FewProcessors);

// Stands in for the installer's receipt check (the application wires the real one): a JSON file
// beside the model naming revision, file name, size and SHA-256, all equal to the catalog
// entry's, and a model file of that size.
fs::path receiptOf(const fs::path& modelFile) {
    // The suffix is appended to the whole name, so "light-cleanup.gguf" gets
    // "light-cleanup.gguf.receipt.json" in the same folder.
    return modelFile.native() + ".receipt.json";
}

void writeTestReceipt(const NativeGrammarModel& model, const fs::path& modelFile) {
    test::writeText(receiptOf(modelFile), json{{"revision", model.revision},
                                               {"filename", model.filename},
                                               {"size", model.sizeBytes},
                                               {"sha256", model.sha256}}
                                              .dump());
}

// Parsing is told not to throw, so a missing or broken receipt yields a value that is no object.
// That test has to stay first in the condition, because value() throws on anything but an object.
// The error_code overload does the same for a missing model file.
bool testReceiptCheck(const NativeGrammarModel& model, const fs::path& modelFile) {
    std::ifstream in(receiptOf(modelFile));
    const json receipt = json::parse(in, nullptr, false);
    std::error_code error;
    const auto size = fs::file_size(modelFile, error);
    // Only the file's length is compared, not its bytes: a file altered in place with its length
    // kept passes here and is left for a later check to refuse. The -1 default can't equal a real
    // size, so a receipt without one fails.
    return receipt.is_object() && receipt.value("revision", "") == model.revision &&
           receipt.value("filename", "") == model.filename &&
           receipt.value("size", std::int64_t{-1}) == model.sizeBytes &&
           receipt.value("sha256", "") == model.sha256 && !error &&
           size == static_cast<std::uintmax_t>(model.sizeBytes);
}

// Signal 0 delivers nothing and only asks whether the process exists. An exited child that has not
// been waited for still exists, so true also means that the worker was reaped.
bool processGone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class GrammarWorkerClientModelTest : public ::testing::Test, protected test::ExecutorDriver {
  protected:
    // Must stay the first member: the environment and the grammar directory below are built from
    // its path, and members are destroyed in reverse order, so the folder goes last.
    test::ScratchFolder home;
    test::ScopedEnvironment environment{{{"HOME", home.path().native()},
                                         {"XDG_DATA_HOME", (home / "data").native()},
                                         {"XDG_STATE_HOME", (home / "state").native()}}};
    fs::path grammarDirectory = home / "data" / "com.vell.app" / "native" / "models" / "grammar";
    // The clients get pointers to this and to the asset access, so a client must be gone before
    // the fixture is. Sharing the asset access also lets a test ask which model files a client
    // holds.
    NativeModelMemoryCoordinator coordinator;
    ModelAssetAccess assets;

    // Records the acceptance of every cleanup document below the same data folder that
    // XDG_DATA_HOME names, before any client is made.
    void SetUp() override {
        VellLegalStore(appDirectory / "share" / "Legal", home / "data" / "com.vell.app" / "native" / "legal")
            .record({{VellLegalRecord::Event::cleanupAccepted,
                      {VellLegalStore::cleanupIDs.begin(), VellLegalStore::cleanupIDs.end()}}},
                    "Agree", "1.0", std::nullopt, std::nullopt, 800'000'000);
    }

    fs::path location(const NativeGrammarModel& model) const {
        return NativeModelLocation::detail::grammarModelURL(grammarDirectory, model);
    }

    // Writes a generated model answering "I have a red car." in its versioned folder, with a
    // receipt, and answers its catalog entry.
    NativeGrammarModel install(const std::string& id) {
        // Size and hash start empty because they are known only once the file is written. The id
        // and revision name the folder, so a second call with the same id lands on the same path
        // and renews the receipt too.
        NativeGrammarModel model{id, "owner/" + id, std::string(40, 'b'), id + ".gguf", "Light", 1, 0, ""};
        const fs::path file = grammarDirectory / (model.id + "-" + model.revision) / model.filename;
        fs::create_directories(file.parent_path());
        test::GeneratedGrammarModel generated;
        generated.answer = {" I", " have", " a", " red", " car."};
        generated.write(file);
        const std::string bytes = test::readFile(file);
        model.sizeBytes = static_cast<std::int64_t>(bytes.size());
        model.sha256 = Sha256::hex(bytes);
        // Ties the path built by hand here to the one the client will ask for; if the two rules
        // drifted apart, the tests would install a model that the client never finds.
        EXPECT_EQ(location(model), file);
        writeTestReceipt(model, file);
        return model;
    }

    // The location callback captures the fixture, one more reason why a client may not outlive it.
    // Each call makes a fresh client, with no worker and no remembered invalid model.
    std::unique_ptr<Client> client() {
        Client::Configuration configuration;
        configuration.workerURL = appDirectory / "bin" / "VellNativeEnhancementWorker";
        configuration.modelLocation = [this](const NativeGrammarModel& model) { return location(model); };
        configuration.hasInstallationReceipt = testReceiptCheck;
        Client::Environment environment;
        environment.coordinator = &coordinator;
        environment.assets = &assets;
        return std::make_unique<Client>(std::move(configuration), std::move(environment));
    }
};

TEST_F(GrammarWorkerClientModelTest, PreparesTheModelCorrectsWithItAndKeepsItLoaded) {
    const auto model = install("light-cleanup");
    auto subject = client();
    const auto prepared = await(subject->prepare(model));
    // A successful prepare has no text to give back, so it reports "unchanged" with empty text;
    // the session is what shows that a model was loaded.
    EXPECT_EQ(prepared.outcome, Outcome::unchanged) << rawValue(prepared.outcome);
    EXPECT_EQ(prepared.text, "");
    EXPECT_TRUE(prepared.session);
    EXPECT_TRUE(subject->isReady(model));
    EXPECT_FALSE(subject->invalidModelPath());

    // The input has a space in front and a line break behind, and the generated answer starts with
    // a space; the expected text has none of them. The equal session shows that the correction
    // used the model prepared above.
    const auto corrected = await(subject->correct(" i has a red car\n", model, {"Quendle"}, true));
    EXPECT_EQ(corrected.outcome, Outcome::applied) << rawValue(corrected.outcome);
    EXPECT_EQ(corrected.text, "I have a red car.");
    EXPECT_EQ(corrected.session, prepared.session);

    const int pid = *subject->workerProcessID();
    // Preparing the loaded model again succeeds without a session or request, and the process
    // number stays the same: nothing was started anew.
    const auto again = await(subject->prepare(model));
    EXPECT_EQ(again.outcome, Outcome::unchanged);
    EXPECT_FALSE(again.session);
    EXPECT_FALSE(again.request);
    EXPECT_EQ(subject->workerProcessID(), pid);
}

TEST_F(GrammarWorkerClientModelTest, APrepareForAnotherModelFileReplacesTheWorker) {
    const auto first = install("light-cleanup");
    const auto second = install("other-cleanup");
    auto subject = client();
    ASSERT_EQ(await(subject->prepare(first)).outcome, Outcome::unchanged);
    const int firstPID = *subject->workerProcessID();

    ASSERT_EQ(await(subject->prepare(second)).outcome, Outcome::unchanged);
    EXPECT_NE(subject->workerProcessID(), firstPID);
    // Checked without waiting, so the old worker must have ended by the time the second prepare is
    // answered.
    EXPECT_TRUE(processGone(firstPID));
    EXPECT_TRUE(subject->isReady(second));
    EXPECT_FALSE(subject->isReady(first));
    // The worker holds only the new model's file.
    EXPECT_NO_THROW(assets.acquire(location(first), true));
    // The same call that succeeded for the first model must throw here, which shows that the file
    // in use is held and the replaced one was released.
    EXPECT_THROW(assets.acquire(location(second), true), ModelAssetAccess::Failure);
}

TEST_F(GrammarWorkerClientModelTest, AModelThatFailsItsChecksStartsNoWorkerAndIsNamedInvalid) {
    struct Case {
        const char* name;
        std::function<void(const NativeGrammarModel&, const fs::path&)> damage;
        Outcome outcome;
    };
    // Each case spoils a good installation in one way. The first two fail the receipt check and
    // give "unavailable"; the third passes it and gives "failed".
    const std::vector<Case> cases = {
        {"no receipt", [](const NativeGrammarModel&, const fs::path& file) { fs::remove(receiptOf(file)); },
         Outcome::unavailable},
        {"a receipt of another revision",
         [](NativeGrammarModel model, const fs::path& file) {
             // The model is taken by value, so only the receipt gets the other revision; the file
             // stays in the folder of the right one.
             model.revision = std::string(40, 'c');
             writeTestReceipt(model, file);
         },
         Outcome::unavailable},
        {"a file whose bytes changed",
         [](const NativeGrammarModel&, const fs::path& file) {
             // Opening for both reading and writing keeps the contents, and one byte is
             // overwritten at offset 100. The length still matches the receipt, so only a check of
             // the contents can notice.
             std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
             bytes.seekp(100);
             bytes.put('\x7f');
         },
         Outcome::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = install("light-cleanup");
        const fs::path file = location(model);
        auto subject = client();
        c.damage(model, file);
        const auto response = await(subject->prepare(model));
        EXPECT_EQ(response.outcome, c.outcome) << rawValue(response.outcome);
        EXPECT_EQ(response.text, "");
        EXPECT_FALSE(response.session);
        EXPECT_EQ(subject->invalidModelPath(), file.native());
        EXPECT_FALSE(subject->workerProcessID());
        EXPECT_FALSE(subject->isReady());

        // A sound model clears the mark.
        install("light-cleanup");
        // The entry from the first install is used again, which works because the generator writes
        // the same bytes each time, giving the same size and hash.
        EXPECT_EQ(await(subject->prepare(model)).outcome, Outcome::unchanged);
        EXPECT_FALSE(subject->invalidModelPath());
    }
}

} // namespace
} // namespace vell
