#include "X11Display/X11Connection.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vell {

namespace {

// The connections from open(), each with whether it was lost.
std::mutex connectionsMutex;
std::map<Display*, bool> connections;
std::atomic<XIOErrorHandler> outerHandler = nullptr;
std::atomic<bool> windowsOnTheServer = false;

// Set while this thread is inside XOpenDisplay for open(). The Display it makes is not ours yet,
// and its exit handler is still Xlib's, which ends the process: a loss there jumps back to open(),
// leaving the half-made Display in `openingLost`.
thread_local std::jmp_buf* opening = nullptr;
thread_local Display* openingLost = nullptr;
// XCloseDisplay cannot take a Display whose making stopped half-way: such a one is kept, its
// socket closed. It takes a loss at that very moment, which is rare. Never destroyed: they stay
// reachable to the end.
std::vector<Display*>& halfMade = *new std::vector<Display*>;

bool ours(Display* display) {
    std::lock_guard lock(connectionsMutex);
    return connections.contains(display);
}

int onConnectionError(Display* display) {
    // Returning lets Xlib go on to the display's exit handler, which marks it lost.
    if (ours(display)) return 0;
    if (opening != nullptr) {
        ::close(ConnectionNumber(display));
        openingLost = display;
        std::longjmp(*opening, 1);
    }
    if (const XIOErrorHandler outer = outerHandler.load(); outer != nullptr) return outer(display);
    std::exit(1);
}

void onConnectionLost(Display* display, void*) {
    std::lock_guard lock(connectionsMutex);
    if (const auto found = connections.find(display); found != connections.end()) found->second = true;
}

// Whether a server answers a connection within the bound: asked through XCB alone on a thread of
// its own, because Xlib holds its process-wide lock while it connects, and a stopped server would
// keep every other connection's Xlib calls waiting behind it. One probe at a time: a stopped
// server keeps its probe's thread waiting, and later probes would only pile up behind it.
struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool answered = false;
};
std::mutex probeMutex;
std::weak_ptr<Probe> pendingProbe;

bool answersWithin(const std::optional<std::string>& name, std::chrono::milliseconds bound) {
    auto probe = std::make_shared<Probe>();
    {
        std::lock_guard lock(probeMutex);
        // The thread of a probe that has answered may not have let go of it yet: only one still
        // waiting for its server counts.
        if (const std::shared_ptr<Probe> pending = pendingProbe.lock()) {
            std::lock_guard pendingLock(pending->mutex);
            if (!pending->finished) return false;
        }
        pendingProbe = probe;
    }
    std::thread([probe, name] {
        xcb_connection_t* connection = xcb_connect(name ? name->c_str() : nullptr, nullptr);
        const bool answered = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        std::lock_guard lock(probe->mutex);
        probe->finished = true;
        probe->answered = answered;
        probe->done.notify_one();
    }).detach();
    std::unique_lock lock(probe->mutex);
    return probe->done.wait_for(lock, bound, [&] { return probe->finished; }) && probe->answered;
}

// Shuts down the socket of a connection whose call outlived its bound.
class Watchdog {
  public:
    unsigned long arm(int fd, std::chrono::steady_clock::time_point due) {
        return arm([fd] { ::shutdown(fd, SHUT_RDWR); }, due);
    }
    unsigned long arm(std::function<void()> overrun, std::chrono::steady_clock::time_point due) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        const unsigned long id = ++lastId_;
        armed_.emplace(id, Armed{std::move(overrun), due});
        wake_.notify_one();
        return id;
    }
    void disarm(unsigned long id) {
        std::lock_guard lock(mutex_);
        armed_.erase(id);
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    struct Armed {
        std::function<void()> overrun;
        std::chrono::steady_clock::time_point due;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            std::optional<std::chrono::steady_clock::time_point> next;
            const auto now = std::chrono::steady_clock::now();
            for (auto it = armed_.begin(); it != armed_.end();) {
                if (it->second.due <= now) {
                    it->second.overrun();
                    it = armed_.erase(it);
                } else {
                    if (!next || it->second.due < *next) next = it->second.due;
                    ++it;
                }
            }
            if (next)
                wake_.wait_until(lock, *next);
            else
                wake_.wait(lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<unsigned long, Armed> armed_;
    unsigned long lastId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

Watchdog& watchdog() {
    static Watchdog instance;
    return instance;
}

// The process's sockets connected to an X server's local socket (/tmp/.X11-unix/X<n>, by path or
// in the abstract namespace).
std::set<int> xServerSockets() {
    std::set<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return found;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
        struct stat status {};
        if (::fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
        sockaddr_un peer{};
        socklen_t length = sizeof(peer);
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
            continue;
        const std::string_view path(peer.sun_path, length - offsetof(sockaddr_un, sun_path));
        if (path.find("/.X11-unix/X") != std::string_view::npos) found.insert(static_cast<int>(fd));
    }
    ::closedir(folder);
    return found;
}

// XOpenDisplay, within `bound`: it talks to the server after connecting (the resource database,
// XKB), and a server that stops answering then would hold it for ever. Its socket is not known
// until it returns, so an overrun shuts down every socket to an X server made since it began.
Display* openWithin(const char* name, std::chrono::milliseconds bound) {
    const std::set<int> before = xServerSockets();
    struct Armed {
        unsigned long id;
        ~Armed() { watchdog().disarm(id); }
    } const armed{watchdog().arm(
        [before] {
            for (const int fd : xServerSockets())
                if (!before.contains(fd)) ::shutdown(fd, SHUT_RDWR);
        },
        std::chrono::steady_clock::now() + bound)};
    std::jmp_buf lost;
    if (setjmp(lost) != 0) {
        opening = nullptr;
        halfMade.push_back(std::exchange(openingLost, nullptr));
        return nullptr;
    }
    opening = &lost;
    Display* display = XOpenDisplay(name);
    opening = nullptr;
    return display;
}

} // namespace

namespace X11Connection {

Display* open(const char* name, std::chrono::milliseconds bound) {
    {
        // Set from the caller's thread, where the application's X calls are made; kept in front of
        // whatever handler was set since.
        const XIOErrorHandler previous = XSetIOErrorHandler(onConnectionError);
        if (previous != onConnectionError) outerHandler = previous;
    }
    const std::optional<std::string> displayName = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    if (!answersWithin(displayName, bound)) return nullptr;
    // It answered just now; a stall from here on is the deadlines' to catch.
    Display* display = openWithin(name, bound);
    if (display == nullptr) return nullptr;
    {
        std::lock_guard lock(connectionsMutex);
        connections[display] = false;
    }
    XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
    return display;
}

void setWindowsOnServer(bool on) {
    windowsOnTheServer = on;
}

bool windowsOnServer() {
    return windowsOnTheServer;
}

bool lost(Display* display) {
    std::lock_guard lock(connectionsMutex);
    const auto found = connections.find(display);
    return found != connections.end() && found->second;
}

bool lostByNow(Display* display) {
    if (!lost(display)) XEventsQueued(display, QueuedAfterReading);
    return lost(display);
}

void close(Display* display) {
    if (display == nullptr) return;
    // XCloseDisplay waits for the server's answer: a server that stalls makes the connection lost
    // first, and a lost one is closed without a word to it.
    if (!lost(display)) {
        const X11Deadline deadline(display);
        XSync(display, False);
    }
    XCloseDisplay(display);
    std::lock_guard lock(connectionsMutex);
    connections.erase(display);
}

} // namespace X11Connection

X11Deadline::X11Deadline(Display* display, std::chrono::milliseconds bound)
    : id_(watchdog().arm(ConnectionNumber(display), std::chrono::steady_clock::now() + bound)) {}

X11Deadline::X11Deadline(Display* display, Scope scope) {
    if (scope == Scope::always || !X11Connection::windowsOnServer())
        id_ = watchdog().arm(ConnectionNumber(display), std::chrono::steady_clock::now() + std::chrono::seconds(3));
}

X11Deadline::~X11Deadline() {
    if (id_ != 0) watchdog().disarm(id_);
}

} // namespace vell
