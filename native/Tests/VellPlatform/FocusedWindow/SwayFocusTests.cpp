/*
 * Feeds hand-written window trees to swayFocusedWindowOwner over a real Unix socket and checks the
 * process and X11 flag it reports. For each case, askThroughSwaySock starts a one-shot server,
 * points SWAYSOCK at it and asks. The server's thread takes the request and sends the tree back
 * framed as an IPC reply. SWAYSOCK is process-wide, so the cases run one after another.
 */
#include "FocusedWindow/SwayFocus.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vell {
namespace {

// Stands in for sway's IPC socket where the reply must be one sway would not send: served by a
// thread of this process, so its peer is the "compositor" the test names (this process). It answers
// one request with `tree`.
class FakeSwayIpcServer {
  public:
    explicit FakeSwayIpcServer(std::string tree) : tree_(std::move(tree)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-sway-ipc-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        path_ = folder_ + "/sway-ipc.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot serve " + path_);
        // Started only once the socket listens: a client that connects before the thread reaches
        // accept4 waits in the backlog instead of being refused.
        server_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still blocked in accept4 when no client ever came; without it
    // the join would hang. The descriptor is closed after the join, so its number can't be reused
    // while the thread still holds it.
    ~FakeSwayIpcServer() {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
        std::filesystem::remove_all(folder_);
    }
    const std::string& path() const { return path_; }

  private:
    void serve() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // An IPC header is 14 bytes: 6 of magic, 4 of payload length, 4 of message type. A stream
        // may deliver it in pieces, hence the loop.
        char request[14];
        std::size_t got = 0;
        while (got < sizeof request) {
            const ssize_t n = ::recv(client, request + got, sizeof request - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // The reply opens with the same magic as the request, so it is copied from there; length
        // and type follow in native byte order.
        std::string reply(request, 6);
        const auto length = static_cast<std::uint32_t>(tree_.size());
        const std::uint32_t type = 4; // get_tree
        reply.append(reinterpret_cast<const char*>(&length), 4);
        reply.append(reinterpret_cast<const char*>(&type), 4);
        reply += tree_;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            // The deepest tree is about 2.8 MB (28 bytes for each of 100,000 levels), so one send
            // may not take it all. MSG_NOSIGNAL turns an early hang-up by the client into an error
            // here, not a SIGPIPE that ends the test program.
            const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }

    std::string tree_;
    std::string folder_;
    std::string path_;
    int listener_ = -1;
    std::thread server_;
};

std::optional<FocusedWindowOwner> askThroughSwaySock(const std::string& tree) {
    FakeSwayIpcServer server(tree);
    ::setenv("SWAYSOCK", server.path().c_str(), 1);
    std::optional<FocusedWindowOwner> owner = swayFocusedWindowOwner(::getpid());
    ::unsetenv("SWAYSOCK");
    return owner;
}

// Depth 2 gives two unfocused nodes, one inside the other, with the leaf innermost; depth 0 gives
// the leaf alone.
std::string nestedTree(int depth, const std::string& leaf) {
    std::string tree;
    tree.reserve(static_cast<std::size_t>(depth) * 12 + leaf.size());
    for (int level = 0; level < depth; ++level)
        tree += R"({"focused":false,"nodes":[)";
    tree += leaf;
    for (int level = 0; level < depth; ++level)
        tree += "]}";
    return tree;
}

TEST(SwayFocus, TheFocusedNodesProcessAndShellAreFoundWhereverItLies) {
    struct Case {
        const char* name;
        std::string tree;
        std::optional<pid_t> process;
        bool x11;
    };
    const Case cases[] = {
        {"a tiled window beside another",
         R"({"nodes":[{"nodes":[{"focused":false,"pid":11,"shell":"xdg_shell"},
             {"focused":true,"pid":4242,"shell":"xdg_shell"}]}]})",
         4242, false},
        {"a floating Xwayland window",
         R"({"nodes":[{"nodes":[{"focused":false,"pid":11}],
             "floating_nodes":[{"focused":true,"pid":77,"shell":"xwayland"}]}]})",
         77, true},
        {"no window focused", R"({"nodes":[{"focused":false,"pid":11}]})", std::nullopt, false},
        {"a focused node without a process", R"({"nodes":[{"focused":true}]})", std::nullopt, false},
        {"a reply that is no JSON", "{\"nodes\":[", std::nullopt, false},
        // A tree nested far deeper than any desktop's: a recursive walk overflowed the stack here.
        {"100,000 levels deep", nestedTree(100000, R"({"focused":true,"pid":4243,"shell":"xwayland"})"), 4243,
         true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const std::optional<FocusedWindowOwner> owner = askThroughSwaySock(item.tree);
        // A mismatch ends the test here, so the process below is read only when the case has one.
        ASSERT_EQ(owner.has_value(), item.process.has_value());
        if (owner) {
            EXPECT_EQ(owner->process, *item.process);
            EXPECT_EQ(owner->x11, item.x11);
        }
    }
}

} // namespace
} // namespace vell
