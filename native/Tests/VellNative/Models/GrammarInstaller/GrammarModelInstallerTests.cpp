#include "Models/GrammarModelInstaller.hpp"

#include "Base/Async/ManualExecutor.hpp"
#include "Base/CancellationError.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Legal/VellLegalError.hpp"
#include "Legal/VellLegalStore.hpp"
#include "ModelHubTestServer.hpp"
#include "ModelTestSupport.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Models/NativeModelLocation.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace vell {
namespace {

namespace fs = std::filesystem;
using State = GrammarModelInstaller::State;
using test::writeFile;

// The grammar folder of this process: the data folder is pointed at a private folder before
// anything asks for the model folders, which are computed once per process.
const fs::path& grammarDirectory() {
    // The initializer runs on the first call only, and sets both variables before it asks for the
    // folder. The inner folder is static as well, since an ordinary local would be deleted when
    // the lambda returns.
    static const fs::path directory = [] {
        static test::TemporaryFolder home; // removed when the process ends
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);
        return NativeModelLocation::grammarDirectory();
    }();
    return directory;
}

// A .part file left by an earlier test would change the share that the next start shows, so the
// folder is emptied and created again.
void resetGrammarDirectory() {
    fs::remove_all(grammarDirectory());
    fs::create_directories(grammarDirectory());
}

// Gives failure messages a readable state, for example "downloading(0.250000)".
std::string describe(const State& state) {
    // Indexed by the numeric value of the state's case, so the names must stay in the order of
    // that enumeration.
    static const char* names[] = {"downloading",  "retrying",   "failed", "checking",
                                  "notInstalled", "cancelling", "ready"};
    std::string text = names[static_cast<int>(state.kind())];
    if (state.progress()) text += "(" + std::to_string(*state.progress()) + ")";
    if (state.kind() == State::Case::retrying) text += "(" + std::to_string(state.attempt()) + ")";
    if (!state.message().empty()) text += " " + state.message();
    return text;
}

// Runs main-executor jobs until `done` holds; false after a wide timeout.
bool runUntil(ManualExecutor& executor, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        // The jobs run before the condition is asked, because conditions such as a finished task
        // come true through them. The deadline is looked at last, so a condition met on the final
        // turn still counts. The short sleep leaves the pool thread time to queue more.
        executor.runUntilIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Stands in for the model download, which needs a model hub: the test says what the operation
// reports and how it ends, one step at a time, on the pool thread the installer runs it on.
// Once its steps run out and the installation is cancelled, it stops as the download does at its
// next cancellation point: with CancellationError.
class ScriptedInstallOperation {
  public:
    GrammarModelInstaller::InstallOperation operation() {
        // The closure keeps a bare pointer to this script, so the script must outlive the calls
        // made through it.
        return [this](const NativeGrammarModel&, const GrammarModelInstaller::ProgressCallback& onProgress,
                      const GrammarModelInstaller::RetryCallback& onRetry,
                      std::stop_token token) { body(onProgress, onRetry, std::move(token)); };
    }

    // Steps are queued and may be given before the operation is entered; fields that a kind does
    // not use are filled with zero or null.
    void progress(double value) { push({Step::progress, value, 0, nullptr}); }
    void retry(int attempt) { push({Step::retry, 0, attempt, nullptr}); }
    void succeed() { push({Step::succeed, 0, 0, nullptr}); }
    void fail(std::exception_ptr error) { push({Step::fail, 0, 0, std::move(error)}); }

    // Waits until the operation has run every step given so far.
    void waitTaken() {
        // A report counts as taken once its callback has returned, so whatever the callback queued
        // on the executor is there by then. The final steps count just before the operation
        // returns or throws, so this wait does not show that the task has ended. With no steps
        // given it returns at once.
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return taken_ == pushed_; }));
    }
    // Waits until the operation has been entered `count` times.
    void waitCalls(int count) {
        // The count runs over the script's whole life, so a second start has to wait for a higher
        // number.
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_ >= count; }));
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The callbacks of the latest call, to report late.
    GrammarModelInstaller::ProgressCallback lastProgress() const {
        // Returns a copy, so the test can call it without holding the mutex and can keep it after
        // a later call has replaced the stored one.
        std::lock_guard lock(mutex_);
        return lastProgress_;
    }
    GrammarModelInstaller::RetryCallback lastRetry() const {
        std::lock_guard lock(mutex_);
        return lastRetry_;
    }

  private:
    struct Step {
        enum Kind { progress, retry, succeed, fail } kind;
        double value;
        int attempt;
        std::exception_ptr error;
    };

    // One condition variable serves both the operation waiting for steps and the test waiting for
    // progress, so all waiters are woken.
    void push(Step step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        ++pushed_;
        changed_.notify_all();
    }

    // Plays the queued steps on the pool thread until one of them ends the call or a stop finds
    // the queue empty. Callbacks run without the mutex held, so the test can go on adding steps
    // meanwhile.
    void body(const GrammarModelInstaller::ProgressCallback& onProgress,
              const GrammarModelInstaller::RetryCallback& onRetry, std::stop_token token) {
        {
            // The counter and the callbacks change under one lock, so a test released by waitCalls
            // also sees the callbacks of that call.
            std::lock_guard lock(mutex_);
            ++calls_;
            lastProgress_ = onProgress;
            lastRetry_ = onRetry;
            changed_.notify_all();
        }
        // The wait below does not watch the stop token, so a stop has to wake it. Taking the mutex
        // before notifying keeps the wake-up from falling between the check of the condition and
        // the sleep, where it would be lost. If the stop came earlier, this callback runs right
        // here in the constructor, which is why the block above must have released the mutex.
        std::stop_callback wake(token, [this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
        for (;;) {
            Step step;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !steps_.empty() || token.stop_requested(); });
                // Queued steps go before a stop: after progress, succeed and a cancel, both steps
                // still run and the call ends as a success. Only an empty queue turns the stop
                // into a CancellationError.
                if (steps_.empty()) throw CancellationError();
                step = steps_.front();
                steps_.pop_front();
            }
            const auto taken = [&] {
                std::lock_guard lock(mutex_);
                ++taken_;
                changed_.notify_all();
            };
            switch (step.kind) {
            case Step::progress:
                onProgress(step.value);
                break;
            case Step::retry:
                onRetry(step.attempt);
                break;
            case Step::succeed:
                // Counted here because the return skips the call after the switch; otherwise
                // waitTaken would run into its timeout. The fail step does the same before it
                // throws.
                taken();
                return;
            case Step::fail:
                taken();
                std::rethrow_exception(step.error);
            }
            taken();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;
    // Neither counter is reset between calls, so waitTaken compares totals over all attempts of a
    // test.
    int pushed_ = 0;
    int taken_ = 0;
    int calls_ = 0;
    GrammarModelInstaller::ProgressCallback lastProgress_;
    GrammarModelInstaller::RetryCallback lastRetry_;
};

// A legal folder with the cleanup documents, for the real agreement gate.
struct CleanupLegal {
    // Writes four short texts and a manifest whose digests are computed from those same texts, so
    // document and digest agree. The store is constructed before the body writes these files and
    // is given only their paths.
    explicit CleanupLegal(const fs::path& root) : store(root / "Legal", root / "records") {
        nlohmann::ordered_json documents = nlohmann::ordered_json::array();
        // The loop variable is a std::string because the literals could not be joined with +
        // otherwise.
        for (const std::string id : {"gemma-terms", "gemma-prohibited-use", "vell-cleanup", "gemma-notice"}) {
            const std::string text = "The text of " + id + ".\n";
            writeFile(root / "Legal" / (id + ".txt"), text);
            documents.push_back({{"id", id},
                                 {"title", "Title of " + id},
                                 {"version", "1"},
                                 {"effectiveDate", "1 March 2025"},
                                 {"filename", id + ".txt"},
                                 {"sha256", test::sha256Hex(text)},
                                 {"approved", true}});
        }
        writeFile(
            root / "Legal" / "manifest.json",
            nlohmann::ordered_json{{"schemaVersion", 1}, {"releaseApproved", true}, {"documents", documents}}
                .dump());
    }
    // Records an acceptance covering the whole list of cleanup documents. Before this call the
    // gate refuses the download.
    void accept() const {
        store.record({{VellLegalRecord::Event::cleanupAccepted,
                       std::vector<std::string>(VellLegalStore::cleanupIDs.begin(),
                                                VellLegalStore::cleanupIDs.end())}},
                     "Agree & Download", "1", std::nullopt, std::nullopt, 1);
    }
    VellLegalStore store;
};

// The size of 1000 bytes makes shares easy to read: a partial file of 250 bytes is 0.25. The
// digest is mere filler, as the scripted operation does not verify a file.
NativeGrammarModel smallModel() {
    return NativeGrammarModel{"light-cleanup",
                              "vell-test/cleanup-GGUF",
                              "0123456789abcdef0123456789abcdef01234567",
                              "cleanup-Q4_K_M.gguf",
                              "Light Cleanup",
                              1,
                              1000,
                              std::string(64, 'a')};
}

class GrammarInstallerTest : public ::testing::Test {
  protected:
    void SetUp() override { resetGrammarDirectory(); }

    // Builds an installer whose download, gate and installation check are all in the test's hands.
    // A gate passed in replaces the counting one, so gateCalls stays at 0 in that case.
    std::shared_ptr<GrammarModelInstaller> make(GrammarModelInstaller::PrepareDownload gate = {}) {
        GrammarModelInstaller::Operations operations;
        operations.install = script.operation();
        operations.prepareDownload = gate ? std::move(gate) : [this] {
            ++gateCalls;
            if (gateError) std::rethrow_exception(gateError);
        };
        // Reads the flag anew at each check, so a test can change the outcome while an
        // installation is running.
        operations.installationCheck = [this] { return installed; };
        auto installer = GrammarModelInstaller::create(model, executor, std::move(operations));
        // Set after creation, so the state found by the constructor is not recorded. The closure
        // takes a raw pointer because a shared one, stored inside the installer itself, would keep
        // it alive forever and break the lifetime tests.
        installer->onChange = [this, raw = installer.get()] { changes.push_back(raw->state()); };
        return installer;
    }

    // Starts and waits until the operation has been entered.
    void startRunning(GrammarModelInstaller& installer) {
        // The count is taken before the start so that this also works for a second or third
        // attempt. The executor has to run in between, since start() only queues the task.
        const int before = script.calls();
        installer.start();
        executor.runUntilIdle();
        script.waitCalls(before + 1);
    }
    // Lets the reports given so far reach the installer.
    void deliver() {
        // The order matters: first the pool thread finishes its callbacks, then the jobs they
        // queued run. The other way round, a report could still be missing when the state is
        // checked.
        script.waitTaken();
        executor.runUntilIdle();
    }
    void waitEnded(GrammarModelInstaller& installer) {
        // The installer drops its task when the attempt is over, which makes an empty task the
        // sign of the end.
        ASSERT_TRUE(runUntil(executor, [&] { return !installer.task(); }));
    }
    void writePartial(std::size_t bytes) {
        writeFile(grammarDirectory() / (model.filename + ".part"), std::string(bytes, 'x'));
    }

    ManualExecutor executor;
    ScriptedInstallOperation script;
    NativeGrammarModel model = smallModel();
    int gateCalls = 0;
    // Null lets the default gate pass.
    std::exception_ptr gateError;
    bool installed = false;
    std::vector<State> changes;
};

TEST(GrammarInstallerStateTest, StatesAreEqualByCaseAndPayload) {
    EXPECT_EQ(State::downloading(0.5), State::downloading(0.5));
    EXPECT_NE(State::downloading(0.5), State::downloading(0.25));
    EXPECT_NE(State::retrying(2), State::retrying(3));
    EXPECT_EQ(State::failed("x", std::nullopt), State::failed("x", std::nullopt));
    EXPECT_NE(State::failed("x", std::nullopt), State::failed("x", 0.0)) << "absent equals only absent";
    EXPECT_NE(State::failed("x", 0.0), State::failed("y", 0.0));
    EXPECT_NE(State::ready(), State::notInstalled());
}

// The check happens inside create(), so the first state a caller can see is already ready or
// notInstalled.
TEST_F(GrammarInstallerTest, TheConstructorChecksOnceSoCheckingIsNeverSeen) {
    for (const bool present : {true, false}) {
        installed = present;
        auto installer = make();
        EXPECT_EQ(installer->state(), present ? State::ready() : State::notInstalled());
        EXPECT_FALSE(installer->task());
        EXPECT_FALSE(installer->attemptID());
    }
}

// The ready state stops start() before the gate, so no agreement is asked for and no state change
// is announced.
TEST_F(GrammarInstallerTest, StartWhileReadyConsultsNothingAndStartsNothing) {
    installed = true;
    auto installer = make();
    installer->start();
    executor.runUntilIdle();
    EXPECT_EQ(gateCalls, 0);
    EXPECT_FALSE(installer->task());
    EXPECT_EQ(script.calls(), 0);
    EXPECT_TRUE(changes.empty());
}

TEST_F(GrammarInstallerTest, AnInstallShowsThePartialShareThenClampedReportsThenReady) {
    writePartial(250);
    auto installer = make();
    installer->start();
    EXPECT_EQ(installer->state(), State::downloading(0.25)) << "at once, before the task runs";
    ASSERT_TRUE(installer->task());
    ASSERT_TRUE(installer->attemptID());
    executor.runUntilIdle();
    // startRunning is not used here because the state had to be checked between start() and the
    // first executor run.
    script.waitCalls(1);

    struct Case {
        double report;
        State expected;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // The rows build on each other. Finite values are clamped, so -0.5 becomes 0.0 and 1.0 becomes
    // 0.99, and positive infinity also ends at 0.99. Negative infinity and NaN are dropped, so
    // both rows still expect the 0.7 of the row before them. Going from 0.99 to 0.7 shows that a
    // lower report is accepted.
    for (const Case& c : {Case{0.42, State::downloading(0.42)}, Case{-0.5, State::downloading(0.0)},
                          Case{0.6, State::downloading(0.6)}, Case{1.0, State::downloading(0.99)},
                          Case{infinity, State::downloading(0.99)}, Case{0.7, State::downloading(0.7)},
                          Case{-infinity, State::downloading(0.7)},
                          Case{std::numeric_limits<double>::quiet_NaN(), State::downloading(0.7)}}) {
        SCOPED_TRACE(c.report);
        script.progress(c.report);
        deliver();
        EXPECT_EQ(installer->state(), c.expected) << describe(installer->state());
    }
    // Both reports are delivered in one go, and the retry, being the later one, decides the state.
    script.progress(0.0);
    script.retry(2);
    deliver();
    EXPECT_EQ(installer->state(), State::retrying(2));
    script.progress(0.3);
    deliver();
    EXPECT_EQ(installer->state(), State::downloading(0.3)) << "a retrying state takes progress again";
    script.succeed();
    waitEnded(*installer);
    EXPECT_EQ(installer->state(), State::ready());
    EXPECT_FALSE(installer->attemptID());
    EXPECT_EQ(gateCalls, 1);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.front(), State::downloading(0.25));
    EXPECT_EQ(changes.back(), State::ready());

    // A report that arrives after ready changes nothing.
    const std::size_t seen = changes.size();
    script.lastProgress()(0.5);
    script.lastRetry()(3);
    executor.runUntilIdle();
    EXPECT_EQ(installer->state(), State::ready());
    EXPECT_EQ(changes.size(), seen);
}

TEST_F(GrammarInstallerTest, StartWhileRunningOrCancellingDoesNothing) {
    auto installer = make();
    startRunning(*installer);
    const auto attempt = installer->attemptID();
    installer->start();
    EXPECT_EQ(gateCalls, 1);
    EXPECT_EQ(installer->attemptID(), attempt);
    // The script has no steps left, so this cancel makes the operation throw CancellationError.
    installer->cancel();
    EXPECT_EQ(installer->state(), State::cancelling());
    installer->start();
    EXPECT_EQ(gateCalls, 1);
    EXPECT_EQ(installer->state(), State::cancelling());
    waitEnded(*installer);
    EXPECT_EQ(installer->state(), State::notInstalled());
    EXPECT_EQ(script.calls(), 1);
    // Ended: a new start runs the gate again under a new attempt.
    startRunning(*installer);
    EXPECT_EQ(gateCalls, 2);
    EXPECT_NE(installer->attemptID(), attempt);
    script.succeed();
    waitEnded(*installer);
}

// The refusal happens inside start() itself: the state is failed before the executor runs, and
// there is neither a task nor an attempt. After acceptance the same installer can start, and the
// gate has placed the documents in the grammar folder before the download succeeds.
TEST_F(GrammarInstallerTest, TheAgreementGateRefusesUntilAcceptedThenDeliversTheDocuments) {
    test::TemporaryFolder folder;
    CleanupLegal legal(folder.path());
    auto installer = make(GrammarModelInstaller::cleanupAgreementGate(legal.store, grammarDirectory()));
    installer->start();
    EXPECT_EQ(installer->state(),
              State::failed("Review and accept the Light Cleanup agreement before downloading this model.",
                            std::nullopt));
    EXPECT_FALSE(installer->task());
    EXPECT_FALSE(installer->attemptID());
    executor.runUntilIdle();
    EXPECT_EQ(script.calls(), 0) << "nothing is downloaded";
    EXPECT_FALSE(fs::exists(grammarDirectory() / "vell-cleanup.txt"));

    legal.accept();
    startRunning(*installer);
    EXPECT_EQ(installer->state(), State::downloading(0.0));
    // The document with the id gemma-notice arrives under the name Notice.txt; the other three
    // keep their id as the file name.
    for (const char* name : {"gemma-terms.txt", "gemma-prohibited-use.txt", "vell-cleanup.txt", "Notice.txt"})
        EXPECT_TRUE(fs::exists(grammarDirectory() / name)) << name;
    script.succeed();
    waitEnded(*installer);
    EXPECT_EQ(installer->state(), State::ready());
}

TEST_F(GrammarInstallerTest, AGateErrorBecomesTheFailureSentenceWithoutProgress) {
    gateError = std::make_exception_ptr(VellLegalError::unavailable());
    // Half of the model is on disk, yet the failure carries no share. A failure of the download
    // itself does carry one, as a later test shows.
    writePartial(500);
    auto installer = make();
    installer->start();
    EXPECT_EQ(installer->state(), State::failed(VellLegalError::unavailable().what(), std::nullopt));
    EXPECT_FALSE(installer->task());
}

// With no task to stop, the state does not pass through cancelling and onChange is not called.
TEST_F(GrammarInstallerTest, ACancelWithoutATaskChangesNothing) {
    auto installer = make();
    installer->cancel();
    EXPECT_EQ(installer->state(), State::notInstalled());
    EXPECT_TRUE(changes.empty());
}

// In all rows the expected state follows installedAtEnd: ready if true, notInstalled if false. How
// the operation ended, even with "disk full" after a cancel, makes no difference.
TEST_F(GrammarInstallerTest, HowACancelledInstallationEndsDependsOnlyOnTheInstallationCheck) {
    struct Case {
        const char* name;
        bool installedAtEnd;
        bool cancel;
        std::function<void(ScriptedInstallOperation&)> end;
        State expected;
    };
    const std::vector<Case> cases = {
        // The receipt is written; the cancel arrives before the task ends.
        {"after the commit", true, true, [](auto& op) { op.succeed(); }, State::ready()},
        // The hashing notices the cancel.
        {"during the hash", false, true, [](auto&) {}, State::notInstalled()},
        {"during the hash over an earlier install", true, true, [](auto&) {}, State::ready()},
        {"transfer aborted", false, false,
         [](auto& op) {
             // libcurl reports this code when a callback stopped the transfer. It counts as a
             // cancellation even though the row does not call cancel().
             op.fail(std::make_exception_ptr(DownloadTransportError(CURLE_ABORTED_BY_CALLBACK, "aborted")));
         },
         State::notInstalled()},
        {"cancellation error", true, false,
         [](auto& op) { op.fail(std::make_exception_ptr(CancellationError())); }, State::ready()},
        {"another error after a cancel", false, true,
         [](auto& op) { op.fail(std::make_exception_ptr(std::runtime_error("disk full"))); },
         State::notInstalled()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be false before make(), or the row would begin in the ready state and start() would
        // do nothing. The row's own value is set only once the operation runs, so it is what the
        // check at the end finds.
        installed = false;
        changes.clear();
        auto installer = make();
        startRunning(*installer);
        installed = c.installedAtEnd;
        c.end(script);
        if (c.cancel) {
            // The step is taken before the cancel, but the executor is not run in between. The
            // installer therefore has not yet learned of the end, still has its task and goes to
            // cancelling.
            script.waitTaken();
            installer->cancel();
            EXPECT_EQ(installer->state(), State::cancelling());
        }
        waitEnded(*installer);
        EXPECT_EQ(installer->state(), c.expected) << describe(installer->state());
        EXPECT_FALSE(installer->attemptID());
        for (const State& state : changes)
            EXPECT_NE(state.kind(), State::Case::failed) << "a cancellation is no failure";
    }
}

// The partial file is written only after the start, so the 0.5 in the failure shows that the share
// is read when the attempt fails. The next start reads it again and begins at 0.5 instead of 0.0.
TEST_F(GrammarInstallerTest, AFailureKeepsThePartialShareAndANewStartResumesFromIt) {
    auto installer = make();
    startRunning(*installer);
    writePartial(500);
    script.fail(std::make_exception_ptr(GrammarModelDownload::DownloadError::retriesExhausted()));
    waitEnded(*installer);
    EXPECT_EQ(installer->state(),
              State::failed(GrammarModelDownload::DownloadError::retriesExhausted().what(), 0.5));
    // A retry report after the failure is ignored.
    script.lastRetry()(2);
    executor.runUntilIdle();
    EXPECT_EQ(installer->state().kind(), State::Case::failed);

    startRunning(*installer);
    EXPECT_EQ(gateCalls, 2);
    EXPECT_EQ(changes.back(), State::downloading(0.5));
    script.succeed();
    waitEnded(*installer);
    EXPECT_EQ(installer->state(), State::ready());
}

TEST_F(GrammarInstallerTest, ReportsWhileCancellingAreIgnoredUntilTheTaskEnds) {
    auto installer = make();
    startRunning(*installer);
    // Reports made before the cancel that reach the main thread after it.
    script.retry(2);
    script.progress(0.4);
    // Both callbacks have returned and their jobs wait in the executor, which is not run before
    // the cancel. They therefore reach an installer that is already cancelling.
    script.waitTaken();
    installer->cancel();
    waitEnded(*installer);
    EXPECT_EQ(installer->state(), State::notInstalled());
    // The exact list proves that neither retrying(2) nor downloading(0.4) appeared, not even
    // briefly.
    EXPECT_EQ(changes,
              (std::vector<State>{State::downloading(0.0), State::cancelling(), State::notInstalled()}));
}

TEST_F(GrammarInstallerTest, ALateReportOfAnEarlierAttemptIsIgnored) {
    auto installer = make();
    startRunning(*installer);
    script.fail(std::make_exception_ptr(std::runtime_error("The model download failed: reset")));
    waitEnded(*installer);
    // Copied before the second start, because entering the operation again replaces the stored
    // callbacks.
    const auto earlierProgress = script.lastProgress();
    const auto earlierRetry = script.lastRetry();

    startRunning(*installer);
    // The second attempt is in the downloading state, which would accept 0.7 from its own
    // callback. The state alone could not turn this report away, so reports have to be tied to
    // their attempt.
    earlierProgress(0.7);
    earlierRetry(3);
    executor.runUntilIdle();
    EXPECT_EQ(installer->state(), State::downloading(0.0));
    script.progress(0.3);
    deliver();
    EXPECT_EQ(installer->state(), State::downloading(0.3));
    script.succeed();
    waitEnded(*installer);
}

// start() has only queued the task here, so releasing the last shared pointer destroys the
// installer at once.
TEST_F(GrammarInstallerTest, AnInstallerGoneBeforeItsTaskBeginsEndsTheTaskAtOnce) {
    auto installer = make();
    installer->start();
    std::weak_ptr<GrammarModelInstaller> weak = installer;
    installer.reset();
    EXPECT_TRUE(weak.expired()) << "the task holds it weakly until it begins";
    executor.runUntilIdle();
    // Gives a wrongly started pool thread time to enter the operation, so that the zero below
    // means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    executor.runUntilIdle();
    EXPECT_EQ(script.calls(), 0);
}

// Once begun, the task holds the installer strongly and lets go when it ends. waitEnded cannot be
// used because it needs a reference to the installer, so the test watches the weak pointer
// instead.
TEST_F(GrammarInstallerTest, ARunningInstallationKeepsItsInstallerAlive) {
    auto installer = make();
    startRunning(*installer);
    std::weak_ptr<GrammarModelInstaller> weak = installer;
    installer.reset();
    EXPECT_FALSE(weak.expired());
    script.succeed();
    ASSERT_TRUE(runUntil(executor, [&] { return weak.expired(); }));
}

// The check keeps answering true throughout, yet start() goes ahead after the rejection: the
// current failed state decides, not a new look at the file. During a running installation the
// rejection is ignored.
TEST_F(GrammarInstallerTest, ARejectedModelFileFailsOnlyWhenNoInstallationRuns) {
    installed = true;
    auto installer = make();
    installer->rejectInstalledFile();
    EXPECT_EQ(installer->state(),
              State::failed(std::string(GrammarModelInstaller::rejectedFileMessage), std::nullopt));
    startRunning(*installer);
    installer->rejectInstalledFile();
    EXPECT_EQ(installer->state(), State::downloading(0.0));
    script.succeed();
    waitEnded(*installer);
    EXPECT_EQ(installer->state(), State::ready());
}

// The real download from the loopback hub.

class GrammarInstallerDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetGrammarDirectory();
        // libcurl takes proxies from these variables, and a proxy on the test machine would draw
        // the requests away from the loopback server.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        // Filled in here because the size and the digest come from the generated bytes, which the
        // finished download has to match.
        model = NativeGrammarModel{"light-cleanup",
                                   "vell-test/cleanup-GGUF",
                                   "0123456789abcdef0123456789abcdef01234567",
                                   "cleanup-Q4_K_M.gguf",
                                   "Light Cleanup",
                                   3,
                                   static_cast<std::int64_t>(bytes.size()),
                                   test::sha256Hex(bytes)};
        writeFile(servedFile(), bytes);
        const std::string hub(ModelHubConfiguration::builtIn().hubHost);
        server = std::make_unique<test::ModelHubTestServer>(folder / "served", folder / "certificates",
                                                            std::vector<std::string>{hub});
        // In libcurl's connect-to form the empty host and port match any request, so connections
        // go to the loopback port while the URL keeps the hub's host name. The authority file set
        // next lets the test server's certificate be verified.
        configuration.connectEntries = {"::127.0.0.1:" + std::to_string(server->port())};
        configuration.certificateAuthorityFile = server->certificateAuthority();
        // Records the requested wait instead of sleeping, so the retry test loses no time, and
        // still ends with CancellationError if a stop was requested.
        configuration.waitBetweenAttempts = [this](std::chrono::seconds wait, std::stop_token token) {
            waits.push_back(wait);
            if (token.stop_requested()) throw CancellationError();
        };
        legal.accept();
    }

    // Mirrors the path of the hub's address: repository, "resolve", revision, file name.
    fs::path servedFile() const {
        return folder / "served" / model.repository / "resolve" / model.revision / model.filename;
    }

    // Uses the real download and the real agreement gate. The installation check is left at its
    // default, so the outcome depends on what the download puts on disk.
    std::shared_ptr<GrammarModelInstaller> make() {
        GrammarModelInstaller::Operations operations;
        operations.install = GrammarModelInstaller::downloadOperation(std::nullopt, configuration);
        operations.prepareDownload =
            GrammarModelInstaller::cleanupAgreementGate(legal.store, grammarDirectory());
        auto installer = GrammarModelInstaller::create(model, executor, std::move(operations));
        installer->onChange = [this, raw = installer.get()] { changes.push_back(raw->state()); };
        return installer;
    }

    void installToTheEnd(GrammarModelInstaller& installer) {
        installer.start();
        ASSERT_TRUE(runUntil(executor, [&] { return !installer.task(); }));
    }

    // The downloading values between two positions of `changes` never fall.
    void expectRising(std::size_t from, std::size_t to) {
        // Compares positions from + 1 up to but not including `to` with their predecessors; equal
        // values pass. The state at `from` must hold a progress value itself, because it is read
        // without a check.
        for (std::size_t index = from + 1; index < to; ++index) {
            ASSERT_EQ(changes[index].kind(), State::Case::downloading) << describe(changes[index]);
            EXPECT_GE(*changes[index].progress(), *changes[index - 1].progress());
        }
    }

    // Declared first because the initializer of legal uses its path, and destroyed last, after the
    // server that serves files from it.
    test::TemporaryFolder folder;
    CleanupLegal legal{folder.path() / "legal"};
    std::string bytes = test::generatedBytes(3 * 1'048'576 + 4321, 11);
    NativeGrammarModel model;
    std::unique_ptr<test::ModelHubTestServer> server;
    GrammarDownloadConfiguration configuration;
    ManualExecutor executor;
    std::vector<State> changes;
    std::vector<std::chrono::seconds> waits;
};

TEST_F(GrammarInstallerDownloadTest, AWholeInstallShowsTheHeldShareThenRisingValuesThenReady) {
    const std::size_t held = 1'048'576;
    // A true beginning of the model, not filler, because the finished file is compared byte for
    // byte. It holds 1,048,576 of 3,150,049 bytes, so the first state shows about 0.333.
    writeFile(grammarDirectory() / (model.filename + ".part"), bytes.substr(0, held));
    auto installer = make();
    EXPECT_EQ(installer->state(), State::notInstalled());
    installToTheEnd(*installer);
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes.front(),
              State::downloading(static_cast<double>(held) / static_cast<double>(bytes.size())));
    EXPECT_EQ(changes.back(), State::ready());
    // The end is exclusive, which leaves out the final ready state.
    expectRising(0, changes.size() - 1);
    EXPECT_GT(changes.size(), 3u) << "progress came between the start and the end";
    EXPECT_TRUE(GrammarModelDownload::hasInstallationReceipt(model));
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(test::readFile(NativeModelLocation::grammarModelURL(model)), bytes);
}

TEST_F(GrammarInstallerDownloadTest, OneRetryShowsZeroThenTheNextAttemptThenResumedValues) {
    // The suffix is appended to the file name, as the / operator would make a child path instead.
    // The command makes the server break off an answer after about 400000 bytes.
    test::writeFile(fs::path(servedFile().native() + ".script"), "drop 400000\n");
    auto installer = make();
    installToTheEnd(*installer);
    std::string seen;
    for (const State& state : changes)
        seen += describe(state) + "\n";
    SCOPED_TRACE(seen);
    const auto retry = std::find(changes.begin(), changes.end(), State::retrying(2));
    ASSERT_NE(retry, changes.end());
    // The line after this reads the state just before the retry, which must exist.
    ASSERT_NE(retry, changes.begin());
    EXPECT_EQ(*(retry - 1), State::downloading(0.0));
    const std::size_t at = static_cast<std::size_t>(retry - changes.begin());
    // Stops before position at - 1, which holds the 0.0 shown ahead of the retry. That value is a
    // fall from the first attempt's last one and would break the rising order.
    expectRising(0, at - 1);
    ASSERT_GT(changes.size(), at + 2);
    EXPECT_EQ(changes.back(), State::ready());
    // The second attempt resumes from the partial file: its first value is past what the first
    // attempt had kept.
    ASSERT_EQ(changes[at + 1].kind(), State::Case::downloading);
    // 300000 of 3,150,049 bytes are about 0.095, a limit set below the drop at 400000 (about
    // 0.127). A second attempt that began from nothing could first report a smaller value.
    EXPECT_GT(*changes[at + 1].progress(), 300'000.0 / static_cast<double>(bytes.size()));
    // Begins at at + 2 because at + 1 follows the retrying state, which is not compared, and stops
    // before the final ready.
    for (std::size_t index = at + 2; index + 1 < changes.size(); ++index)
        EXPECT_GE(*changes[index].progress(), *changes[index - 1].progress());
    // Exactly one wait of one second was asked for, so there was a single retry.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1)}));
    EXPECT_TRUE(GrammarModelDownload::hasInstallationReceipt(model));
}

} // namespace
} // namespace vell
