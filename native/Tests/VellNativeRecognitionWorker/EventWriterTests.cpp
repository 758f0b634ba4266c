// The event writer in a separate process over real pipes: the size limit, a reader that stops or
// goes away, and whole lines from concurrent senders.

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vell {
namespace {

// Runs the peer program with its standard input and output on pipes, so that a test sees what a
// real reader would: the bytes, and the status the process ends with. The peer starts in the
// constructor, before the test reads anything.
class WriterPeer {
  public:
    explicit WriterPeer(std::vector<std::string> arguments) {
        ChildProcess::Options options;
        options.executable = std::string(VELL_TEST_BIN_DIR) + "/VellEventWriterPeer";
        options.arguments = std::move(arguments);
        options.pipeStandardInput = true;
        options.pipeStandardOutput = true;
        child_ = std::make_unique<ChildProcess>(std::move(options));
    }

    ChildProcess& child() { return *child_; }

    // Everything the peer writes until it closes its output.
    std::string readAll() {
        std::string out;
        char buffer[65536];
        const double deadline = uptimeNow() + 60;
        for (;;) {
            // The poll waits 100 ms at most, so a silent peer still brings the loop round to the
            // deadline test below, which counts only when a read brought no bytes.
            pollfd descriptor{child_->standardOutput(), POLLIN, 0};
            if (::poll(&descriptor, 1, 100) < 0 && errno != EINTR) break;
            const ssize_t count = ::read(child_->standardOutput(), buffer, sizeof buffer);
            if (count > 0) {
                out.append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || (errno != EAGAIN && errno != EINTR) || uptimeNow() > deadline) {
                break;
            }
        }
        return out;
    }

    int exitStatus() {
        // Both a timeout and an end by signal give -1, which no exit status equals, so neither can
        // pass for an expected 70 or 71.
        const auto termination = child_->waitForExit(uptimeNow() + 60);
        if (!termination || termination->reason != ChildProcess::Termination::Reason::exit) return -1;
        return termination->status;
    }

  private:
    std::unique_ptr<ChildProcess> child_;
};

TEST(EventWriter, WritesAnEventOfExactlyTheLimitAndEndsWith70OneByteOver) {
    {
        WriterPeer peer({"sized", "262144"});
        const std::string out = peer.readAll();
        ASSERT_EQ(out.size(), 262'145u);
        EXPECT_EQ(out.back(), '\n');
        // The text is the limit less the JSON around an empty text. The default Uuid here encodes
        // to the same length as the random one the peer used.
        EXPECT_EQ(RecognitionWorkerEvent::decode(out.substr(0, out.size() - 1)).text->size(),
                  262'144u - RecognitionWorkerEvent(Uuid(), std::nullopt, "partial", "").encode().size());
        EXPECT_EQ(peer.exitStatus(), 0);
    }
    {
        // The limit counts the JSON without its newline: 262,144 bytes went out as 262,145, and
        // one byte more of JSON writes nothing at all.
        WriterPeer peer({"sized", "262145"});
        EXPECT_EQ(peer.readAll(), "");
        EXPECT_EQ(peer.exitStatus(), 70);
    }
}

TEST(EventWriter, AnEventThatCannotBeEncodedEndsWith71AndWritesNothing) {
    WriterPeer peer({"nonfinite"});
    EXPECT_EQ(peer.readAll(), "");
    EXPECT_EQ(peer.exitStatus(), 71);
}

TEST(EventWriter, AReaderThatStopsReadingEndsTheWriterWith71AfterTheWriteDeadline) {
    // The clock starts before the process does, so its start-up counts as well. The upper bound is
    // loose for that reason and for a loaded machine.
    const double start = uptimeNow();
    WriterPeer peer({"flood"});
    // Nothing is read: the pipe fills, and the write blocked on it gives up after 2 s.
    EXPECT_EQ(peer.exitStatus(), 71);
    const double elapsed = uptimeNow() - start;
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 30);
}

TEST(EventWriter, AReaderThatClosedItsEndEndsTheWriterWith71) {
    WriterPeer peer({"afterline"});
    // The read end must be closed before the line is sent, because the line is what releases the
    // peer's first write. With SIGPIPE ignored in the peer, that write fails with an error, and
    // the peer exits by itself instead of dying by signal.
    peer.child().takeStandardOutput().reset();
    WorkerPipeIO::write("go\n", peer.child().standardInput(), uptimeNow() + 10);
    EXPECT_EQ(peer.exitStatus(), 71);
}

TEST(EventWriter, LinesFromTwoThreadsNeverInterleave) {
    WriterPeer peer({"threads"});
    // Reading has to come before waiting for the exit: the peer's output is far larger than a pipe
    // holds, so it could not finish unread.
    const std::string out = peer.readAll();
    EXPECT_EQ(peer.exitStatus(), 0);
    std::size_t lines = 0;
    std::size_t begin = 0;
    while (begin < out.size()) {
        const std::size_t end = out.find('\n', begin);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const auto event = RecognitionWorkerEvent::decode(std::string_view(out).substr(begin, end - begin));
        ASSERT_TRUE(event.text.has_value());
        const std::string& text = *event.text;
        // This also keeps front() below from being called on an empty text.
        ASSERT_GE(text.size(), 100'000u);
        // Each thread fills its texts with a single letter, so a second letter in a line means
        // that two writes were mixed.
        EXPECT_EQ(text.find_first_not_of(text.front()), std::string::npos) << "line " << lines << " is mixed";
        ++lines;
        begin = end + 1;
    }
    EXPECT_EQ(lines, 400u);
}

} // namespace
} // namespace vell
