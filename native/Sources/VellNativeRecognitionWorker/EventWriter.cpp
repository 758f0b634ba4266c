#include "VellNativeRecognitionWorker/EventWriter.hpp"

#include "Base/Clock.hpp"
#include "Base/FileError.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vell {
namespace {

// _exit, not exit: other threads still run, and static destructors under them would crash.
[[noreturn]] void endProcess(int status) noexcept {
    ::_exit(status);
}

} // namespace

EventWriter::EventWriter(int descriptor, double timeout) : timeout_(timeout) {
    const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) throw FileError(errno, "/proc/self/fd/" + std::to_string(descriptor), "duplicate");
    handle_.reset(duplicate);
    WorkerPipeIO::configure(handle_.get());
}

void EventWriter::send(const RecognitionWorkerEvent& event) noexcept {
    // Locked by hand: the failure paths leave the process with the lock held on purpose.
    lock_.lock();
    std::string line;
    try {
        line = event.encode();
    } catch (...) {
        endProcess(unwritableEventStatus);
    }
    if (line.size() > maximumEventBytes) endProcess(oversizedEventStatus);
    line.push_back('\n');
    try {
        WorkerPipeIO::write(line, handle_.get(), uptimeNow() + timeout_);
    } catch (...) {
        endProcess(unwritableEventStatus);
    }
    lock_.unlock();
}

} // namespace vell
