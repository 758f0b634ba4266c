/*
 * Sends encoded commands and events to a second process that decodes and encodes them again, then
 * compares what returns. This covers the JSON form, the line framing and the size limits together,
 * across a real process boundary. Traffic runs in lockstep, one line out and one line back, so
 * neither pipe fills up with unread replies. Closing the peer's input ends the exchange, and its
 * exit status tells whether it understood what it received.
 */
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vell {
namespace {

using Action = RecognitionWorkerCommand::Action;

// A second process that decodes every line it receives and sends back its encoding.
class EchoPeer {
  public:
    explicit EchoPeer(const char* mode) {
        ChildProcess::Options options;
        options.executable = std::string(VELL_TEST_BIN_DIR) + "/VellRecognitionEchoPeer";
        options.arguments = {mode};
        options.pipeStandardInput = true;
        options.pipeStandardOutput = true;
        child_ = std::make_unique<ChildProcess>(std::move(options));
        WorkerPipeIO::configure(child_->standardInput());
        WorkerPipeIO::configure(child_->standardOutput());
        reader_ = std::make_unique<WorkerLineReader>(child_->standardOutput());
    }

    void send(const std::string& line) {
        WorkerPipeIO::write(line + "\n", child_->standardInput(), uptimeNow() + 10);
    }

    // Suits lines the peer can decode. For others it exits without a reply, and the read here
    // would throw a failure.
    std::string echo(const std::string& line) {
        send(line);
        return reader_->readLine(uptimeNow() + 30, RecognitionResourcePolicy::maximumMessageBytes);
    }

    // Closes our end of its input and returns its exit status.
    int finish() {
        auto input = child_->takeStandardInput();
        // Closes the write end, which the peer sees as end of file and answers with exit status 0.
        // Left open, the peer would wait for its own 30-second read deadline and return 3.
        input.reset();
        const auto termination = child_->waitForExit(uptimeNow() + 30);
        // A timeout or a death by signal gives -1, which cannot be confused with an exit status of
        // the peer.
        if (!termination || termination->reason != ChildProcess::Termination::Reason::exit) return -1;
        return termination->status;
    }

  private:
    // Declared before the reader, so it is destroyed after it; the reader works on a descriptor
    // that the child object owns.
    std::unique_ptr<ChildProcess> child_;
    std::unique_ptr<WorkerLineReader> reader_;
};

TEST(RecognitionPipeRoundTrip, EveryCommandCrossesAPipeToAnotherProcessAndBack) {
    const Uuid session = Uuid::random();
    const std::string directory = "/home/user/.local/share/com.vell.app/native/models/parakeet-tdt-0.6b-v2";
    std::vector<std::uint8_t> chunk(RecognitionResourcePolicy::maximumChunkBytes);
    // Fills the largest permitted chunk with varied bytes, including values that are not valid
    // text. Index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<RecognitionWorkerCommand> commands{
        {session, Action::prepare, "whisper-small", directory},
        {session, Action::begin, "parakeet-tdt-0.6b-v2", directory},
        {session, Action::append, "parakeet-tdt-0.6b-v2", directory, std::nullopt, chunk},
        {session, Action::final, "parakeet-tdt-0.6b-v2", directory,
         "/run/user/1000/vell-recognition-42-a1B2c3/recording.pcm"},
        {session, Action::validate, "whisper-large-v3-turbo", directory},
        {session, Action::install, "whisper-large-v3-turbo", "/models/with space/and \"quotes\" \xC3\xA9"},
    };
    EchoPeer peer("commands");
    for (const auto& command : commands) {
        const std::string line = command.encode();
        // The append command carries a full chunk, so this also proves that the largest chunk
        // still fits the command limit once encoded.
        ASSERT_LE(line.size(), RecognitionResourcePolicy::maximumCommandBytes);
        const std::string back = peer.echo(line);
        EXPECT_EQ(back, line);
        // Equal lines are not enough: a field dropped by encode would be absent from both.
        // Comparing with the original command reveals such a loss.
        EXPECT_EQ(RecognitionWorkerCommand::decode(back), command) << rawValue(command.action);
    }
    EXPECT_EQ(peer.finish(), 0);
}

TEST(RecognitionPipeRoundTrip, EveryEventCrossesAPipeToAnotherProcessAndBack) {
    const Uuid session = Uuid::random();
    const Uuid request = Uuid::random();
    // Covers optional fields both set and absent, among them a partial event without a request id.
    // The fraction 0.4375 is 7/16, exact in binary, so equality needs no tolerance.
    const std::vector<RecognitionWorkerEvent> events{
        {session, request, "ready"},
        {session, request, "accepted"},
        {session, std::nullopt, "partial", "so I was thinking\xE2\x80\xA6"},
        {session, request, "progress", std::nullopt, std::nullopt, std::nullopt, 0.4375},
        {session, request, "result", "Meet me at 5 p.m., okay?", 1'234},
        {session, request, "result", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "/models/whisper-small"},
        {session, request, "result"},
        {session, request, "failed",
         "Quendle couldn\xE2\x80\x99t check this recording for speech. Restart Quendle and try again.",
         std::nullopt, "speech-detection"},
    };
    EchoPeer peer("events");
    for (const auto& event : events) {
        const std::string line = event.encode();
        const std::string back = peer.echo(line);
        EXPECT_EQ(back, line);
        EXPECT_EQ(RecognitionWorkerEvent::decode(back), event) << event.kind;
    }
    EXPECT_EQ(peer.finish(), 0);
}

TEST(RecognitionPipeRoundTrip, AnUnknownActionEndsThePeerAsUndecodable) {
    EchoPeer peer("commands");
    nlohmann::json json = nlohmann::json::parse(
        RecognitionWorkerCommand(Uuid::random(), Action::prepare, "whisper-small", "/m").encode());
    // The Action type has no such value to encode, so a valid command is changed as JSON after
    // encoding.
    json["action"] = "shutdown";
    // Uses send because no reply comes. The line is in the pipe before finish closes the input, so
    // the peer reads it ahead of end of file and exits with 4, not 0.
    peer.send(json.dump());
    EXPECT_EQ(peer.finish(), 4);
}

} // namespace
} // namespace vell
