#include "FocusedWindow/SwayFocus.hpp"
#include "FocusedWindow/SwayIpc.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <string>

namespace vell {

namespace {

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
    const int fd = SwayIpc::connect(compositor);
    if (fd < 0) return std::nullopt;
    const std::optional<std::string> reply = SwayIpc::request(fd, SwayIpc::getTree, {});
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
    return owner;
}

} // namespace vell
