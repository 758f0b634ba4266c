// Test peer: reads recognition commands ("commands") or events ("events") from standard input,
// one JSON line each, decodes every line and writes its encoding back on standard output.
// Exits 0 when its input closes, 3 on a pipe failure, 4 on a line that does not decode.

#include "Base/Clock.hpp"
#include "Base/Signals.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <cstdio>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace vell;
    ignoreSigpipe();
    const bool commands = argc > 1 && std::string_view(argv[1]) == "commands";
    // The same limits as the real ends: the worker reads commands, the client reads events.
    const auto limit = static_cast<std::int64_t>(commands ? RecognitionResourcePolicy::commandLineReadLimit
                                                          : RecognitionResourcePolicy::maximumMessageBytes);
    WorkerPipeIO::configure(STDIN_FILENO);
    WorkerPipeIO::configure(STDOUT_FILENO);
    WorkerLineReader reader(STDIN_FILENO);
    for (;;) {
        std::string line;
        try {
            line = reader.readLine(uptimeNow() + 30, limit);
        } catch (const WorkerPipeIO::Failure& failure) {
            return failure.errorCase() == WorkerPipeIO::FailureCase::closed ? 0 : 3;
        }
        std::string reply;
        try {
            reply = commands ? RecognitionWorkerCommand::decode(line).encode()
                             : RecognitionWorkerEvent::decode(line).encode();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "echo peer: %s\n", error.what());
            return 4;
        }
        try {
            WorkerPipeIO::write(reply + "\n", STDOUT_FILENO, uptimeNow() + 2);
        } catch (const WorkerPipeIO::Failure&) {
            return 3;
        }
    }
}
