// The recognition process session against real worker processes: ScriptedRecognitionWorker for a
// worker that misbehaves on cue, and the worker's own program on scripted runtimes
// (ScriptedRuntimeRecognitionWorker) for the real exchanges.

#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Base/MemoryPressureSource.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Recognition/RecognitionAudioSpool.hpp"
#include "Recognition/RecognitionProcessSession.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Support/VellSupportLog.hpp"

#include "VellNativeRecognitionWorker/RecognitionWorkerTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Action = RecognitionWorkerCommand::Action;
using Reason = RecognitionWorkerFailure::Case;
using test::TemporaryFolder;

// Also the value expected in the "model" field of a logged failure, because command() and make()
// are both given it.
constexpr const char* kParakeetIdentifier = "parakeet-tdt-0.6b-v2";
const std::string kScriptedIdentifier = std::string(VELL_TEST_BIN_DIR) + "/ScriptedRecognitionWorker";

// A reply line of the scripted worker: the command's session and request unless given.
std::string sessionReply(const std::string& kind, const std::string& extra = "", bool withRequest = true) {
    // The braces in {session} and {request} are placeholders that the scripted worker replaces
    // with the values of the command it has just read. A reply is therefore valid for whatever ids
    // the session generates. Captions pass withRequest as false, because a partial that names a
    // request is a protocol violation.
    return std::string(R"({"version":1,"session":"{session}")") +
           (withRequest ? R"(,"request":"{request}")" : "") + R"(,"kind":")" + kind + "\"" + extra + "}";
}

// A missing log file gives an empty list rather than an error, so a test can read "nothing was
// logged" from it.
std::vector<std::string> logLines(const fs::path& folder) {
    std::vector<std::string> lines;
    std::ifstream in(folder / "vell.log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Critical or normal pressure, as files a private pressure source reads.
class PressureFiles {
  public:
    // The comma expression writes both files before the source is constructed, so it finds them in
    // place from the start. This relies on pressure_ and meminfo_ being declared before source_,
    // since members are initialized in declaration order and set() uses both paths.
    explicit PressureFiles(const fs::path& folder)
        : pressure_(folder / "pressure"), meminfo_(folder / "meminfo"),
          source_((set(false), pressure_.native()), meminfo_.native(), std::chrono::milliseconds(50)) {}
    void set(bool critical) {
        test::writeFile(pressure_, critical ? "some avg10=60.00 avg60=0.00 avg300=0.00 total=1\n"
                                              "full avg10=30.00 avg60=0.00 avg300=0.00 total=1\n"
                                            : "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n"
                                              "full avg10=0.00 avg60=0.00 avg300=0.00 total=1\n");
        // Available memory stays at 900 of 1000 kB in both states, so the averages in the pressure
        // file are what tells critical from normal.
        test::writeFile(meminfo_, "MemTotal: 1000 kB\nMemAvailable: 900 kB\n");
    }
    MemoryPressureSource& source() { return source_; }

  private:
    fs::path pressure_;
    fs::path meminfo_;
    MemoryPressureSource source_;
};

// Builds sessions on a private folder, log and pressure source, so neither the machine's real
// memory state nor another test's log can affect the outcome. The folder is declared first because
// the other members use its path, and it is therefore destroyed last.
class RecognitionProcessSessionTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    fs::path logFolder = folder / "logs";
    std::shared_ptr<VellSupportLog> log = VellSupportLog::create(logFolder);
    std::unique_ptr<PressureFiles> pressure = std::make_unique<PressureFiles>(folder.path());
    // Shared: a session may be destroyed on its own queue after the test has ended.
    std::shared_ptr<std::atomic<int>> leaseReleases = std::make_shared<std::atomic<int>>(0);

    // Builds a session whose worker will play the given steps. The default limit of 1 << 40 bytes
    // is 1 TiB, far above what these scripts allocate, so the footprint limit plays no part unless
    // a test passes a smaller one.
    std::shared_ptr<RecognitionProcessSession>
    scripted(const nlohmann::json& steps, std::uint64_t limit = std::uint64_t{1} << 40,
             RecognitionProcessSession::PartialHandler onPartial = nullptr,
             RecognitionProcessSession::ProgressHandler onProgress = nullptr) {
        // The random name keeps the scripts of several sessions in one test apart. The command log
        // has a fixed name, so those sessions all append to the same file.
        const fs::path script = folder / ("script-" + Uuid::random().string() + ".json");
        test::writeFile(
            script, nlohmann::json{{"steps", steps}, {"commandLog", (folder / "commands").native()}}.dump());
        // The callback holds its own reference to the counter, so a release that comes after the
        // fixture is gone still has a live counter to increment.
        auto lease = std::make_shared<ModelAssetAccess::Lease>([releases = leaseReleases] { ++*releases; });
        return RecognitionProcessSession::make(std::move(lease), kScriptedIdentifier, {script.native()}, kParakeetIdentifier,
                                               folder / "model", limit, std::move(onPartial),
                                               std::move(onProgress), log, pressure->source());
    }

    // Takes the operation the session has at the time of the call. A command built before park()
    // and activate() would carry the old one, because activation changes it.
    RecognitionWorkerCommand command(const RecognitionProcessSession& session, Action action,
                                     std::string directory = "/models/parakeet") const {
        return RecognitionWorkerCommand(session.operation(), action, kParakeetIdentifier, std::move(directory));
    }
};

TEST_F(RecognitionProcessSessionTest, SendsACommandOf32767BytesAndRefusesOneByteMoreWithoutWritingIt) {
    for (const std::size_t size : {std::size_t{32'767}, std::size_t{32'768}}) {
        SCOPED_TRACE(size);
        // Sessions in this test share one command log. The line of 32,767 bytes accepted in the
        // first round would otherwise still be there when the second round checks that nothing was
        // written.
        fs::remove(folder / "commands");
        auto session = scripted({{{"lines", {sessionReply("ready")}}}});
        auto sent = command(*session, Action::prepare, "");
        // The command is first encoded with an empty directory to measure the rest of it. The
        // letter d needs no JSON escape, so each one adds exactly one byte and the total lands on
        // the wanted size, which the assertion below confirms.
        sent.directory = std::string(size - sent.encode().size(), 'd');
        ASSERT_EQ(sent.encode().size(), size);
        auto completion = session->exchange(sent, 30);
        if (size == 32'767) {
            EXPECT_EQ(completion.wait().kind, "ready");
            // The script has run out of steps, so the worker now stalls. An answered exchange
            // leaves the session open for the next command.
            EXPECT_FALSE(session->ended());
        } else {
            try {
                completion.wait();
                ADD_FAILURE() << "no failure";
            } catch (const RecognitionWorkerFailure& failure) {
                EXPECT_EQ(failure.errorCase(), Reason::protocolViolation);
            }
            // Refusing the command is not just a local error: the session keeps the violation as
            // its reason.
            EXPECT_EQ(session->storedFailure(), Reason::protocolViolation);
            ::usleep(200'000);
            // The pause before this gives a worker time to record a line if one had been sent. An
            // empty read therefore means that no command reached it.
            EXPECT_EQ(test::readFile(folder / "commands"), "");
        }
    }
}

TEST_F(RecognitionProcessSessionTest, AcceptsEventLinesOfUpTo262144Bytes) {
    // The length of the expanded reply with an empty text. The two placeholders take up 18
    // characters and become two UUIDs of 36 each, hence the 72. That makes 82 - 18 + 72 = 136
    // bytes, so a line of 262,144 bytes needs 262,008 letters of filling. The newline is not
    // counted.
    const std::size_t base =
        sessionReply("ready", R"(,"text":"")").size() - std::string("{session}{request}").size() + 72;
    for (const std::size_t size : {std::size_t{262'144}, std::size_t{262'145}}) {
        SCOPED_TRACE(size);
        // The worker expands the fill marker itself, which keeps the script small while the line
        // on the pipe has the full size.
        auto session = scripted(
            {{{"lines", {sessionReply("ready", R"(,"text":"{fill:)" + std::to_string(size - base) + R"(}")")}}}});
        auto completion = session->exchange(command(*session, Action::prepare), 30);
        if (size == 262'144) {
            EXPECT_EQ(completion.wait().text->size(), size - base);
        } else {
            try {
                completion.wait();
                ADD_FAILURE() << "no failure";
            } catch (const WorkerPipeIO::Failure& failure) {
                // The caller sees the pipe's own error, while the session stores the reason it
                // maps to. The two are checked separately for that reason.
                EXPECT_EQ(failure.errorCase(), WorkerPipeIO::FailureCase::oversized);
            }
            EXPECT_EQ(session->storedFailure(), Reason::protocolViolation);
        }
    }
}

TEST_F(RecognitionProcessSessionTest, JudgesEveryEventAndEndsWithTheReasonItsFailureMapsTo) {
    // One scripted exchange and everything it may leave behind: the answer or error, the stored
    // reason, the callbacks and the log line. A case with a terminal kind expects success and
    // leaves checkError empty, since it is not called then.
    struct Case {
        std::string name;
        Action action;
        nlohmann::json steps;
        // Outcome: a terminal kind, or the failure the caller sees and the stored reason.
        std::string terminal;
        // Takes the exception as a pointer because the expected types differ between cases. The
        // check rethrows it and catches the type it wants, and anything else derived from
        // std::exception is reported by its message.
        std::function<void(std::exception_ptr)> checkError;
        // Empty when the session must still be open without a reason.
        std::optional<Reason> stored;
        // Compared as a whole, so order and count matter and a skipped caption must not show up as
        // an empty string.
        std::vector<std::string> partials;
        std::vector<double> progress;
        std::string logReason; // empty: no failure line
        // The time limit of the exchange. The stall case lowers it to one second because it has to
        // run into the limit; in the other cases it should not be reached.
        double seconds = 30;
    };
    const auto failure = [](Reason expected) {
        return [expected](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const RecognitionWorkerFailure& failure) {
                EXPECT_EQ(failure.errorCase(), expected);
            } catch (const std::exception& other) {
                ADD_FAILURE() << "another error: " << other.what();
            }
        };
    };
    const auto speech = [](SpeechEngineError expected) {
        return [expected](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const SpeechEngineError& failure) {
                EXPECT_EQ(failure, expected);
            } catch (const std::exception& other) {
                ADD_FAILURE() << "another error: " << other.what();
            }
        };
    };
    const auto pipe = [](WorkerPipeIO::FailureCase expected) {
        return [expected](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const WorkerPipeIO::Failure& failure) {
                EXPECT_EQ(failure.errorCase(), expected);
            } catch (const std::exception& other) {
                ADD_FAILURE() << "another error: " << other.what();
            }
        };
    };
    // Checks the type alone, as the decoder's message is not part of what this test fixes.
    const auto undecodable = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const JsonDecodingError&) {
        } catch (const std::exception& other) {
            ADD_FAILURE() << "another error: " << other.what();
        }
    };
    // Builds a script of a single step. With no lines and "stall", the worker reads the command
    // and then stays silent.
    const auto lines = [](std::vector<std::string> text, std::string then = "read") {
        return nlohmann::json::array({{{"lines", text}, {"then", then}}});
    };
    // The error the caller sees and the stored reason can differ: a worker that exits gives a
    // closed pipe but stores crashed, and a timeout stores unresponsive. Only a "failed" event
    // leaves a log line. An unfamiliar failureKind such as "odd" is logged as "unknown" instead of
    // being copied from the worker, while its text still reaches the caller. Progress of 1.5 is
    // reported as 1.0.
    const std::vector<Case> cases = {
        {"captions before the answer; one without text is skipped",
         Action::begin,
         lines({sessionReply("partial", R"(,"text":"hel")", false), sessionReply("partial", "", false),
                sessionReply("partial", R"(,"text":"hello")", false), sessionReply("ready")}),
         "ready",
         {},
         std::nullopt,
         {"hel", "hello"},
         {},
         ""},
        {"a caption with a request",
         Action::begin,
         lines({sessionReply("partial", R"(,"text":"x")")}),
         "",
         failure(Reason::protocolViolation),
         Reason::protocolViolation,
         {},
         {},
         ""},
        {"progress of an install, clamped",
         Action::install,
         lines({sessionReply("progress", R"(,"progress":0.25)"), sessionReply("progress", R"(,"progress":1.5)"),
                sessionReply("result", R"(,"directory":"/models/parakeet")")}),
         "result",
         {},
         std::nullopt,
         {},
         {0.25, 1.0},
         ""},
        {"progress answering validate",
         Action::validate,
         lines({sessionReply("progress", R"(,"progress":0.5)")}),
         "",
         failure(Reason::protocolViolation),
         Reason::protocolViolation,
         {},
         {},
         ""},
        {"another kind than the action's",
         Action::prepare,
         lines({sessionReply("accepted")}),
         "",
         failure(Reason::protocolViolation),
         Reason::protocolViolation,
         {},
         {},
         ""},
        {"version 2",
         Action::prepare,
         lines({R"({"version":2,"session":"{session}","request":"{request}","kind":"ready"})"}),
         "",
         failure(Reason::protocolViolation),
         Reason::protocolViolation,
         {},
         {},
         ""},
        {"another session",
         Action::prepare,
         lines(
             {R"({"version":1,"session":"6A1F8D3E-0000-4000-8000-000000000000","request":"{request}","kind":"ready"})"}),
         "",
         failure(Reason::protocolViolation),
         Reason::protocolViolation,
         {},
         {},
         ""},
        {"another request",
         Action::prepare,
         lines(
             {R"({"version":1,"session":"{session}","request":"6A1F8D3E-0000-4000-8000-000000000000","kind":"ready"})"}),
         "",
         failure(Reason::protocolViolation),
         Reason::protocolViolation,
         {},
         {},
         ""},
        {"not JSON",
         Action::prepare,
         lines({"ready"}),
         "",
         undecodable,
         Reason::protocolViolation,
         {},
         {},
         ""},
        {"failed without kind or text",
         Action::final,
         lines({sessionReply("failed")}),
         "",
         speech(SpeechEngineError::unrecognized("Local recognition failed. Try again.")),
         Reason::recognitionFailed,
         {},
         {},
         "unknown"},
        {"failed at run time",
         Action::final,
         lines({sessionReply("failed", R"(,"text":"The model broke.","failureKind":"runtime")")}),
         "",
         speech(SpeechEngineError::unavailable("The model broke.")),
         Reason::recognitionFailed,
         {},
         {},
         "runtime"},
        {"failed without speech",
         Action::final,
         lines({sessionReply("failed", R"(,"failureKind":"no-speech")")}),
         "",
         speech(SpeechEngineError::noSpeech()),
         Reason::recognitionFailed,
         {},
         {},
         "no-speech"},
        {"failed with an unknown kind",
         Action::final,
         lines({sessionReply("failed", R"(,"text":"Odd.","failureKind":"odd")")}),
         "",
         speech(SpeechEngineError::unavailable("Odd.")),
         Reason::recognitionFailed,
         {},
         {},
         "unknown"},
        {"a stall",
         Action::prepare,
         lines({}, "stall"),
         "",
         pipe(WorkerPipeIO::FailureCase::timedOut),
         Reason::unresponsive,
         {},
         {},
         "",
         1.0},
        {"an exit",
         Action::prepare,
         nlohmann::json::array({{{"then", "exit"}, {"status", 74}}}),
         "",
         pipe(WorkerPipeIO::FailureCase::closed),
         Reason::crashed,
         {},
         {},
         ""},
    };
    // A new session for each case, since a failure ends the one it happened in.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The callbacks run on another thread than the test, so what they collect is guarded.
        // These locals are declared before the session because its handlers refer to them.
        std::mutex mutex;
        std::vector<std::string> partials;
        std::vector<double> progress;
        auto session = scripted(
            testCase.steps, std::uint64_t{1} << 40,
            [&](const RecognitionResult& result) {
                std::lock_guard guard(mutex);
                EXPECT_FALSE(result.isFinal());
                partials.push_back(result.text());
            },
            [&](double value) {
                std::lock_guard guard(mutex);
                progress.push_back(value);
            });
        const auto sent = command(*session, testCase.action);
        auto completion = session->exchange(sent, testCase.seconds);
        if (!testCase.terminal.empty()) {
            const auto event = completion.wait();
            EXPECT_EQ(event.kind, testCase.terminal);
            // The answer must belong to this very command, not just have the right kind.
            EXPECT_EQ(event.request, sent.request);
            EXPECT_FALSE(session->ended());
        } else {
            std::exception_ptr error;
            try {
                completion.wait();
            } catch (...) {
                // Catches everything, so that an unexpected type is judged by checkError instead
                // of ending the loop.
                error = std::current_exception();
            }
            // Must be an assertion that stops the test, because rethrowing a null exception
            // pointer is undefined.
            ASSERT_TRUE(error);
            testCase.checkError(error);
            EXPECT_TRUE(session->ended());
        }
        EXPECT_EQ(session->storedFailure(), testCase.stored);
        {
            std::lock_guard guard(mutex);
            EXPECT_EQ(partials, testCase.partials);
            EXPECT_EQ(progress, testCase.progress);
        }
        log->ensureDirectory();
        const auto written = logLines(logFolder);
        // Only the newest line counts. The log file is removed after a logged failure, so a record
        // from one case cannot be taken for that of the next.
        const bool logged =
            !written.empty() && written.back().find("recognition_request_failed") != std::string::npos;
        EXPECT_EQ(logged, !testCase.logReason.empty());
        if (logged) {
            // Parsing proves that the line is whole JSON, and dumping it again gives a compact
            // form in which the reason can be found as plain text wherever it is nested.
            const auto record = nlohmann::json::parse(written.back());
            EXPECT_EQ(record.dump().find("\"reason\":\"" + testCase.logReason + "\"") != std::string::npos,
                      true)
                << written.back();
            // The phase can be fixed here because the cases that expect a log line all send the
            // final action.
            EXPECT_NE(written.back().find("\"phase\":\"final\""), std::string::npos) << written.back();
            EXPECT_NE(written.back().find(std::string("\"model\":\"") + kParakeetIdentifier + "\""), std::string::npos);
            fs::remove(logFolder / "vell.log");
        }
    }
}

TEST_F(RecognitionProcessSessionTest, TheFirstReasonWinsAndOnlyTheAcceptedOperationCanEndTheSession) {
    {
        auto session = scripted(nlohmann::json::array());
        // Ending without a reason leaves the place for one open. The later cancelled therefore
        // still gets stored, and memoryLimit after it is ignored: the first actual reason wins,
        // not the first call.
        session->end(std::nullopt);
        EXPECT_TRUE(session->ended());
        EXPECT_EQ(session->storedFailure(), std::nullopt);
        session->end(Reason::cancelled);
        session->end(Reason::memoryLimit);
        EXPECT_EQ(session->storedFailure(), Reason::cancelled);
        EXPECT_FALSE(session->activate(nullptr, nullptr)); // ended
    }
    {
        auto session = scripted(nlohmann::json::array());
        const Uuid first = session->operation();
        EXPECT_FALSE(session->activate(nullptr, nullptr)); // not parked
        // An end that names an operation counts only if that is the one the session currently
        // accepts. A random id changes nothing.
        session->end(Reason::cancelled, Uuid::random());
        EXPECT_FALSE(session->ended());
        session->park();
        // While the session is parked, even the operation it had before is no longer accepted, so
        // a late cancel cannot end a session that waits for reuse.
        session->end(Reason::cancelled, first);
        EXPECT_FALSE(session->ended());
        EXPECT_TRUE(session->activate(nullptr, nullptr));
        const Uuid second = session->operation();
        EXPECT_NE(second, first);
        // Activation gave the session a new operation. A cancel meant for the first use must not
        // end the second.
        session->end(Reason::cancelled, first);
        EXPECT_FALSE(session->ended());
        session->end(Reason::cancelled, second);
        EXPECT_TRUE(session->ended());
        EXPECT_EQ(session->storedFailure(), Reason::cancelled);
    }
}

// The caption callback is held open while the session is ended, which keeps the exchange running
// after its worker is dead. Quiescence has to wait for both.
TEST_F(RecognitionProcessSessionTest, BecomesQuiescentOnlyAfterTheExchangeItEndedHasReturned) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    auto session = scripted(
        nlohmann::json::array({{{"lines", {sessionReply("partial", R"(,"text":"hi")", false)}}, {"then", "stall"}}}),
        std::uint64_t{1} << 40, [&](const RecognitionResult&) {
            // The wait gives up the mutex, so the test can see entered and later set release while
            // this callback is still blocked.
            std::unique_lock guard(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        });
    auto completion = session->exchange(command(*session, Action::begin), 60);
    {
        std::unique_lock guard(mutex);
        // Makes sure the exchange is inside the callback before the session is ended. Otherwise
        // the end could come before the caption and there would be nothing to hold.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return entered; }));
    }
    session->end(Reason::cancelled);
    // The process can still be reached after the end, which lets the test show that the worker has
    // exited while the session is not yet quiescent.
    const auto process = session->process();
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->waitForExit(uptimeNow() + 30));
    ::usleep(200'000);
    EXPECT_FALSE(session->quiescent()); // the exchange still runs the caption callback
    {
        // Setting release under the mutex keeps the callback from missing the wakeup between
        // testing the flag and going to sleep.
        std::lock_guard guard(mutex);
        release = true;
    }
    changed.notify_all();
    // The next read finds the killed worker's pipe closed.
    EXPECT_THROW(completion.wait(), WorkerPipeIO::Failure);
    const double giveUp = uptimeNow() + 30;
    // Polled with a limit, because the caller can receive the failure slightly before the exchange
    // has fully returned.
    while (!session->quiescent() && uptimeNow() < giveUp)
        ::usleep(10'000);
    EXPECT_TRUE(session->quiescent());
    EXPECT_EQ(session->storedFailure(), Reason::cancelled);
    // The worker's end released the model folder.
    EXPECT_GE(leaseReleases->load(), 1);
}

TEST_F(RecognitionProcessSessionTest,
       AWorkerOverItsFootprintLimitEndsWithMemoryLimitThoughTheReadSeesAClosedPipe) {
    // 128 MiB against the 200 MiB the worker fills. It writes to the whole block, since untouched
    // memory would not count towards its footprint.
    const std::uint64_t limit = 128ull << 20;
    auto session = scripted(nlohmann::json::array({{{"allocateMiB", 200}, {"then", "stall"}}}), limit);
    auto completion = session->exchange(command(*session, Action::prepare), 60);
    try {
        completion.wait();
        ADD_FAILURE() << "no failure";
    } catch (const WorkerPipeIO::Failure& failure) {
        EXPECT_EQ(failure.errorCase(), WorkerPipeIO::FailureCase::closed);
    }
    // A closed pipe alone would be stored as crashed, as in the case of the worker that exits. The
    // memory limit must therefore be recorded before the failed read is judged.
    EXPECT_EQ(session->storedFailure(), Reason::memoryLimit);
    EXPECT_GT(session->peakFootprint(), limit);
}

TEST_F(RecognitionProcessSessionTest, CriticalMemoryPressureEndsTheSession) {
    auto session = scripted(nlohmann::json::array({{{"then", "stall"}}}));
    auto completion = session->exchange(command(*session, Action::prepare), 60);
    ::usleep(300'000);
    // Under normal pressure the stalled worker is left alone, so the end that follows can be put
    // down to the change of the file.
    EXPECT_FALSE(session->ended());
    pressure->set(true);
    EXPECT_THROW(completion.wait(), WorkerPipeIO::Failure);
    // Tells this end from a timeout, which would also throw a pipe failure but store unresponsive.
    EXPECT_EQ(session->storedFailure(), Reason::criticalMemory);
}

TEST_F(RecognitionProcessSessionTest, AnExchangeOnAnEndedSessionIsCancelledAndLaunchesNothing) {
    auto session = scripted(nlohmann::json::array());
    session->end(Reason::preempted);
    // The exchange fails with a cancellation, not a pipe failure, as no pipe was ever opened. The
    // earlier reason stays in place.
    EXPECT_THROW(session->exchange(command(*session, Action::prepare), 30).wait(), CancellationError);
    EXPECT_FALSE(session->process());
    EXPECT_EQ(session->storedFailure(), Reason::preempted);
}

TEST_F(RecognitionProcessSessionTest, ServesTheWorkersOwnLoopPrepareCaptionsAndAFinalThroughASpool) {
    // The worker's program on scripted runtimes, with generated model folders.
    const fs::path model = folder / "model";
    // The returned entries describe the files as generated. They, not the list passed in, go into
    // the runtime script, so the sizes and hashes given to the worker match what is on disk.
    const auto detector =
        test::generatePinnedFiles(folder / "detector", {{"model.bin", 0, "", std::nullopt}});
    const auto parakeet =
        test::generatePinnedFiles(model, {{"Encoder.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                          {"parakeet_vocab.json", 0, "", std::nullopt}});
    const auto pinned = [](const std::vector<PinnedModelFile>& files) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& file : files)
            list.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
        return list;
    };
    const fs::path script = folder / "runtime.json";
    test::writeFile(script, nlohmann::json{{"detectorDirectory", (folder / "detector").native()},
                                           {"detectorFiles", pinned(detector)},
                                           {"parakeetFiles", pinned(parakeet)},
                                           {"parakeetText", "hello world"}}
                                .dump());
    std::mutex mutex;
    std::vector<std::string> partials;
    auto lease = std::make_shared<ModelAssetAccess::Lease>([releases = leaseReleases] { ++*releases; });
    // Started through env, so the script reaches the worker without changing this process's
    // environment.
    auto session = RecognitionProcessSession::make(
        lease, "/usr/bin/env",
        {"VELL_SCRIPTED_RECOGNITION_RUNTIME=" + script.native(),
         std::string(VELL_TEST_BIN_DIR) + "/ScriptedRuntimeRecognitionWorker"},
        kParakeetIdentifier, model, std::uint64_t{1} << 40,
        [&](const RecognitionResult& partial) {
            std::lock_guard guard(mutex);
            partials.push_back(partial.text());
        },
        nullptr, log, pressure->source());
    // Sends one command and blocks until its answer, so the commands below reach the worker
    // strictly one after another. A failure is thrown out of the lambda and fails the test.
    const auto exchange = [&](Action action, std::optional<std::string> audio = std::nullopt,
                              std::optional<std::vector<std::uint8_t>> samples = std::nullopt) {
        return session
            ->exchange(RecognitionWorkerCommand(session->operation(), action, kParakeetIdentifier, model.native(),
                                                std::move(audio), std::move(samples)),
                       60)
            .wait();
    };
    // The order matters: prepare the model, begin an utterance, append audio to it, then ask for
    // the final text.
    EXPECT_EQ(exchange(Action::prepare).kind, "ready");
    EXPECT_EQ(exchange(Action::begin).kind, "ready");
    const auto speech = test::spokenPhrasePCM("hello world, this is a test", 0.2);
    const double giveUp = uptimeNow() + 60;
    // Keeps feeding audio until the first caption arrives or a minute has passed. Captions come
    // outside the answers to append, so the number of chunks needed is not fixed.
    for (std::size_t index = 0; uptimeNow() < giveUp; ++index) {
        {
            std::lock_guard guard(mutex);
            if (!partials.empty()) break;
        }
        // Walks through the speech in chunks of 16,384 bytes and wraps around so that a chunk
        // never runs past the end. With 50,000 bytes the modulus is 33,616 and the starts are 0,
        // 16,384, 32,768 and then 49,152 - 33,616 = 15,536. The speech must be longer than one
        // chunk, or the modulus is not usable. Clearing the lowest bit keeps the start on a
        // two-byte boundary.
        const std::size_t start = ((index * 16'384) % (speech.size() - 16'384)) & ~std::size_t{1};
        EXPECT_EQ(
            exchange(Action::append, std::nullopt,
                     std::vector<std::uint8_t>(speech.begin() + static_cast<std::ptrdiff_t>(start),
                                               speech.begin() + static_cast<std::ptrdiff_t>(start + 16'384)))
                .kind,
            "accepted");
        ::usleep(200'000);
    }
    {
        std::lock_guard guard(mutex);
        // Stops the test if the loop ran out of time, because front() on an empty vector is
        // undefined.
        ASSERT_FALSE(partials.empty());
        EXPECT_EQ(partials.front(), "hello world");
    }
    // The final audio goes through a file whose path is sent in the command, in contrast to the
    // samples that append carries inline. The spool stays in scope until the answer has come.
    RecognitionAudioSpool spool(speech, folder.path());
    const auto result = exchange(Action::final, spool.url().native());
    EXPECT_EQ(result.kind, "result");
    EXPECT_EQ(result.text, "hello world");
    // A result finishes the request, not the worker, which stays ready for more.
    EXPECT_TRUE(session->processRunning());
    session->end(std::nullopt);
    // Waits for the worker to exit, so it is no longer using the model folder when the fixture is
    // torn down.
    EXPECT_TRUE(session->process()->waitForExit(uptimeNow() + 30));
}

} // namespace
} // namespace vell
