// Reads one ClipboardSnapshot line from stdin within the wire limit, decodes it, and writes it back
// encoded again with its newline. Writes "invalid" when the line does not decode, "over-budget"
// when the snapshot is outside its budget; exits 1 when the pipe fails.
#include "Base/Clock.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Base/Signals.hpp"
#include "Protocols/ClipboardSnapshot.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <unistd.h>

int main() {
    using namespace vell;
    ignoreSigpipe();
    WorkerPipeIO::configure(STDIN_FILENO);
    WorkerPipeIO::configure(STDOUT_FILENO);
    const double deadline = uptimeNow() + 60.0;
    try {
        WorkerLineReader reader(STDIN_FILENO);
        const std::string line = reader.readLine(deadline, ClipboardSnapshot::maximumWireBytes);
        std::string reply;
        try {
            const ClipboardSnapshot snapshot = ClipboardSnapshot::decode(line);
            reply = snapshot.isWithinBudget() ? snapshot.encode() : "over-budget";
        } catch (const JsonDecodingError&) {
            reply = "invalid";
        }
        WorkerPipeIO::write(reply + "\n", STDOUT_FILENO, deadline);
    } catch (const WorkerPipeIO::Failure&) {
        return 1;
    }
    return 0;
}
