/*
 * Serves cleanup requests over a pair of pipes, one line in and one line out, until a shutdown
 * request or a fault ends the process. Each request passes decoding, then the version check, then
 * the session check, before the runtime sees it; the answer is stamped with the request's
 * identifiers, encoded, measured and written. The process entry sets up the descriptors and the
 * parent watchdog before it starts that loop, and turns the loop's result into the exit status.
 * The bound session is the one piece of protocol state carried from request to request.
 */
#include "VellNativeEnhancementWorker.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/Clock.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/ParentWatchdog.hpp"
#include "Legal/VellLegalStore.hpp"
#include "NativeGrammarRuntime.hpp"
#include "Protocols/NativeEnhancementRequest.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <optional>

namespace vell {

int VellNativeEnhancementWorker::run(int input, int output, double readAllowance,
                                     NativeGrammarRuntime& runtime,
                                     const std::function<bool()>& cleanupAccepted) {
    WorkerLineReader reader(input);
    std::optional<Uuid> boundSession;
    while (true) {
        std::string line;
        try {
            line = reader.readLine(uptimeNow() + readAllowance, maximumRequestBytes);
        } catch (const std::exception&) {
            return ioFault;
        }

        std::optional<NativeEnhancementRequest> request;
        try {
            request = NativeEnhancementRequest::decode(line);
        } catch (const std::exception&) {
            return ioFault;
        }
        // Checked before the session is bound, so a first request of another version never sets
        // the session.
        if (request->version != protocolVersion) {
            return protocolMismatch;
        }
        // The first accepted request fixes the session for the life of the loop; a later request
        // naming another one ends it.
        if (!boundSession) {
            boundSession = request->session;
        } else if (*boundSession != request->session) {
            return protocolMismatch;
        }

        // The answer when cleanup is not accepted: the request's own text, unchanged, marked
        // unavailable. A shutdown request gets it too in that case, and the loop goes on reading.
        NativeEnhancementResponse response(request->text, GrammarCorrectionOutcome::unavailable,
                                           protocolVersion, std::nullopt, std::nullopt);
        if (cleanupAccepted()) {
            switch (request->command) {
            case NativeEnhancementRequest::Command::prepare:
                response = runtime.prepare(request->modelPath);
                break;
            case NativeEnhancementRequest::Command::correct:
                response = runtime.correct(request->text, request->modelPath, request->vocabulary);
                break;
            case NativeEnhancementRequest::Command::shutdown:
                return shutdown;
            }
        }
        // Set after the dispatch because prepare and correct replace the whole response, which
        // would wipe out identifiers set earlier.
        response.session = request->session;
        response.request = request->request;
        response.version = protocolVersion;

        std::string bytes;
        try {
            bytes = response.encode();
        } catch (const std::exception&) {
            return ioFault;
        }
        // Measured before the newline is added, so a response of exactly 262,144 bytes passes and
        // 262,145 bytes are written.
        if (bytes.size() > maximumResponseBytes) {
            return ioFault;
        }
        bytes.push_back('\n');
        try {
            WorkerPipeIO::write(bytes, output, uptimeNow() + writeAllowanceSeconds);
        } catch (const std::exception&) {
            return ioFault;
        }
    }
}

// Each path out of here is an _exit, so neither atexit handlers nor static destructors run.
void VellNativeEnhancementWorker::main() {
    // The protocol stream keeps the inherited standard output; descriptor 1 becomes standard error.
    FileDescriptor protocolOutput(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    // The copy has to exist before descriptor 1 is overwritten, or the protocol stream would be
    // lost. Asking for a number from 3 up keeps the copy clear of the standard descriptors.
    if (!protocolOutput || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::_exit(ioFault);
    }
    WorkerPipeIO::configure(protocolOutput.get());
    WorkerPipeIO::configure(STDIN_FILENO);
    ParentWatchdog::start();

    int status = ioFault;
    try {
        std::filesystem::path libraries;
        try {
            libraries = ApplicationFolder::binDirectory().parent_path() / "lib";
        } catch (const std::exception&) {
            // No backends then: every model load fails and is answered as such.
        }
        NativeGrammarRuntime runtime(libraries);
        status = run(STDIN_FILENO, protocolOutput.get(), readAllowanceSeconds, runtime,
                     [] { return VellLegalStore::bundled().cleanupAccepted(); });
    } catch (...) {
        // The loop does not catch what the runtime throws while preparing or correcting; such an
        // exception lands here and ends the process as a fault.
        status = ioFault;
    }
    // A loaded model is never released: the process ends here, whatever other threads still do.
    ::_exit(status);
}

} // namespace vell
