#pragma once

#include "Base/FileDescriptor.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"

#include <cstddef>
#include <mutex>

namespace vell {

// The recognition worker's one writer of event lines. It owns a private duplicate of the
// descriptor it is given (the inherited standard output, taken before descriptor 1 is pointed at
// standard error), so nothing else the process prints can reach the event stream.
//
// send() may be called from any thread: the command loop, the live-caption thread and the
// download's progress callbacks. One mutex is held from encoding to the end of the write, so
// lines never interleave and appear in the order the senders took the lock. A line that cannot be
// written ends the process on the spot, with the mutex still held, so nothing can follow it.
class EventWriter {
  public:
    // Largest JSON encoding of one event, the newline not counted.
    static constexpr std::size_t maximumEventBytes = 262'144;
    // Seconds a line may take to be written, from the start of its write.
    static constexpr double writeTimeout = 2;
    // Exit statuses: an event too long, and an event that cannot be encoded or written in time.
    static constexpr int oversizedEventStatus = 70;
    static constexpr int unwritableEventStatus = 71;

    // Duplicates `descriptor` (close-on-exec) and makes the duplicate non-blocking. Throws
    // FileError when it cannot be duplicated. `timeout` replaces writeTimeout.
    explicit EventWriter(int descriptor, double timeout = writeTimeout);
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Writes the event's JSON and one 0x0A, or ends the process with status 70 (JSON over
    // maximumEventBytes; nothing written) or 71 (not encodable, or not wholly written within
    // the timeout: a reader that stopped or closed its end). Never reports to the caller.
    void send(const RecognitionWorkerEvent& event) noexcept;

    int descriptor() const noexcept { return handle_.get(); }

  private:
    FileDescriptor handle_;
    double timeout_;
    std::mutex lock_;
};

} // namespace vell
