/*
 * Moves bytes over pipe descriptors under one absolute deadline. write and readLine alternate wait
 * with a single system call, so the deadline covers the whole transfer and does not start afresh
 * with each piece. Run configure on a descriptor first: on a blocking one, a large write could
 * stall inside the system call, where the deadline is not checked.
 */
#include "Protocols/WorkerPipeIO.hpp"

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vell {

const char* WorkerPipeIO::Failure::word(Case c) noexcept {
    switch (c) {
    case Case::timedOut:
        return "timedOut";
    case Case::closed:
        return "closed";
    case Case::oversized:
        return "oversized";
    }
    return "failure";
}

void WorkerPipeIO::wait(int fd, short events, double deadline) {
    for (;;) {
        const double remaining = deadline - uptimeNow();
        // Written as a negation so that a NaN deadline times out too instead of looping.
        if (!(remaining > 0)) throw Failure(FailureCase::timedOut);
        // The extra millisecond keeps the timeout from rounding down to 0 and spinning: 0.4 ms
        // left gives 1, 30.5 ms gives 31, and 5 s is cut to 100.
        const int timeout = static_cast<int>(std::min(remaining * 1000.0 + 1.0, 100.0));
        pollfd descriptor{fd, events, 0};
        const int result = poll(&descriptor, 1, timeout);
        if (result > 0) return;
        if (result < 0 && errno != EINTR) throw Failure(FailureCase::closed);
    }
}

void WorkerPipeIO::configure(int fd) noexcept {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // No per-descriptor SIGPIPE switch on Linux: ignore it for the process (idempotent; every
    // executable already does this at start).
    ignoreSigpipe();
}

void WorkerPipeIO::write(std::string_view bytes, int fd, double deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        wait(fd, POLLOUT, deadline);
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Another pass goes through wait again, so repeated interruptions still run into the
            // deadline.
            continue;
        } else {
            throw Failure(FailureCase::closed);
        }
    }
}

std::string WorkerPipeIO::readLine(int fd, double deadline, std::int64_t maximumBytes) {
    std::string line;
    for (;;) {
        wait(fd, POLLIN, deadline);
        char byte = 0;
        const ssize_t count = ::read(fd, &byte, 1);
        if (count == 1) {
            if (byte == '\n') return line;
            // Tested after the newline check, so with a maximum of 4 the line "abcd" is returned
            // once its newline arrives, while a fifth ordinary byte throws.
            if (static_cast<std::int64_t>(line.size()) >= maximumBytes) throw Failure(FailureCase::oversized);
            line.push_back(byte);
        } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        } else {
            throw Failure(FailureCase::closed);
        }
    }
}

void WorkerPipeIO::terminate(const ChildProcess& child) noexcept {
    child.kill();
}

} // namespace vell
