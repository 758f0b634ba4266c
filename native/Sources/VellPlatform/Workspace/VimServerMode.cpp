#include "Workspace/VimServerMode.hpp"

#include "X11Display/X11Connection.hpp"
#include "X11Display/X11ErrorTrap.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <string_view>

namespace vell {

namespace {

// One question per connection: any serial will do, our window tells answers apart.
constexpr const char* kSerial = "1";
// A server that stalls costs no more than this for any one request.
constexpr std::chrono::milliseconds kBound{500};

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
Reply parse(std::string_view all, std::string_view serial) {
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

std::unique_ptr<VimServerMode> VimServerMode::ask(std::uint64_t window) {
    if (window == 0) return nullptr;
    Display* display = X11Connection::open(nullptr, kBound);
    if (display == nullptr) return nullptr;
    Window own = None;
    {
        const X11Deadline stalled(display, kBound);
        X11ErrorTrap trap(display);
        const Window target = static_cast<Window>(window);
        const std::optional<std::string> name = serverName(display, target);
        if (name && !X11Connection::lost(display)) {
            own = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(display, own, PropertyChangeMask);
            char back[32];
            std::snprintf(back, sizeof back, "-r %lx %s", static_cast<unsigned long>(own), kSerial);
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
            XChangeProperty(display, target, XInternAtom(display, "Comm", False), XA_STRING, 8, PropModeAppend,
                            reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size()));
            // The window went away meanwhile.
            if (trap.errors() != 0) own = None;
        }
    }
    if (own == None || X11Connection::lost(display)) {
        X11Connection::close(display);
        return nullptr;
    }
    return std::unique_ptr<VimServerMode>(new VimServerMode(display, own));
}

VimServerMode::VimServerMode(Display* display, unsigned long own) : display_(display), own_(own) {}

VimServerMode::~VimServerMode() {
    // The connection's end destroys our window.
    X11Connection::close(display_);
}

std::optional<VimServerMode::State> VimServerMode::answer() {
    if (answer_ || failed_) return answer_;
    const X11Deadline stalled(display_, kBound);
    const Atom comm = XInternAtom(display_, "Comm", False);
    while (!answer_ && !failed_ && XEventsQueued(display_, QueuedAfterReading) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != PropertyNotify || event.xproperty.window != own_ || event.xproperty.atom != comm ||
            event.xproperty.state != PropertyNewValue)
            continue;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, own_, comm, 0, 100000, True, XA_STRING, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && type == XA_STRING && format == 8)
            received_.append(reinterpret_cast<const char*>(data), count);
        if (data != nullptr) XFree(data);
        const Reply reply = parse(received_, kSerial);
        if (!reply.ours) continue;
        const std::size_t lineBreak = reply.result.find('\n');
        if (reply.code != 0 || lineBreak == std::string::npos) {
            failed_ = true;
            break;
        }
        answer_ = State{reply.result.substr(0, lineBreak), reply.result.substr(lineBreak + 1)};
    }
    if (!answer_ && X11Connection::lostByNow(display_)) failed_ = true;
    return answer_;
}

bool VimServerMode::pastes(const State& state) {
    return state.mode == "i" && state.insertMapping == "<MiddleMouse>";
}

} // namespace vell
