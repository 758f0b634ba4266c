#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vell::SwayIpc {

// Message types of sway's IPC (the i3 protocol).
constexpr std::uint32_t runCommand = 0;
constexpr std::uint32_t subscribe = 2;
constexpr std::uint32_t getTree = 4;
// An event's type has the high bit set.
constexpr std::uint32_t windowEvent = 0x80000003u;

struct Message {
    std::uint32_t type = 0;
    std::string payload;
};

// A connection to the IPC socket of the sway that runs as `compositor` (the Wayland connection's
// peer): $SWAYSOCK where that socket is served by the same process, else the socket sway keeps in
// $XDG_RUNTIME_DIR under its process id. A socket served by any other process is never used, so
// the environment cannot point us at another program. -1 where there is none.
int connect(pid_t compositor);

// One request over `fd` and its reply's payload, within a short bound; none where sway does not
// answer in time or answers with another type.
std::optional<std::string> request(int fd, std::uint32_t type, std::string_view payload);

// The next message over `fd` (on a subscribed connection, an event), within the same bound; none
// where sway sends none in time or the connection ends.
std::optional<Message> receive(int fd);

// The first node of sway's tree, depth first in the tree's order ("nodes", then
// "floating_nodes"), for which `matches` holds; null where none does. Walked with a stack of our
// own: the reply's nesting is the compositor's to choose, and a recursion as deep as it would
// overflow ours.
template <class Matches>
const nlohmann::json* firstNode(const nlohmann::json& root, Matches matches) {
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        const nlohmann::json* node = pending.back();
        pending.pop_back();
        if (!node->is_object()) continue;
        if (matches(*node)) return node;
        // Pushed in reverse, so that "nodes" come before "floating_nodes" and each list in order.
        for (const char* children : {"floating_nodes", "nodes"}) {
            const auto list = node->find(children);
            if (list == node->end() || !list->is_array()) continue;
            for (auto child = list->rbegin(); child != list->rend(); ++child)
                pending.push_back(&*child);
        }
    }
    return nullptr;
}

} // namespace vell::SwayIpc
