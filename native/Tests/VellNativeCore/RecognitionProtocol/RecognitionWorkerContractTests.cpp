/*
 * Checks the rules both ends of the worker pipe rely on: which audio chunks and recording files
 * are acceptable, which event kind finishes each action, and how a client judges an event against
 * the command it sent. The judging tests build a command, answer it with an event that is right or
 * wrong in one respect, and compare the resulting verdict. The file tests work on real file system
 * objects inside a temporary directory that their fixture creates and removes.
 */
#include "Base/FileError.hpp"
#include "Protocols/RecognitionWorkerContract.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {
namespace {

using Action = RecognitionWorkerCommand::Action;
using Disposition = RecognitionWorkerContract::EventVerdict::Disposition;

TEST(RecognitionWorkerContract, ChunksOfOneToSixteenKibibytesOfWholeSamples) {
    // A sample takes two bytes, so odd sizes are refused. 16,386 is even and fails on size alone,
    // while 16,385 breaks both rules.
    const std::pair<std::optional<std::size_t>, bool> cases[] = {
        {std::nullopt, false}, {0, false},      {1, false},      {2, true}, {3, false},
        {16'384, true},        {16'385, false}, {16'386, false},
    };
    for (const auto& [bytes, accepted] : cases) {
        // Keeps an absent chunk distinct from one that is present but empty; both must be refused.
        const auto samples = bytes ? std::optional(std::vector<std::uint8_t>(*bytes, 1)) : std::nullopt;
        EXPECT_EQ(RecognitionWorkerContract::acceptsChunk(samples), accepted)
            << (bytes ? std::to_string(*bytes) : "absent");
    }
}

// Gives each test its own empty directory, since gtest builds a new fixture object per test. Names
// such as "one" can therefore be reused without clashing.
class RecordingFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters in place, so it needs a mutable
        // buffer, and dir can be set only after the call.
        std::string templ = (std::filesystem::temp_directory_path() / "vell-recording-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Creates a file of exactly the given size and returns its path. The checks are EXPECT because
    // gtest's ASSERT macros return without a value and so do not compile in a function that
    // returns one.
    std::string fileOfSize(const std::string& name, off_t size) {
        const std::string path = (dir / name).string();
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0); // sparse: no need to write the bytes
        ::close(fd);
        return path;
    }

    std::filesystem::path dir;
};

TEST_F(RecordingFileTest, OnlyRegularFilesOfOneByteToTheMaximumAreAccepted) {
    EXPECT_TRUE(RecognitionWorkerContract::acceptsRecordingFile(fileOfSize("one", 1)));
    EXPECT_TRUE(RecognitionWorkerContract::acceptsRecordingFile(fileOfSize("max", 57'600'000)));
    EXPECT_FALSE(RecognitionWorkerContract::acceptsRecordingFile(fileOfSize("empty", 0)));
    EXPECT_FALSE(RecognitionWorkerContract::acceptsRecordingFile(fileOfSize("over", 57'600'001)));
    EXPECT_FALSE(RecognitionWorkerContract::acceptsRecordingFile(dir.string()));

    const std::string link = (dir / "link").string();
    // The link points at "one", which was accepted above, so the refusal can come only from its
    // being a link. The check must therefore look at the link itself and not follow it.
    ASSERT_EQ(::symlink((dir / "one").c_str(), link.c_str()), 0);
    EXPECT_FALSE(RecognitionWorkerContract::acceptsRecordingFile(link));

    const std::string fifo = (dir / "fifo").string();
    // An ordinary blocking open of a FIFO for reading waits until a writer appears. There is none
    // here, so the check also has to reach its answer without waiting for one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(RecognitionWorkerContract::acceptsRecordingFile(fifo));
}

// A false return means the item was looked at and refused. Failing to find it is reported
// differently, as an exception carrying the errno, so callers have to handle both outcomes.
TEST_F(RecordingFileTest, AMissingItemIsAFileErrorNotARefusal) {
    try {
        (void)RecognitionWorkerContract::acceptsRecordingFile((dir / "missing.pcm").string());
        FAIL() << "a missing recording was judged";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
}

// The terminal kind is the event that ends the wait for a command. An action's other events, such
// as the progress of an install, leave it open.
TEST(RecognitionWorkerContract, TerminalKindOfEachAction) {
    EXPECT_EQ(RecognitionWorkerContract::terminalKind(Action::prepare), "ready");
    EXPECT_EQ(RecognitionWorkerContract::terminalKind(Action::begin), "ready");
    EXPECT_EQ(RecognitionWorkerContract::terminalKind(Action::append), "accepted");
    EXPECT_EQ(RecognitionWorkerContract::terminalKind(Action::final), "result");
    EXPECT_EQ(RecognitionWorkerContract::terminalKind(Action::validate), "result");
    EXPECT_EQ(RecognitionWorkerContract::terminalKind(Action::install), "result");
}

TEST(RecognitionWorkerContract, ClientJudgesEachEventAgainstItsCommand) {
    const Uuid session = Uuid::random();
    const RecognitionWorkerCommand finalCommand(session, Action::final, "parakeet-tdt-0.6b-v2", "/m",
                                                "/r.pcm");
    const RecognitionWorkerCommand install(session, Action::install, "whisper-small", "/m");
    // Each command draws its own request identifier, so the rows that answer append or install
    // must quote that command's request and not the one from finalCommand.
    const RecognitionWorkerCommand append(session, Action::append, "parakeet-tdt-0.6b-v2", "/m", std::nullopt,
                                          std::vector<std::uint8_t>{0, 0});
    const auto request = finalCommand.request;

    // Identical in form to a good result except for the version, so nothing else can explain the
    // violation.
    RecognitionWorkerEvent otherVersion(session, request, "result", "x", 5);
    otherVersion.version = 2;

    struct Case {
        const char* name;
        // Held by reference, so the commands above must outlive the table.
        const RecognitionWorkerCommand& command;
        RecognitionWorkerEvent event;
        Disposition disposition;
    };
    // A partial caption belongs to the session and must carry no request; with one it is a
    // violation, and without text it is merely skipped. Every other kind must quote the command's
    // request. Progress is allowed here for install but not for final, and an unknown kind is a
    // violation instead of being ignored.
    const std::vector<Case> cases{
        {"result of final", finalCommand, {session, request, "result", "hi", 40}, Disposition::terminal},
        {"ready answers no final", finalCommand, {session, request, "ready"}, Disposition::violation},
        {"accepted answers append", append, {session, append.request, "accepted"}, Disposition::terminal},
        {"other version", finalCommand, otherVersion, Disposition::violation},
        {"other session", finalCommand, {Uuid::random(), request, "result"}, Disposition::violation},
        {"other request", finalCommand, {session, Uuid::random(), "result"}, Disposition::violation},
        {"no request", finalCommand, {session, std::nullopt, "result"}, Disposition::violation},
        {"partial caption", finalCommand, {session, std::nullopt, "partial", "hel"}, Disposition::partial},
        {"partial without text", finalCommand, {session, std::nullopt, "partial"}, Disposition::skipped},
        {"partial with request", finalCommand, {session, request, "partial", "hel"}, Disposition::violation},
        {"progress outside install",
         finalCommand,
         {session, request, "progress", std::nullopt, std::nullopt, std::nullopt, 0.5},
         Disposition::violation},
        {"progress of install",
         install,
         {session, install.request, "progress", std::nullopt, std::nullopt, std::nullopt, 0.5},
         Disposition::progress},
        {"progress without value", install, {session, install.request, "progress"}, Disposition::violation},
        {"failed",
         finalCommand,
         {session, request, "failed", "No speech.", std::nullopt, "no-speech"},
         Disposition::failed},
        {"unknown kind", finalCommand, {session, request, "done"}, Disposition::violation},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecognitionWorkerContract::judge(c.command, c.event).disposition, c.disposition) << c.name;
    }
}

TEST(RecognitionWorkerContract, VerdictsCarryCaptionClampedProgressAndError) {
    const Uuid session = Uuid::random();
    const RecognitionWorkerCommand install(session, Action::install, "whisper-small", "/m");

    // The command is an install, yet the caption still comes through: partials are not tied to the
    // final action.
    const auto partial = RecognitionWorkerContract::judge(
        install, RecognitionWorkerEvent(session, std::nullopt, "partial", "hello"));
    ASSERT_TRUE(partial.partial.has_value());
    EXPECT_EQ(*partial.partial, RecognitionResult("hello", false));

    // Finite values outside the range are pulled to its nearest end, so -0.5 becomes 0 and 1.5
    // becomes 1, and neither costs the session a violation.
    for (const auto& [reported, clamped] :
         std::vector<std::pair<double, double>>{{-0.5, 0}, {0.42, 0.42}, {1.5, 1}}) {
        const auto verdict = RecognitionWorkerContract::judge(
            install, RecognitionWorkerEvent(session, install.request, "progress", std::nullopt, std::nullopt,
                                            std::nullopt, reported));
        EXPECT_EQ(verdict.disposition, Disposition::progress);
        EXPECT_DOUBLE_EQ(verdict.progress, clamped);
    }
    // Infinity is not clamped to 1. It has to be caught before the clamping, which would otherwise
    // turn it into a believable "complete".
    const auto infinite = RecognitionWorkerContract::judge(
        install, RecognitionWorkerEvent(session, install.request, "progress", std::nullopt, std::nullopt,
                                        std::nullopt, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(infinite.disposition, Disposition::violation);

    // With a failure kind but no text, the verdict supplies its own message, so the user never
    // faces an empty error.
    const auto runtime = RecognitionWorkerContract::judge(
        install,
        RecognitionWorkerEvent(session, install.request, "failed", std::nullopt, std::nullopt, "runtime"));
    ASSERT_TRUE(runtime.failure.has_value());
    EXPECT_EQ(*runtime.failure,
              SpeechEngineError::unavailable("Local recognition is unavailable. Try again."));

    // Without a failure kind the event's own text is kept, under the unrecognized error.
    const auto noKind = RecognitionWorkerContract::judge(
        install, RecognitionWorkerEvent(session, install.request, "failed", "Too short."));
    ASSERT_TRUE(noKind.failure.has_value());
    EXPECT_EQ(*noKind.failure, SpeechEngineError::unrecognized("Too short."));
}

} // namespace
} // namespace vell
