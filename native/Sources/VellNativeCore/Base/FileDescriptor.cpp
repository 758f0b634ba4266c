#include "Base/FileDescriptor.hpp"

#include <unistd.h>

namespace vell {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        // Linux always releases the descriptor, even when close() reports EINTR: never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

} // namespace vell
