#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/FileDescriptor.hpp"
#include "GeneratedGrammarModel.hpp"
#include "Legal/VellLegalStore.hpp"
#include "NativeGrammarRuntime.hpp"
#include "Protocols/NativeEnhancementRequest.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "VellNativeEnhancementWorker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;
using Command = NativeEnhancementRequest::Command;
using Outcome = GrammarCorrectionOutcome;
using test::GeneratedGrammarModel;
using test::TemporaryModelFolder;

const fs::path appDirectory = VELL_APP_DIR;
const fs::path workerPath = appDirectory / "bin" / "VellNativeEnhancementWorker";

// ggml's threads spin while they wait for each other; on a loaded machine many of them slow a
// model down a hundredfold. The worker inherits this mask: three processors give it one thread.
class FewProcessors : public ::testing::Environment {
  public:
    void SetUp() override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) {
            return;
        }
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 3; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &few);
                ++kept;
            }
        }
        sched_setaffinity(0, sizeof few, &few);
    }
};
const auto* const fewProcessors = ::testing::AddGlobalTestEnvironment(new FewProcessors);

std::string requestLine(Command command, const std::string& text, const fs::path& model, Uuid session,
                        Uuid request = Uuid::random(), std::int64_t version = 2) {
    return NativeEnhancementRequest(text, model, {"Quendle"}, command, version, session, request).encode();
}

// A home of its own (data folder, acceptance records), a generated model answering
// "i has a red car" with "I have a red car.", and the real worker program over real pipes.
class WorkerUnderTest {
  public:
    WorkerUnderTest() {
        GeneratedGrammarModel generated;
        generated.answer = {" I", " have", " a", " red", " car."};
        generated.write(model);
    }

    void start() {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view e = *entry;
            if (e.rfind("HOME=", 0) != 0 && e.rfind("XDG_", 0) != 0) {
                environment.emplace_back(e);
            }
        }
        environment.push_back("HOME=" + home.path().string());
        environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
        child = std::make_unique<ChildProcess>(
            ChildProcess::Options{workerPath.string(), {}, environment, true, true, {}});
        input = child->takeStandardInput();
        output = child->takeStandardOutput();
        WorkerPipeIO::configure(input.get());
        WorkerPipeIO::configure(output.get());
        reader.emplace(output.get());
    }

    void accept() const {
        VellLegalStore(appDirectory / "share" / "Legal", home / "data" / "com.vell.app" / "native" / "legal")
            .record({{VellLegalRecord::Event::cleanupAccepted,
                      {VellLegalStore::cleanupIDs.begin(), VellLegalStore::cleanupIDs.end()}}},
                    "Agree", "1.0", std::nullopt, std::nullopt, 800'000'000);
    }

    void send(const std::string& line) { WorkerPipeIO::write(line + "\n", input.get(), uptimeNow() + 10); }

    // The next response, or nothing when the worker closed its output.
    std::optional<NativeEnhancementResponse> response() {
        try {
            return NativeEnhancementResponse::decode(reader->readLine(uptimeNow() + 60, 1 << 20));
        } catch (const WorkerPipeIO::Failure& failure) {
            EXPECT_EQ(failure.errorCase(), WorkerPipeIO::Failure::Case::closed);
            return std::nullopt;
        }
    }

    int exitStatus() {
        const auto termination = child->waitForExit(uptimeNow() + 60);
        if (!termination || termination->reason != ChildProcess::Termination::Reason::exit) {
            ADD_FAILURE() << "the worker did not exit";
            return -1;
        }
        return termination->status;
    }

    TemporaryModelFolder home;
    fs::path model = home / "cleanup.gguf";
    std::unique_ptr<ChildProcess> child;
    FileDescriptor input;
    FileDescriptor output;
    std::optional<WorkerLineReader> reader;
};

TEST(EnhancementWorker, FaultsEndTheProcessWithTheirStatusAndWriteNothing) {
    const Uuid session = Uuid::random();
    struct Case {
        const char* name;
        bool accepted;
        std::vector<std::string> lines; // the last one ends the process
        bool closeInput;
        int answered;
        int status;
    };
    const fs::path model = "/nonexistent/cleanup.gguf";
    const std::string prepare = requestLine(Command::prepare, "", model, session);
    const std::vector<Case> cases = {
        {"version 1",
         true,
         {requestLine(Command::prepare, "", model, session, Uuid::random(), 1)},
         false,
         0,
         72},
        {"a second session",
         false,
         {prepare, requestLine(Command::prepare, "", model, Uuid::random())},
         false,
         1,
         72},
        {"not JSON", true, {"prepare please"}, false, 0, 75},
        {"a missing key", true, {R"({"version":2,"command":"prepare","text":""})"}, false, 0, 75},
        {"an unknown command",
         true,
         {R"({"session":")" + session.string() + R"(","request":")" + Uuid::random().string() +
          R"(","version":2,"command":"stop","text":"","modelPath":"","vocabulary":[]})"},
         false,
         0,
         75},
        {"a line of 65,537 bytes", true, {std::string(65'537, 'x')}, false, 0, 75},
        {"input closed", true, {prepare}, true, 1, 75},
        {"shutdown with accepted documents",
         true,
         {prepare, requestLine(Command::shutdown, "", model, session)},
         false,
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerUnderTest worker;
        if (c.accepted) {
            worker.accept();
        }
        worker.start();
        for (const auto& line : c.lines) {
            worker.send(line);
        }
        if (c.closeInput) {
            worker.input.reset();
        }
        int answered = 0;
        while (worker.response()) {
            ++answered;
        }
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(worker.exitStatus(), c.status);
    }
}

TEST(EnhancementWorker, WithoutAcceptedDocumentsEveryRequestIsUnavailableAndTheWorkerRunsOn) {
    WorkerUnderTest worker;
    worker.start();
    const Uuid session = Uuid::random();
    for (auto command : {Command::prepare, Command::shutdown, Command::correct}) {
        const Uuid request = Uuid::random();
        worker.send(requestLine(command, " i has a red car ", worker.model, session, request));
        const auto response = worker.response();
        ASSERT_TRUE(response) << rawValue(command);
        EXPECT_EQ(response->text, " i has a red car ");
        EXPECT_EQ(response->outcome, Outcome::unavailable);
        EXPECT_EQ(response->session, session);
        EXPECT_EQ(response->request, request);
        EXPECT_EQ(response->version, 2);
    }

    // An acceptance recorded while the worker runs applies to the next request.
    worker.accept();
    worker.send(requestLine(Command::prepare, "", worker.model, session));
    auto response = worker.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->text, "");
    EXPECT_EQ(response->outcome, Outcome::unchanged);

    // A second session ends the process before the legal gate is asked.
    worker.send(requestLine(Command::shutdown, "", worker.model, Uuid::random()));
    EXPECT_FALSE(worker.response());
    EXPECT_EQ(worker.exitStatus(), 72);
}

TEST(EnhancementWorker, AcceptedRequestsReachTheModel) {
    WorkerUnderTest worker;
    worker.accept();
    worker.start();
    const Uuid session = Uuid::random();

    Uuid request = Uuid::random();
    worker.send(requestLine(Command::prepare, "", worker.model, session, request));
    auto response = worker.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, NativeEnhancementResponse("", Outcome::unchanged, 2, session, request));

    request = Uuid::random();
    worker.send(requestLine(Command::correct, "\n i has a red car ", worker.model, session, request));
    response = worker.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(*response,
              NativeEnhancementResponse("I have a red car.", Outcome::applied, 2, session, request));

    // A request line of exactly 65,536 bytes is read whole (its padding is trimmed away).
    request = Uuid::random();
    std::string line = requestLine(Command::correct, "two words", worker.model, session, request);
    const auto at = line.find("two words") + std::strlen("two words");
    line.insert(at, std::string(65'536 - line.size(), ' '));
    ASSERT_EQ(line.size(), 65'536u);
    worker.send(line);
    response = worker.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, NativeEnhancementResponse("two words", Outcome::tooShort, 2, session, request));

    // Library output cannot reach the protocol stream: descriptor 1 is standard error's file.
    const auto link = [&](int fd) {
        return fs::read_symlink("/proc/" + std::to_string(worker.child->pid()) + "/fd/" + std::to_string(fd));
    };
    EXPECT_EQ(link(1), link(2));
    EXPECT_EQ(link(1).string().rfind("pipe:", 0), std::string::npos) << link(1);
}

TEST(EnhancementWorker, AModelWhoseVocabularyRepeatsATokenIsRefusedAndTheWorkerRunsOn) {
    WorkerUnderTest worker;
    GeneratedGrammarModel repeated;
    repeated.answer = {" I", " have", " a", " red", " car."};
    repeated.extraTokens = {"<end_of_turn>"};
    const fs::path broken = worker.home / "repeated.gguf";
    repeated.write(broken);
    worker.accept();
    worker.start();
    const Uuid session = Uuid::random();

    Uuid request = Uuid::random();
    worker.send(requestLine(Command::prepare, "", broken, session, request));
    auto response = worker.response();
    ASSERT_TRUE(response) << "the worker ended on the model";
    EXPECT_EQ(*response, NativeEnhancementResponse("", Outcome::failed, 2, session, request));

    request = Uuid::random();
    worker.send(requestLine(Command::correct, "i has a red car", broken, session, request));
    response = worker.response();
    ASSERT_TRUE(response) << "the worker ended on the model";
    EXPECT_EQ(*response, NativeEnhancementResponse("i has a red car", Outcome::failed, 2, session, request));

    request = Uuid::random();
    worker.send(requestLine(Command::correct, "i has a red car", worker.model, session, request));
    response = worker.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(*response,
              NativeEnhancementResponse("I have a red car.", Outcome::applied, 2, session, request));
}

// The loop in this process, with a short read allowance.
class LoopUnderTest {
  public:
    LoopUnderTest() {
        int fds[2];
        EXPECT_EQ(::pipe2(requests_, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        responseRead.reset(fds[0]);
        responseWrite.reset(fds[1]);
        requestRead.reset(requests_[0]);
        requestWrite.reset(requests_[1]);
        for (int fd : {requestRead.get(), responseWrite.get(), responseRead.get()}) {
            WorkerPipeIO::configure(fd);
        }
    }

    int run(double allowance) {
        NativeGrammarRuntime runtime(appDirectory / "lib");
        return VellNativeEnhancementWorker::run(requestRead.get(), responseWrite.get(), allowance, runtime,
                                                [] { return false; });
    }

    FileDescriptor requestRead, requestWrite, responseRead, responseWrite;

  private:
    int requests_[2] = {-1, -1};
};

TEST(EnhancementWorker, EveryReadHasItsOwnAllowance) {
    {
        LoopUnderTest silent;
        const double start = uptimeNow();
        EXPECT_EQ(silent.run(0.5), 75);
        EXPECT_GE(uptimeNow() - start, 0.5);
    }

    // A request every 0.3 s keeps a loop with 0.5 s per read alive for as long as they come.
    LoopUnderTest busy;
    const Uuid session = Uuid::random();
    std::thread client([&] {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            WorkerPipeIO::write(requestLine(Command::correct, "i has a red car", "/nonexistent", session) +
                                    "\n",
                                busy.requestWrite.get(), uptimeNow() + 5);
        }
    });
    const double start = uptimeNow();
    const int status = busy.run(0.5);
    const double ran = uptimeNow() - start;
    client.join();
    EXPECT_EQ(status, 75);
    EXPECT_GE(ran, 2.4 + 0.5);
    WorkerLineReader responses(busy.responseRead.get());
    for (int i = 0; i < 8; ++i) {
        const auto response = NativeEnhancementResponse::decode(responses.readLine(uptimeNow() + 5, 1 << 20));
        EXPECT_EQ(response.outcome, Outcome::unavailable);
    }
}

TEST(EnhancementWorker, AnOrphanedWorkerExitsWithZero) {
    // Orphans are re-parented to this process, so the test can reap the worker.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    WorkerUnderTest worker;
    ChildProcess orphaner(ChildProcess::Options{(fs::path(VELL_TEST_BIN_DIR) / "VellOrphaner").string(),
                                                {workerPath.string()},
                                                std::nullopt,
                                                true,
                                                true,
                                                {}});
    // This test keeps the worker's input open, so only the parent check can end it.
    FileDescriptor input = orphaner.takeStandardInput();
    FileDescriptor output = orphaner.takeStandardOutput();
    WorkerPipeIO::configure(output.get());
    const pid_t pid = std::stoi(WorkerPipeIO::readLine(output.get(), uptimeNow() + 30, 32));
    ASSERT_GT(pid, 0);
    const auto helperEnd = orphaner.waitForExit(uptimeNow() + 30);
    ASSERT_TRUE(helperEnd);
    const double orphaned = uptimeNow();

    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && uptimeNow() - orphaned < 30) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(reaped, pid) << "the orphaned worker kept running";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent is checked every second; allow for a loaded machine.
    EXPECT_LT(uptimeNow() - orphaned, 10);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
} // namespace vell
