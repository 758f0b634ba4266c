/*
 * Finds the process owning the focused window by asking sway for its whole tree and reading the
 * focused node. Each call opens its own connection and closes it before returning, so nothing is
 * kept between calls.
 */
#include "FocusedWindow/SwayFocus.hpp"
#include "FocusedWindow/SwayIpc.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <string>

namespace vell {

std::optional<FocusedWindowOwner> swayFocusedWindowOwner(pid_t compositor) {
    const int fd = SwayIpc::connect(compositor);
    if (fd < 0) return std::nullopt;
    const std::optional<std::string> reply = SwayIpc::request(fd, SwayIpc::getTree, {});
    ::close(fd);
    if (!reply) return std::nullopt;
    // Parsing without exceptions turns malformed text into a discarded value; that is no object,
    // so the walk finds no node and the answer is none.
    const nlohmann::json root = nlohmann::json::parse(*reply, nullptr, false);
    const nlohmann::json* focused = SwayIpc::firstNode(root, [](const nlohmann::json& node) {
        const auto focused = node.find("focused");
        return focused != node.end() && focused->is_boolean() && focused->get<bool>();
    });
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

// Connecting is proof enough: the socket's peer must have the process id `compositor`. No request
// is sent.
bool swayServes(pid_t compositor) {
    const int fd = SwayIpc::connect(compositor);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

} // namespace vell
