#include "Protocols/WorkerLineReader.hpp"

#include "Protocols/WorkerPipeIO.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <utility>

namespace vell {

namespace {

// Room reserved at most for one long line; a longer one grows from there.
constexpr std::size_t kLongLineReserve = std::size_t{64} << 20;
// A long line is read in blocks of a whole pipe buffer.
constexpr std::size_t kLongLineBlock = 65536;

} // namespace

std::string WorkerLineReader::readLine(double deadline, std::int64_t maximumBytes) {
    using Case = WorkerPipeIO::FailureCase;
    // Bytes before `searched` are known to hold no newline; saves rescanning a long line per block.
    std::size_t searched = 0;
    for (;;) {
        const std::size_t newline = pending_.find('\n', searched);
        if (newline != std::string::npos) {
            if (static_cast<std::int64_t>(newline) > maximumBytes)
                throw WorkerPipeIO::Failure(Case::oversized);
            if (newline + 1 == pending_.size()) {
                // Nothing follows (the usual case): the buffer itself is the line.
                std::string line = std::exchange(pending_, std::string());
                line.pop_back();
                return line;
            }
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            // What is left is short; the room a long line had is not kept for it.
            if (pending_.capacity() > kLongLineBlock && pending_.size() < kLongLineBlock) pending_.shrink_to_fit();
            return line;
        }
        searched = pending_.size();
        if (static_cast<std::int64_t>(pending_.size()) > maximumBytes)
            throw WorkerPipeIO::Failure(Case::oversized);

        // Past its first block a line gets room for the longest allowed at once: it is never
        // copied as it grows (each copy would touch fresh pages), and room it never reaches is
        // never touched.
        const bool longLine = pending_.size() >= kBlockSize;
        if (longLine) {
            const auto allowed = static_cast<std::size_t>(std::max<std::int64_t>(maximumBytes, 0)) + 1;
            const std::size_t room = std::min(allowed + kLongLineBlock, kLongLineReserve);
            if (pending_.capacity() < room) pending_.reserve(room);
        }
        WorkerPipeIO::wait(handle_, POLLIN, deadline);
        const std::size_t before = pending_.size();
        const std::size_t block = longLine ? kLongLineBlock : kBlockSize;
        pending_.resize(before + block);
        const ssize_t count = ::read(handle_, pending_.data() + before, block);
        const int error = errno;
        pending_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count == 0 || (count < 0 && error != EAGAIN && error != EINTR))
            throw WorkerPipeIO::Failure(Case::closed);
    }
}

} // namespace vell
