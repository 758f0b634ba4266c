#include "FocusedWindow/SwayFocus.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetTree = 4;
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

std::optional<std::string> tree(int fd) {
    const double deadline = now() + kBoundMilliseconds;
    char header[14];
    std::memcpy(header, kMagic, sizeof kMagic);
    const std::uint32_t empty = 0;
    std::memcpy(header + 6, &empty, 4);
    std::memcpy(header + 10, &kGetTree, 4);
    if (!transfer(fd, header, sizeof header, true, deadline)) return std::nullopt;
    if (!transfer(fd, header, sizeof header, false, deadline)) return std::nullopt;
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    std::memcpy(&length, header + 6, 4);
    std::memcpy(&type, header + 10, 4);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || type != kGetTree || length > kMaximumReply)
        return std::nullopt;
    std::string reply(length, '\0');
    if (!transfer(fd, reply.data(), reply.size(), false, deadline)) return std::nullopt;
    return reply;
}

const nlohmann::json* focusedNode(const nlohmann::json& node) {
    if (!node.is_object()) return nullptr;
    if (const auto focused = node.find("focused"); focused != node.end() && focused->is_boolean() && *focused)
        return &node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        const auto list = node.find(children);
        if (list == node.end() || !list->is_array()) continue;
        for (const nlohmann::json& child : *list)
            if (const nlohmann::json* found = focusedNode(child)) return found;
    }
    return nullptr;
}

} // namespace

std::optional<FocusedWindowOwner> swayFocusedWindowOwner(pid_t compositor) {
    if (compositor <= 0) return std::nullopt;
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
    if (fd < 0) return std::nullopt;
    const std::optional<std::string> reply = tree(fd);
    ::close(fd);
    if (!reply) return std::nullopt;
    const nlohmann::json root = nlohmann::json::parse(*reply, nullptr, false);
    const nlohmann::json* focused = focusedNode(root);
    if (focused == nullptr) return std::nullopt;
    const auto pid = focused->find("pid");
    if (pid == focused->end() || !pid->is_number_integer() || pid->get<long long>() <= 0) return std::nullopt;
    FocusedWindowOwner owner;
    owner.process = static_cast<pid_t>(pid->get<long long>());
    const auto shell = focused->find("shell");
    owner.x11 = shell != focused->end() && shell->is_string() && shell->get<std::string>() == "xwayland";
    if (const auto window = focused->find("window");
        owner.x11 && window != focused->end() && window->is_number_unsigned())
        owner.x11Window = window->get<unsigned long>();
    return owner;
}

} // namespace vell
