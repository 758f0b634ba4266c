#include "FocusedWindow/SwayIpc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace vell::SwayIpc {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The tree of a desktop with many windows is well under this.
constexpr std::uint32_t kMaximumReply = 16u << 20;
// sway answers from its own loop at once; a compositor that does not is not asked twice.
constexpr int kBoundMilliseconds = 250;

double now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1e6;
}

// A connection to the socket at `path` when the process serving it is `compositor`; -1 otherwise.
int connectTo(const std::string& path, pid_t compositor) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ucred peer{};
    socklen_t length = sizeof peer;
    // A Unix socket connects at once or not at all.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != compositor) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Moves `size` bytes through `fd` before `deadline`: writes where `out`, else reads.
bool transfer(int fd, char* data, std::size_t size, bool out, double deadline) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = out ? ::send(fd, data + done, size - done, MSG_NOSIGNAL)
                                  : ::recv(fd, data + done, size - done, 0);
        if (moved > 0) {
            done += static_cast<std::size_t>(moved);
            continue;
        }
        if (moved == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const double left = deadline - now();
        if (left <= 0) return false;
        pollfd item{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
        if (::poll(&item, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR) return false;
    }
    return true;
}

} // namespace

int connect(pid_t compositor) {
    if (compositor <= 0) return -1;
    int fd = -1;
    if (const char* socket = std::getenv("SWAYSOCK")) fd = connectTo(socket, compositor);
    // sway names its socket "sway-ipc.<its uid>.<its pid>.sock" in its runtime folder: ours, or
    // the folder of the Wayland socket where that is named by its path.
    std::vector<std::string> folders;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        folders.emplace_back(runtime);
    if (const char* display = std::getenv("WAYLAND_DISPLAY"); display != nullptr && *display == '/')
        folders.push_back(std::string(display).substr(0, std::string_view(display).rfind('/')));
    const std::string suffix = "." + std::to_string(compositor) + ".sock";
    for (const std::string& folder : folders) {
        if (fd >= 0) break;
        DIR* entries = ::opendir(folder.c_str());
        if (entries == nullptr) continue;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name = entry->d_name;
            if (!name.starts_with("sway-ipc.") || !name.ends_with(suffix)) continue;
            fd = connectTo(folder + "/" + std::string(name), compositor);
            if (fd >= 0) break;
        }
        ::closedir(entries);
    }
    return fd;
}

namespace {

std::optional<Message> receiveBefore(int fd, double deadline) {
    char header[14];
    if (!transfer(fd, header, sizeof header, false, deadline)) return std::nullopt;
    std::uint32_t length = 0;
    Message message;
    std::memcpy(&length, header + 6, 4);
    std::memcpy(&message.type, header + 10, 4);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || length > kMaximumReply) return std::nullopt;
    message.payload.assign(length, '\0');
    if (!transfer(fd, message.payload.data(), message.payload.size(), false, deadline)) return std::nullopt;
    return message;
}

} // namespace

std::optional<std::string> request(int fd, std::uint32_t type, std::string_view payload) {
    const double deadline = now() + kBoundMilliseconds;
    std::string message(14 + payload.size(), '\0');
    std::memcpy(message.data(), kMagic, sizeof kMagic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(message.data() + 6, &length, 4);
    std::memcpy(message.data() + 10, &type, 4);
    if (!payload.empty()) std::memcpy(message.data() + 14, payload.data(), payload.size());
    if (!transfer(fd, message.data(), message.size(), true, deadline)) return std::nullopt;
    std::optional<Message> reply = receiveBefore(fd, deadline);
    if (!reply || reply->type != type) return std::nullopt;
    return std::move(reply->payload);
}

std::optional<Message> receive(int fd) {
    return receiveBefore(fd, now() + kBoundMilliseconds);
}

} // namespace vell::SwayIpc
