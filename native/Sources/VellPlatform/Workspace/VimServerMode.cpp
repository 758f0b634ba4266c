#include "Workspace/VimServerMode.hpp"

#include "X11Display/X11Connection.hpp"
#include "X11Display/X11ErrorTrap.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cstdio>
#include <string_view>
#include <vector>

namespace vell {

namespace {

// Only reads: the mode, a line break, the Insert mode mapping of the key.
constexpr std::string_view kExpression = R"(mode(1) . "\n" . maparg("<S-Insert>", "i"))";

// The server name Vim registered for `window`, from the root's VimRegistry ("<hex id> <name>"
// entries, each ending in a NUL).
std::optional<std::string> serverName(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom registry = XInternAtom(display, "VimRegistry", False);
    if (XGetWindowProperty(display, DefaultRootWindow(display), registry, 0, 100000, False, XA_STRING, &type,
                           &format, &count, &after, &data) != Success ||
        data == nullptr)
        return std::nullopt;
    std::optional<std::string> name;
    if (type == XA_STRING && format == 8) {
        const std::string_view all(reinterpret_cast<const char*>(data), count);
        for (std::size_t at = 0; at < all.size() && !name;) {
            std::size_t end = all.find('\0', at);
            if (end == std::string_view::npos) end = all.size();
            const std::string_view entry = all.substr(at, end - at);
            at = end + 1;
            const std::size_t space = entry.find(' ');
            if (space == std::string_view::npos || space == 0 || space + 1 == entry.size()) continue;
            unsigned long id = 0;
            bool hex = true;
            for (const char c : entry.substr(0, space)) {
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                hex = hex && digit >= 0;
                id = id * 16 + static_cast<unsigned long>(digit < 0 ? 0 : digit);
            }
            if (hex && id == window) name = std::string(entry.substr(space + 1));
        }
    }
    XFree(data);
    return name;
}

struct Reply {
    bool ours = false;
    int code = 0;
    std::string result;
};

// Replies ("\0r\0-s <serial>\0-r <result>\0-c <code>\0", options in any order) in what Vim
// appended to our Comm property; the one with our serial, if any.
Reply parse(std::string_view all, const std::string& serial) {
    Reply found;
    std::size_t at = 0;
    while (at < all.size() && !found.ours) {
        if (all[at] == '\0') {
            ++at;
            continue;
        }
        const bool reply = all.substr(at, 2) == std::string_view("r\0", 2);
        at = all.find('\0', at);
        if (at == std::string_view::npos) break;
        ++at;
        Reply each;
        while (at < all.size() && all[at] == '-') {
            std::size_t end = all.find('\0', at);
            if (end == std::string_view::npos) end = all.size();
            const std::string_view option = all.substr(at, end - at);
            at = end + 1;
            if (option.size() < 3 || option[2] != ' ') continue;
            const std::string_view value = option.substr(3);
            if (option[1] == 's') each.ours = value == serial;
            if (option[1] == 'r') each.result = std::string(value);
            if (option[1] == 'c') each.code = value == "0" ? 0 : 1;
        }
        if (reply && each.ours) found = each;
    }
    return found;
}

} // namespace

std::optional<VimServerMode::State> VimServerMode::of(std::uint64_t window, std::chrono::milliseconds bound) {
    if (window == 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    Display* display = X11Connection::open(nullptr, bound);
    if (display == nullptr) return std::nullopt;
    std::optional<State> state;
    {
        const X11Deadline stalled(display, bound);
        const Window target = static_cast<Window>(window);
        const std::optional<std::string> name = serverName(display, target);
        const Atom comm = XInternAtom(display, "Comm", False);
        Window own = None;
        bool sent = false;
        if (name && !X11Connection::lost(display)) {
            own = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(display, own, PropertyChangeMask);
            // One request per connection: any serial will do, our window tells replies apart.
            const std::string serial = "1";
            char back[32];
            std::snprintf(back, sizeof back, "-r %lx %s", static_cast<unsigned long>(own), serial.c_str());
            std::string request(1, '\0');
            request += "c";
            request += '\0';
            request += "-n " + *name;
            request += '\0';
            request += "-s ";
            request += kExpression;
            request += '\0';
            request += back;
            request += '\0';
            X11ErrorTrap trap(display);
            XChangeProperty(display, target, comm, XA_STRING, 8, PropModeAppend,
                            reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size()));
            sent = trap.errors() == 0;
            std::string received;
            while (sent && !state && !X11Connection::lost(display)) {
                while (!state && XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type != PropertyNotify || event.xproperty.window != own ||
                        event.xproperty.atom != comm || event.xproperty.state != PropertyNewValue)
                        continue;
                    Atom type = None;
                    int format = 0;
                    unsigned long count = 0, after = 0;
                    unsigned char* data = nullptr;
                    if (XGetWindowProperty(display, own, comm, 0, 100000, True, XA_STRING, &type, &format, &count,
                                           &after, &data) == Success &&
                        data != nullptr && type == XA_STRING && format == 8)
                        received.append(reinterpret_cast<const char*>(data), count);
                    if (data != nullptr) XFree(data);
                    const Reply reply = parse(received, serial);
                    if (!reply.ours) continue;
                    if (reply.code != 0) {
                        sent = false;
                        break;
                    }
                    const std::size_t lineBreak = reply.result.find('\n');
                    if (lineBreak == std::string::npos) {
                        sent = false;
                        break;
                    }
                    state = State{reply.result.substr(0, lineBreak), reply.result.substr(lineBreak + 1)};
                }
                if (state || !sent) break;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd item{ConnectionNumber(display), POLLIN, 0};
                if (::poll(&item, 1, static_cast<int>(left.count())) < 0) break;
                // Reads what came; the loop above takes it.
                if (XEventsQueued(display, QueuedAfterReading) == 0 && X11Connection::lostByNow(display)) break;
            }
        }
        if (own != None && !X11Connection::lost(display)) XDestroyWindow(display, own);
    }
    X11Connection::close(display);
    return state;
}

bool VimServerMode::pastes(const State& state) {
    return state.mode == "i" && state.insertMapping == "<MiddleMouse>";
}

} // namespace vell
