#include "Protocols/WorkerLineReader.hpp"

#include "Protocols/WorkerPipeIO.hpp"

#include <array>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace vell {

std::string WorkerLineReader::readLine(double deadline, std::int64_t maximumBytes) {
    using Case = WorkerPipeIO::FailureCase;
    // Bytes before `searched` are known to hold no newline; saves rescanning a long line per block.
    std::size_t searched = 0;
    for (;;) {
        const std::size_t newline = pending_.find('\n', searched);
        if (newline != std::string::npos) {
            if (static_cast<std::int64_t>(newline) > maximumBytes)
                throw WorkerPipeIO::Failure(Case::oversized);
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        searched = pending_.size();
        if (static_cast<std::int64_t>(pending_.size()) > maximumBytes)
            throw WorkerPipeIO::Failure(Case::oversized);

        WorkerPipeIO::wait(handle_, POLLIN, deadline);
        std::array<char, kBlockSize> block{};
        const ssize_t count = ::read(handle_, block.data(), block.size());
        if (count > 0) {
            pending_.append(block.data(), static_cast<std::size_t>(count));
        } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        } else {
            throw WorkerPipeIO::Failure(Case::closed);
        }
    }
}

} // namespace vell
