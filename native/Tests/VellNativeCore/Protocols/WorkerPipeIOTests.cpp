/*
 * Checks line reading and writing over non-blocking pipes with absolute deadlines, for both the
 * single-byte reader and the buffered one. Local pipes put exact bytes in front of a reader, while
 * a child process supplies behaviour a local pipe cannot show, such as stalling or exiting.
 * Failures are turned into optional cases, so a test compares plain values. The recurring
 * questions are which failure wins when several could apply, and which bytes remain afterwards,
 * because a caller may retry on the same reader.
 */
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/Signals.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace vell {
namespace {

using Case = WorkerPipeIO::FailureCase;

// VELL_TEST_BIN_DIR must be defined by the build, and the peer program must already stand in that
// directory.
std::string peerPath() {
    return std::string(VELL_TEST_BIN_DIR) + "/VellPipePeer";
}

// Starts the peer with both pipes and configures our ends, as a worker client does.
std::unique_ptr<ChildProcess> startPeer(std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.executable = peerPath();
    options.arguments = std::move(arguments);
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    auto child = std::make_unique<ChildProcess>(std::move(options));
    // Non-blocking mode is what lets a deadline end a read or write; a blocking call on a stalled
    // peer would not return to check the clock.
    WorkerPipeIO::configure(child->standardInput());
    WorkerPipeIO::configure(child->standardOutput());
    return child;
}

// A real pipe inside this process, both ends non-blocking.
struct LocalPipe {
    FileDescriptor read;
    FileDescriptor write;
    LocalPipe() {
        int fds[2];
        // Close-on-exec keeps these ends out of children started by the tests. A held write end in
        // a child would hide end of file from the reader.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read.reset(fds[0]);
        write.reset(fds[1]);
        WorkerPipeIO::configure(fds[0]);
        WorkerPipeIO::configure(fds[1]);
    }
    // The whole text must fit into the pipe at once, since a short or refused write fails the
    // assertion. That assertion returns from put alone, so the calling test carries on.
    void put(const std::string& bytes) const {
        ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string drain() const {
        std::string text;
        char buffer[4096];
        ssize_t count;
        // Ends when the pipe is empty, because the non-blocking read then returns -1. With a
        // blocking descriptor it would hang here while the write end is open.
        while ((count = ::read(read.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        return text;
    }
};

// Runs `operation` and returns the failure case it threw, or nothing.
std::optional<Case> failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const WorkerPipeIO::Failure& failure) {
        return failure.errorCase();
    }
    return std::nullopt;
}

// Deadlines are points on the uptime clock, not durations. Thirty seconds is only an upper bound
// that keeps a broken test from hanging.
double later() {
    return uptimeNow() + 30;
}

class WorkerPipeIOTest : public ::testing::Test {
  protected:
    // By default SIGPIPE ends the process on a write to a pipe without a reader. Ignored, the same
    // write returns an error that can be reported as closed.
    void SetUp() override { ignoreSigpipe(); }
};

TEST_F(WorkerPipeIOTest, FailureCarriesItsCaseAndComparesByCase) {
    const WorkerPipeIO::Failure timedOut(Case::timedOut);
    EXPECT_EQ(timedOut.errorCase(), Case::timedOut);
    EXPECT_STREQ(timedOut.what(), "timedOut");
    EXPECT_STREQ(WorkerPipeIO::Failure(Case::closed).what(), "closed");
    EXPECT_STREQ(WorkerPipeIO::Failure(Case::oversized).what(), "oversized");
    EXPECT_TRUE(timedOut == WorkerPipeIO::Failure(Case::timedOut));
    EXPECT_FALSE(timedOut == WorkerPipeIO::Failure(Case::closed));
}

TEST_F(WorkerPipeIOTest, ConfigureMakesTheDescriptorNonBlocking) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor read(fds[0]), write(fds[1]);
    WorkerPipeIO::configure(read.get());
    EXPECT_NE(fcntl(read.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(read.get(), F_GETFD) & FD_CLOEXEC, 0); // other flags survive
    char byte;
    // The write end is still open, so an empty pipe gives -1 with EAGAIN, not the 0 of end of
    // file. A blocking descriptor would hang at this read.
    EXPECT_EQ(::read(read.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// Both readers against the same line lengths and limits.
struct LimitCase {
    // Counts the bytes before the newline, so limit 5 accepts five bytes plus the newline and
    // refuses six.
    std::int64_t limit;
    std::size_t length;
    bool accepted;
};

TEST_F(WorkerPipeIOTest, LineLimitCountsBytesWithoutTheNewline) {
    // Most limits are tried at the exact length and one byte above it, where an off-by-one error
    // would show. Limit 0 still admits an empty line.
    const LimitCase cases[] = {
        {0, 0, true},          {0, 1, false},        {5, 5, true},        {5, 6, false},
        {5, 4, true},          {8192, 8192, true},   {8192, 8193, false}, {20000, 20000, true},
        {20000, 20001, false}, {30000, 20000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", line of " << c.length);
        const std::string line(c.length, 'a');
        {
            LocalPipe pipe;
            // Larger than the pipe's buffer for the long cases: feed it from a thread.
            std::thread writer([&] { WorkerPipeIO::write(line + "\n", pipe.write.get(), later()); });
            std::string result;
            const auto failure =
                failureOf([&] { result = WorkerPipeIO::readLine(pipe.read.get(), later(), c.limit); });
            // A failed reader stops taking bytes, so this makes room for a writer that may still
            // be waiting. Otherwise join could last until the write deadline, and the failure
            // thrown inside the thread would end the whole test process.
            if (failure) pipe.drain();
            writer.join();
            EXPECT_EQ(failure, c.accepted ? std::nullopt : std::optional(Case::oversized)) << "single-byte";
            if (c.accepted) {
                EXPECT_EQ(result, line) << "single-byte";
            }
        }
        {
            LocalPipe pipe;
            std::thread writer([&] { WorkerPipeIO::write(line + "\n", pipe.write.get(), later()); });
            WorkerLineReader reader(pipe.read.get());
            std::string result;
            const auto failure = failureOf([&] { result = reader.readLine(later(), c.limit); });
            if (failure) pipe.drain();
            writer.join();
            EXPECT_EQ(failure, c.accepted ? std::nullopt : std::optional(Case::oversized)) << "buffered";
            if (c.accepted) {
                EXPECT_EQ(result, line) << "buffered";
            }
        }
    }
}

TEST_F(WorkerPipeIOTest, CarriageReturnIsAnOrdinaryByteAndLoneNewlineIsAnEmptyLine) {
    LocalPipe pipe;
    pipe.put("a\r\n\n\r\n");
    // The carriage return counts towards the limit: "a\r" needs 2, not 1. The lone newline after
    // it then passes with limit 0.
    EXPECT_EQ(WorkerPipeIO::readLine(pipe.read.get(), later(), 2), "a\r");
    EXPECT_EQ(WorkerPipeIO::readLine(pipe.read.get(), later(), 0), "");
    // The buffered reader can take over on the same pipe because the single-byte reader left
    // everything after its newline there.
    WorkerLineReader reader(pipe.read.get());
    EXPECT_EQ(reader.readLine(later(), 1), "\r");
}

TEST_F(WorkerPipeIOTest, SingleByteReaderNeverConsumesBeyondTheNewline) {
    LocalPipe pipe;
    pipe.put("one\ntwo\nthr");
    EXPECT_EQ(WorkerPipeIO::readLine(pipe.read.get(), later(), 100), "one");
    EXPECT_EQ(pipe.drain(), "two\nthr");
}

TEST_F(WorkerPipeIOTest, PastDeadlineFailsBeforeReadingUnlessTheLineIsBuffered) {
    LocalPipe pipe;
    pipe.put("ready\nnext\n");
    const double past = uptimeNow() - 1;
    EXPECT_EQ(failureOf([&] { WorkerPipeIO::readLine(pipe.read.get(), past, 100); }), Case::timedOut);
    // A deadline equal to the current time counts as passed. These failed calls take no bytes, so
    // "ready" is still there for the buffered reader below.
    EXPECT_EQ(failureOf([&] { WorkerPipeIO::readLine(pipe.read.get(), uptimeNow(), 100); }), Case::timedOut);

    WorkerLineReader reader(pipe.read.get());
    EXPECT_EQ(failureOf([&] { reader.readLine(past, 100); }), Case::timedOut);
    EXPECT_EQ(reader.pending(), ""); // nothing was read
    EXPECT_EQ(reader.readLine(later(), 100), "ready");
    EXPECT_EQ(reader.readLine(past, 100), "next"); // already buffered: no clock, no system call
    // With the buffer used up, the same past deadline fails again; it is ignored only while a
    // complete line is waiting.
    EXPECT_EQ(failureOf([&] { reader.readLine(past, 100); }), Case::timedOut);
}

TEST_F(WorkerPipeIOTest, BufferedReaderReturnsAnEarlyLineEvenWhenMoreThanTheLimitIsPending) {
    LocalPipe pipe;
    // The pipe holds 60 bytes against a limit of 10, but the first line has just 2. The limit
    // applies to the line being returned, not to the amount buffered.
    pipe.put("ok\n" + std::string(50, 'z') + "\nshort\n");
    WorkerLineReader reader(pipe.read.get());
    EXPECT_EQ(reader.readLine(later(), 10), "ok");
    // The bytes behind the first line are judged at the next call, and stay after the failure.
    EXPECT_EQ(failureOf([&] { reader.readLine(later(), 10); }), Case::oversized);
    EXPECT_EQ(reader.pending(), std::string(50, 'z') + "\nshort\n");
    // Raising the limit recovers the refused line, since an oversized failure leaves the reader
    // usable.
    EXPECT_EQ(reader.readLine(later(), 50), std::string(50, 'z'));
    EXPECT_EQ(reader.readLine(later(), 50), "short");
}

TEST_F(WorkerPipeIOTest, BufferedReaderFailsOversizedWithoutWaitingForTheNewline) {
    LocalPipe pipe;
    pipe.put(std::string(11, 'y'));
    WorkerLineReader reader(pipe.read.get());
    // No newline will ever come; the limit alone decides before the deadline.
    EXPECT_EQ(failureOf([&] { reader.readLine(later(), 10); }), Case::oversized);
    EXPECT_EQ(reader.pending(), std::string(11, 'y'));
}

TEST_F(WorkerPipeIOTest, WriteOfAnEmptyBufferSucceedsAtOnceEvenPastTheDeadline) {
    // With nothing to write, neither the invalid descriptor nor the deadline is examined.
    EXPECT_NO_THROW(WorkerPipeIO::write("", -1, uptimeNow() - 100));
    LocalPipe pipe;
    // The pipe has room for this byte, yet the expired deadline wins before a write is tried.
    EXPECT_EQ(failureOf([&] { WorkerPipeIO::write("x", pipe.write.get(), uptimeNow() - 1); }),
              Case::timedOut);
}

TEST_F(WorkerPipeIOTest, BadDescriptorIsClosed) {
    LocalPipe pipe;
    // Ownership is released first, so the FileDescriptor does not later close a number that may
    // belong to something else by then.
    const int fd = pipe.write.release();
    close(fd);
    EXPECT_EQ(failureOf([&] { WorkerPipeIO::write("x", fd, later()); }), Case::closed);
}

TEST_F(WorkerPipeIOTest, EchoPeerRoundTripsLines) {
    auto peer = startPeer({"echo"});
    WorkerLineReader reader(peer->standardOutput());
    for (const std::string& line :
         std::vector<std::string>{"{\"type\":\"ping\"}", "", std::string(100000, 'e')}) {
        // Writing the whole line before reading cannot deadlock, even at 100000 bytes, because the
        // echo peer sends nothing back until it has seen a newline.
        WorkerPipeIO::write(line + "\n", peer->standardInput(), later());
        EXPECT_EQ(reader.readLine(later(), 200000), line);
    }
}

TEST_F(WorkerPipeIOTest, StalledPeerTimesOutAtTheDeadlineNotBefore) {
    auto peer = startPeer({"stall"});
    const double budget = 0.4;
    const auto timed = [&](const std::function<void(double)>& operation) {
        const double start = uptimeNow();
        EXPECT_EQ(failureOf([&] { operation(start + budget); }), Case::timedOut);
        const double elapsed = uptimeNow() - start;
        // Returning early would break the promise as much as hanging would, so both sides are
        // checked. The five extra seconds allow for a busy machine.
        EXPECT_GE(elapsed, budget);
        EXPECT_LT(elapsed, budget + 5.0);
    };
    timed([&](double deadline) { WorkerPipeIO::readLine(peer->standardOutput(), deadline, 100); });
    WorkerLineReader reader(peer->standardOutput());
    timed([&](double deadline) { reader.readLine(deadline, 100); });
    // The peer never reads: the pipe fills up and the rest of a large write cannot go.
    timed([&](double deadline) {
        WorkerPipeIO::write(std::string(4 * 1024 * 1024, 'w'), peer->standardInput(), deadline);
    });
}

// Long lines are read into room reserved for them: whatever shares their read must still come out
// whole and in order, the reader must not keep a long line's room for a short remainder, and a
// line over the limit stays oversized however it was read.
TEST_F(WorkerPipeIOTest, LongLinesAndWhatFollowsThemComeOutWhole) {
    const LocalPipe pipe;
    // Room for everything at once, so one write puts it all in the pipe before the reads.
    ASSERT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 1 << 20), 1 << 19);
    WorkerLineReader reader(pipe.read.get());
    const std::string a(300000, 'a');
    const std::string b(70000, 'b');
    // The lines and their newlines add up to 440011 bytes, below the 524288 demanded above, so put
    // can write them in one call.
    pipe.put(a + "\nshort\n" + b + "\n\n" + b + "x\n");
    EXPECT_EQ(reader.readLine(later(), 300000), a);
    EXPECT_LE(reader.pending().capacity(), 65536u); // the rest of the last block, not a's room
    EXPECT_EQ(reader.readLine(later(), 300000), "short");
    EXPECT_EQ(reader.readLine(later(), 70000), b);
    EXPECT_EQ(reader.readLine(later(), 70000), "");
    // The last line is 70001 bytes, one over this limit. It stays buffered, so the next call with
    // a limit of 70001 returns it whole.
    EXPECT_EQ(failureOf([&] { reader.readLine(later(), 70000); }), Case::oversized);
    EXPECT_EQ(reader.readLine(later(), 70001), b + "x");
    EXPECT_TRUE(reader.pending().empty());
}

TEST_F(WorkerPipeIOTest, TwoLinesInOneWriteCostOneRead) {
    auto peer = startPeer({"two-lines"});
    WorkerLineReader reader(peer->standardOutput());
    // The 13 bytes arrive in one write smaller than PIPE_BUF, which a pipe keeps together, so the
    // read that finds "first" also brings "second".
    EXPECT_EQ(reader.readLine(later(), 100), "first");
    EXPECT_EQ(reader.pending(), "second\n");
    // Already buffered: returned past its deadline, so no system call was needed.
    EXPECT_EQ(reader.readLine(uptimeNow() - 1, 100), "second");
}

TEST_F(WorkerPipeIOTest, OverLongLineFromPeerIsOversizedAndStaysPending) {
    auto peer = startPeer({"line", "20000"});
    WorkerLineReader reader(peer->standardOutput());
    EXPECT_EQ(failureOf([&] { reader.readLine(later(), 19999); }), Case::oversized);
    // How much has arrived when the limit trips depends on how the reads split, so only the lower
    // bound is fixed.
    EXPECT_GT(reader.pending().size(), 19999u);

    auto other = startPeer({"line", "20000"});
    EXPECT_EQ(failureOf([&] { WorkerPipeIO::readLine(other->standardOutput(), later(), 19999); }),
              Case::oversized);
}

TEST_F(WorkerPipeIOTest, EndOfFileMidLineIsClosedAndTheBufferedReaderKeepsThePartialLine) {
    auto peer = startPeer({"partial"});
    WorkerLineReader reader(peer->standardOutput());
    EXPECT_EQ(failureOf([&] { reader.readLine(later(), 100); }), Case::closed);
    EXPECT_EQ(reader.pending(), "partial");
    // End of file is reported again on a repeated call, but a past deadline takes precedence, as
    // the next check shows. The partial line survives all three failures.
    EXPECT_EQ(failureOf([&] { reader.readLine(later(), 100); }), Case::closed);
    EXPECT_EQ(failureOf([&] { reader.readLine(uptimeNow() - 1, 100); }), Case::timedOut);
    EXPECT_EQ(reader.pending(), "partial");

    auto other = startPeer({"partial"});
    EXPECT_EQ(failureOf([&] { WorkerPipeIO::readLine(other->standardOutput(), later(), 100); }),
              Case::closed);
}

TEST_F(WorkerPipeIOTest, WritingToAnExitedPeerIsClosedAndDoesNotEndThisProcess) {
    auto peer = startPeer({"exit", "0"});
    // The exit must be complete first. While the peer still held its read end, the write could
    // succeed into the pipe's buffer.
    ASSERT_TRUE(peer->waitForExit(later()));
    EXPECT_EQ(failureOf([&] { WorkerPipeIO::write("hello\n", peer->standardInput(), later()); }),
              Case::closed);
    // Still here, and a second attempt fails the same way.
    EXPECT_EQ(failureOf([&] { WorkerPipeIO::write("again\n", peer->standardInput(), later()); }),
              Case::closed);
}

TEST_F(WorkerPipeIOTest, TerminateKillsARunningChildAndIsHarmlessAfterReaping) {
    auto peer = startPeer({"stall"});
    WorkerPipeIO::terminate(*peer);
    const auto ended = peer->waitForExit(later());
    // Stops here if the wait ran out, because the lines below dereference the result.
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, ChildProcess::Termination::Reason::uncaughtSignal);
    EXPECT_EQ(ended->status, SIGKILL);
    // After reaping, the system may give the process id to another process, so a repeated call
    // must not act on it. The recorded termination has to stay as it was.
    WorkerPipeIO::terminate(*peer);
    WorkerPipeIO::terminate(*peer);
    EXPECT_FALSE(peer->isRunning());
    EXPECT_EQ(peer->termination(), ended);
}

TEST_F(WorkerPipeIOTest, PeerSeesOnlyItsStandardDescriptorsWhileAnotherPeerRuns) {
    auto first = startPeer({"echo"});
    auto second = startPeer({"list-fds"});
    WorkerLineReader reader(second->standardOutput());
    // Descriptor 3 is the peer's own handle on the directory it lists. A pipe end inherited from
    // the first peer's set-up would add a number, for example "0 1 2 3 4(dir)", and could keep the
    // first peer from seeing its input close.
    EXPECT_EQ(reader.readLine(later(), 1000), "0 1 2 3(dir)");
}

} // namespace
} // namespace vell
